/* A C99 consumer of both public headers, built against the installed
 * library through its pkg-config file: the GObject macros of every type,
 * g_autoptr for every object type, an object manager client and the typed
 * proxy it builds talking to an object skeleton over a peer-to-peer
 * connection, and the one-shot calls without a system bus. */
#include <gio/gio.h>
#include <parameter_client.h>
#include <policykit_kelvane_generated_dbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

/* Unlike assert, this stays active when NDEBUG is defined, so conditions with side effects, such
   as the socketpair call, may go inside. The do/while wrapper makes it a single statement, usable
   in an unbraced if. */
#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      exit(1);                                                                      \
    }                                                                               \
  } while (0)

/* Lies below "/com/zolt", the object manager's path, as an object must in order to be exported by
   that manager. */
#define OBJECT_PATH "/com/zolt/PolicyKitKelvane"

/* Lives on the stack of check_over_a_peer_connection and is passed to the callbacks as user data.
   Each callback stores its result and then quits the loop, which lets the waiting code continue. */
typedef struct {
  GMainLoop *loop;
  ObjectManagerClient *manager;
  gint synch_result;
} State;

static guint criticals;

/* Once installed as the default handler it replaces GLib's own output, so it prints what it
   receives, but only criticals raise the counter. */
static void count_criticals(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data) {
  (void)domain;
  (void)data;
  if ((level & G_LOG_LEVEL_CRITICAL) != 0) criticals++;
  fprintf(stderr, "logged: %s\n", message);
}

/* Completing the call consumes the invocation, and TRUE tells the skeleton that the call was
   handled; otherwise it would answer with an unknown-method error. The 7 is what the client side
   checks for. */
static gboolean on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                    gpointer data) {
  (void)data;
  policy_kit_kelvane_complete_synch_parameters(object, invocation, 7);
  return TRUE;
}

static void on_manager(GObject *source, GAsyncResult *res, gpointer data) {
  State *state = data;
  GError *error = NULL;
  GDBusObjectManager *manager = object_manager_client_new_finish(res, &error);
  (void)source;
  /* Printed before the check, which exits on failure and would show only the condition, not the
     reason. */
  if (manager == NULL) fprintf(stderr, "object manager: %s\n", error->message);
  CHECK(manager != NULL);
  /* The reference returned by the finish function is parked here; the waiting function later moves
     it into an autoptr variable. */
  state->manager = OBJECT_MANAGER_CLIENT(manager);
  g_main_loop_quit(state->loop);
}

static void on_synch_reply(GObject *source, GAsyncResult *res, gpointer data) {
  State *state = data;
  GError *error = NULL;
  CHECK(policy_kit_kelvane_call_synch_parameters_finish(POLICY_KIT_KELVANE(source), &state->synch_result, res,
                                                        &error));
  g_main_loop_quit(state->loop);
}

/* Returns a connection the caller owns. The socket takes over the descriptor, and each layer holds
   a reference to the one below, so the local autoptrs may be released. With no authentication
   flags there is no handshake, which is why one thread can build both ends in turn without the
   first blocking on the second. */
static GDBusConnection *peer_connection(int fd) {
  GError *error = NULL;
  g_autoptr(GSocket) socket = g_socket_new_from_fd(fd, &error);
  g_autoptr(GSocketConnection) stream = NULL;
  GDBusConnection *connection;
  CHECK(socket != NULL);
  stream = g_socket_connection_factory_create_connection(socket);
  connection =
      g_dbus_connection_new_sync(G_IO_STREAM(stream), NULL, G_DBUS_CONNECTION_FLAGS_NONE, NULL, NULL, &error);
  CHECK(connection != NULL);
  return connection;
}

static void check_type_macros(void) {
  g_autoptr(PolicyKitKelvaneSkeleton) skeleton =
      POLICY_KIT_KELVANE_SKELETON(policy_kit_kelvane_skeleton_new());
  g_autoptr(ObjectSkeleton) object = object_skeleton_new("/com/zolt/Other");
  /* Proxies need a connection to be of use, so their macros are tried on classes here. Taking a
     reference creates the class if it does not exist yet; the calls at the end release it after
     the last use. */
  gpointer proxy_class = g_type_class_ref(TYPE_POLICY_KIT_KELVANE_PROXY);
  gpointer object_proxy_class = g_type_class_ref(TYPE_OBJECT_PROXY);
  gpointer manager_class = g_type_class_ref(TYPE_OBJECT_MANAGER_CLIENT);

  CHECK(G_TYPE_IS_INTERFACE(TYPE_POLICY_KIT_KELVANE));
  CHECK(G_TYPE_IS_INTERFACE(TYPE_OBJECT));
  CHECK(IS_POLICY_KIT_KELVANE(skeleton));
  CHECK(IS_POLICY_KIT_KELVANE_SKELETON(skeleton));
  CHECK(!IS_POLICY_KIT_KELVANE_PROXY(skeleton));
  /* A GObject interface cast checks the type but leaves the address unchanged. */
  CHECK(POLICY_KIT_KELVANE(skeleton) == (PolicyKitKelvane *)skeleton);
  CHECK(IS_POLICY_KIT_KELVANE_SKELETON_CLASS(POLICY_KIT_KELVANE_SKELETON_GET_CLASS(skeleton)));
  CHECK(POLICY_KIT_KELVANE_SKELETON_CLASS(POLICY_KIT_KELVANE_SKELETON_GET_CLASS(skeleton)) != NULL);
  /* The vtable reached through the instance must be the very one that the class holds for this
     interface. */
  CHECK(POLICY_KIT_KELVANE_GET_IFACE(skeleton) ==
        g_type_interface_peek(POLICY_KIT_KELVANE_SKELETON_GET_CLASS(skeleton), TYPE_POLICY_KIT_KELVANE));
  CHECK(IS_POLICY_KIT_KELVANE_PROXY_CLASS(POLICY_KIT_KELVANE_PROXY_CLASS(proxy_class)));
  CHECK(!IS_POLICY_KIT_KELVANE_PROXY_CLASS(POLICY_KIT_KELVANE_SKELETON_GET_CLASS(skeleton)));

  object_skeleton_set_policy_kit_kelvane(object, POLICY_KIT_KELVANE(skeleton));
  CHECK(IS_OBJECT(object));
  CHECK(IS_OBJECT_SKELETON(object));
  CHECK(!IS_OBJECT_PROXY(object));
  CHECK(OBJECT_SKELETON(object) == object);
  CHECK(OBJECT_GET_IFACE(object) == g_type_interface_peek(OBJECT_SKELETON_GET_CLASS(object), TYPE_OBJECT));
  CHECK(IS_OBJECT_SKELETON_CLASS(OBJECT_SKELETON_CLASS(OBJECT_SKELETON_GET_CLASS(object))));
  /* The peek variant returns a borrowed pointer, so nothing is released here, in contrast to
     object_get_policy_kit_kelvane used further down. */
  CHECK(object_peek_policy_kit_kelvane(OBJECT(object)) == POLICY_KIT_KELVANE(skeleton));
  CHECK(IS_OBJECT_PROXY_CLASS(OBJECT_PROXY_CLASS(object_proxy_class)));
  CHECK(IS_OBJECT_MANAGER_CLIENT_CLASS(OBJECT_MANAGER_CLIENT_CLASS(manager_class)));

  g_type_class_unref(proxy_class);
  g_type_class_unref(object_proxy_class);
  g_type_class_unref(manager_class);
}

/* Service and client share one thread and one main context. The client therefore works
   asynchronously wherever it needs an answer: a blocking call would stop the loop that has to
   dispatch the request to the service side. */
static void check_over_a_peer_connection(void) {
  int fds[2];
  State state = {NULL, NULL, 0};
  g_autoptr(GDBusConnection) service_side = NULL;
  g_autoptr(GDBusConnection) client_side = NULL;
  g_autoptr(GDBusObjectManagerServer) server = g_dbus_object_manager_server_new("/com/zolt");
  g_autoptr(ObjectSkeleton) exported = object_skeleton_new(OBJECT_PATH);
  g_autoptr(PolicyKitKelvane) skeleton = policy_kit_kelvane_skeleton_new();
  g_autoptr(ObjectManagerClient) manager = NULL;
  g_autoptr(Object) object = NULL;
  g_autoptr(PolicyKitKelvane) kelvane = NULL;
  g_autoptr(PolicyKitKelvaneProxy) typed = NULL;
  g_autoptr(ObjectProxy) object_proxy = NULL;
  g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
  GError *error = NULL;
  GList *objects;

  CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  service_side = peer_connection(fds[0]);
  client_side = peer_connection(fds[1]);
  state.loop = loop;

  /* The handler, the interface and the export are all in place before the client asks for the
     managed objects, so the first answer already contains the object. */
  g_signal_connect(skeleton, "handle-synch-parameters", G_CALLBACK(on_synch_parameters), NULL);
  object_skeleton_set_policy_kit_kelvane(exported, skeleton);
  g_dbus_object_manager_server_export(server, G_DBUS_OBJECT_SKELETON(exported));
  g_dbus_object_manager_server_set_connection(server, service_side);

  /* The bus name is null because a peer-to-peer connection has no names. */
  object_manager_client_new(client_side, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, NULL, "/com/zolt", NULL,
                            on_manager, &state);
  /* Runs until on_manager quits it; the same loop also serves the manager's request for its
     objects. */
  g_main_loop_run(loop);
  manager = state.manager;
  CHECK(IS_OBJECT_MANAGER_CLIENT(manager));
  CHECK(OBJECT_MANAGER_CLIENT(manager) == manager);
  CHECK(OBJECT_MANAGER_CLIENT_GET_CLASS(manager) != NULL);

  objects = g_dbus_object_manager_get_objects(G_DBUS_OBJECT_MANAGER(manager));
  CHECK(g_list_length(objects) == 1);
  /* The list owns a reference to each object, so one more is taken before the list and its
     references are freed. */
  object = g_object_ref(OBJECT(objects->data));
  g_list_free_full(objects, g_object_unref);
  CHECK(IS_OBJECT_PROXY(object));
  CHECK(OBJECT_PROXY(object) != NULL);
  CHECK(OBJECT_PROXY_GET_CLASS(object) != NULL);
  CHECK(OBJECT_GET_IFACE(object) != NULL);

  /* Returns a new reference, which the autoptr releases. */
  kelvane = object_get_policy_kit_kelvane(object);
  CHECK(IS_POLICY_KIT_KELVANE_PROXY(kelvane));
  CHECK(POLICY_KIT_KELVANE_PROXY(kelvane) != NULL);
  CHECK(IS_POLICY_KIT_KELVANE_PROXY_CLASS(POLICY_KIT_KELVANE_PROXY_GET_CLASS(kelvane)));
  CHECK(POLICY_KIT_KELVANE_GET_IFACE(kelvane) != NULL);
  /* The reply handler overwrites synch_result, which started at 0, so a 7 afterwards must have
     come through the service's handler. */
  policy_kit_kelvane_call_synch_parameters(kelvane, NULL, on_synch_reply, &state);
  g_main_loop_run(loop);
  CHECK(state.synch_result == 7);

  /* The other constructors, on the same peer connection: no bus name. */
  typed = POLICY_KIT_KELVANE_PROXY(policy_kit_kelvane_proxy_new_sync(
      client_side, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS,
      NULL, OBJECT_PATH, NULL, &error));
  /* Property loading was switched off, so the blocking constructor had no reply to wait for; this
     thread, being the one that serves the other end, could not have sent it. */
  CHECK(typed != NULL);
  /* The interface name was not passed in; the typed constructor supplies it. */
  CHECK(strcmp(g_dbus_proxy_get_interface_name(G_DBUS_PROXY(typed)), "com.zolt.PolicyKitKelvane") == 0);
  /* Only creates a local object for the path, so nothing has to be exported there on the service
     side. */
  object_proxy = object_proxy_new(client_side, "/com/zolt/Other");
  CHECK(IS_OBJECT_PROXY(object_proxy));
}

static void check_one_shot_calls_without_a_bus(void) {
  const gchar *names[] = {"color", NULL};
  /* Must come before the first use of the system bus in this process, since GIO reads the address
     when it connects. The path does not exist, so connecting fails. */
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvane/system_bus_socket", TRUE);
  g_log_set_default_handler(count_criticals, NULL);
  CHECK(policykit_kelvane_get_param("color") == NULL);
  CHECK(policykit_kelvane_get_params(names) == NULL);
  CHECK(policykit_kelvane_set_param("color", "blue") == 0);
  CHECK(policykit_kelvane_sync_parameters() == 0);
  /* The counter starts at 0 and its handler was installed just above, so the 8 belong to these
     four calls. Only the sum is checked: a change in what any of them logs has to be matched here. */
  CHECK(criticals == 8);
}

/* The check without a bus comes last because it changes the environment and the log handler for
   the whole process and restores neither. */
int main(void) {
  check_type_macros();
  check_over_a_peer_connection();
  check_one_shot_calls_without_a_bus();
  printf("c99 consumer: all checks passed\n");
  return 0;
}
