/* A minimal parameter service built on the skeleton: parameters live in a
 * hash table for the life of the process.
 *
 *   minimal_service [--session]
 *
 * It owns com.zolt.PolicyKitKelvane on the system bus (or the session bus)
 * and serves /com/zolt/PolicyKitKelvane until SIGINT or SIGTERM. */
#include <glib-unix.h>
#include <policykit_kelvane_generated_dbus.h>
#include <stdio.h>
#include <string.h>

/* Answers the four parameter calls from one in-memory hash table that the handlers share. The
   skeleton emits a signal for each incoming call, and the matching handler runs in the main loop's
   thread, so the table needs no lock. main creates the table before it exports the skeleton,
   because the handlers use it unchecked, and frees it only after the unexport. A termination
   signal or the loss of the bus name ends the loop and starts that teardown. */
static GHashTable *parameters;

static gboolean on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                 const gchar *name, gpointer user_data) {
  /* The value is borrowed from the table; it stays valid here because no other handler can replace
     it before this one returns. */
  const gchar *value = g_hash_table_lookup(parameters, name);
  (void)user_data;
  if (value == NULL)
    g_dbus_method_invocation_return_dbus_error(invocation, "com.zolt.PolicyKitKelvane.Error.UnknownParameter",
                                               "No such parameter");
  else
    policy_kit_kelvane_complete_get_parameter(object, invocation, value);
  /* TRUE tells the skeleton that the call has been dealt with, on the error path too; FALSE would
     make it send its own UnknownMethod reply. */
  return TRUE;
}

static gboolean on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                  const gchar *const *names, gpointer user_data) {
  GVariantBuilder builder;
  gsize i;
  (void)user_data;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (i = 0; names[i] != NULL; i++) {
    const gchar *value = g_hash_table_lookup(parameters, names[i]);
    /* Unknown names are left out rather than failing the call: asking for "a" and "b" with only
       "a" stored returns one entry, and no matches give an empty dictionary. */
    if (value != NULL) g_variant_builder_add(&builder, "{ss}", names[i], value);
  }
  policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
  return TRUE;
}

static gboolean on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                 const gchar *name, const gchar *value, gpointer user_data) {
  (void)user_data;
  /* The arguments belong to the call, so the table gets its own copies. For a name already
     present, the insert frees the old value and the new key copy. */
  g_hash_table_insert(parameters, g_strdup(name), g_strdup(value));
  policy_kit_kelvane_complete_set_parameter(object, invocation, 1);
  return TRUE;
}

static gboolean on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                    gpointer user_data) {
  (void)user_data;
  policy_kit_kelvane_complete_synch_parameters(object, invocation, 1);
  return TRUE;
}

static gboolean on_signal(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

/* Also runs when the name cannot be had at the start, so the process ends instead of waiting in
   the queue for it. */
static void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer loop) {
  (void)connection;
  fprintf(stderr, "minimal_service: could not own %s\n", name);
  g_main_loop_quit(loop);
}

int main(int argc, char **argv) {
  GBusType bus_type =
      (argc > 1 && strcmp(argv[1], "--session") == 0) ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM;
  g_autoptr(GError) error = NULL;
  g_autoptr(GDBusConnection) connection = NULL;
  g_autoptr(PolicyKitKelvane) skeleton = NULL;
  g_autoptr(GMainLoop) loop = g_main_loop_new(NULL, FALSE);
  guint owner_id;

  parameters = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  connection = g_bus_get_sync(bus_type, NULL, &error);
  if (connection == NULL) {
    fprintf(stderr, "minimal_service: %s\n", error->message);
    return 1;
  }
  skeleton = policy_kit_kelvane_skeleton_new();
  g_signal_connect(skeleton, "handle-get-parameter", G_CALLBACK(on_get_parameter), NULL);
  g_signal_connect(skeleton, "handle-get-parameters", G_CALLBACK(on_get_parameters), NULL);
  g_signal_connect(skeleton, "handle-set-parameter", G_CALLBACK(on_set_parameter), NULL);
  g_signal_connect(skeleton, "handle-synch-parameters", G_CALLBACK(on_synch_parameters), NULL);
  /* Exported before the name is requested, so a caller that sees the name finds the object. */
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                        "/com/zolt/PolicyKitKelvane", &error)) {
    fprintf(stderr, "minimal_service: %s\n", error->message);
    return 1;
  }
  owner_id = g_bus_own_name_on_connection(connection, "com.zolt.PolicyKitKelvane",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, NULL, on_name_lost, loop, NULL);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_main_loop_run(loop);
  g_bus_unown_name(owner_id);
  g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
  g_hash_table_unref(parameters);
  return 0;
}
