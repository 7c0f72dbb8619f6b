/* A service exported through GDBusObjectManagerServer: an ObjectSkeleton at
 * /com/zolt/PolicyKitKelvane carrying a PolicyKitKelvaneSkeleton, under an
 * object manager at /com/zolt, as kelvaned is laid out.
 *
 *   object_manager_service BUS_NAME
 *
 * Owns BUS_NAME on the system bus, prints "ready" once it does, and serves
 * a fixed table of parameters (read-only: SetParameter and SynchParameters
 * are left to the skeleton, which answers UnknownMethod) until SIGINT or
 * SIGTERM. An ObjectManagerClient, or gdbus call, finds it there. */
#include <glib-unix.h>
#include <policykit_kelvane_generated_dbus.h>
#include <stdio.h>
#include <string.h>

static const gchar *const table[][2] = {{"example.colour", "teal"}, {"example.size", "42"}};

static const gchar *lookup(const gchar *name) {
  gsize i;
  for (i = 0; i < G_N_ELEMENTS(table); i++)
    if (strcmp(table[i][0], name) == 0) return table[i][1];
  return NULL;
}

static gboolean on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                 const gchar *name, gpointer user_data) {
  const gchar *value = lookup(name);
  (void)user_data;
  if (value == NULL)
    g_dbus_method_invocation_return_dbus_error(invocation, "com.zolt.PolicyKitKelvane.Error.UnknownParameter",
                                               "No such parameter");
  else
    policy_kit_kelvane_complete_get_parameter(object, invocation, value);
  return TRUE;
}

static gboolean on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                  const gchar *const *names, gpointer user_data) {
  GVariantBuilder builder;
  gsize i;
  (void)user_data;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (i = 0; names[i] != NULL; i++)
    if (lookup(names[i]) != NULL) g_variant_builder_add(&builder, "{ss}", names[i], lookup(names[i]));
  /* The floating dictionary is taken over by the completion. */
  policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
  return TRUE;
}

static void on_name_acquired(GDBusConnection *connection, const gchar *name, gpointer data) {
  (void)connection;
  (void)data;
  printf("ready %s\n", name);
  fflush(stdout);
}

static void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer data) {
  (void)connection;
  fprintf(stderr, "object_manager_service: could not own %s\n", name);
  g_main_loop_quit(data);
}

static gboolean on_signal(gpointer data) {
  g_main_loop_quit(data);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  GError *error = NULL;
  GDBusConnection *connection;
  GDBusObjectManagerServer *manager;
  ObjectSkeleton *object;
  PolicyKitKelvane *skeleton;
  GMainLoop *loop;
  guint owner;

  if (argc != 2) {
    fprintf(stderr, "usage: object_manager_service BUS_NAME\n");
    return 2;
  }
  connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
  if (connection == NULL) {
    fprintf(stderr, "object_manager_service: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  loop = g_main_loop_new(NULL, FALSE);

  skeleton = policy_kit_kelvane_skeleton_new();
  g_signal_connect(skeleton, "handle-get-parameter", G_CALLBACK(on_get_parameter), NULL);
  g_signal_connect(skeleton, "handle-get-parameters", G_CALLBACK(on_get_parameters), NULL);
  object = object_skeleton_new("/com/zolt/PolicyKitKelvane");
  object_skeleton_set_policy_kit_kelvane(object, skeleton);

  /* Exported before the name is owned, so that the first caller finds it. */
  manager = g_dbus_object_manager_server_new("/com/zolt");
  g_dbus_object_manager_server_export(manager, G_DBUS_OBJECT_SKELETON(object));
  g_dbus_object_manager_server_set_connection(manager, connection);

  owner = g_bus_own_name_on_connection(connection, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                       on_name_lost, loop, NULL);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_main_loop_run(loop);

  g_bus_unown_name(owner);
  g_dbus_object_manager_server_set_connection(manager, NULL);
  g_object_unref(manager);
  g_object_unref(object);
  g_object_unref(skeleton);
  g_main_loop_unref(loop);
  g_object_unref(connection);
  return 0;
}
