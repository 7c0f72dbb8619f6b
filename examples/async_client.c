/* The typed proxy, asynchronously, in a GMainLoop.
 *
 *   async_client NAME [VALUE]
 *
 * Builds a PolicyKitKelvaneProxy for the service on the system bus, sets
 * NAME to VALUE if one is given, then reads NAME back. Every step is an
 * asynchronous call whose callback runs in this thread's main loop. One
 * GCancellable covers the whole session, and a timeout cancels it if the
 * service has not answered within 10 seconds; the proxy's own per-call
 * timeout (GIO's 25 seconds by default) is lowered to 5 seconds as well.
 *
 * The proxy is built with G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES: the
 * interface has no properties, so GIO's GetAll call at construction would
 * be a round trip for nothing. It has no signals either, hence
 * G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS. */
#include <policykit_kelvane_generated_dbus.h>
#include <stdio.h>

typedef struct {
  GMainLoop *loop;
  GCancellable *cancellable;
  PolicyKitKelvane *proxy;
  const gchar *name;
  const gchar *value;
  int status;
} Session;

static void finish(Session *session, int status) {
  session->status = status;
  g_main_loop_quit(session->loop);
}

static void report(Session *session, const gchar *what, GError *error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    fprintf(stderr, "%s: no answer within the time limit\n", what);
  else
    fprintf(stderr, "%s: %s\n", what, error->message);
  g_error_free(error);
  finish(session, 1);
}

static void on_get_parameter(GObject *source, GAsyncResult *result, gpointer data) {
  Session *session = data;
  GError *error = NULL;
  gchar *value = NULL;
  if (!policy_kit_kelvane_call_get_parameter_finish(POLICY_KIT_KELVANE(source), &value, result, &error)) {
    report(session, "GetParameter", error);
    return;
  }
  printf("GetParameter (\"%s\") = \"%s\"\n", session->name, value);
  g_free(value);
  finish(session, 0);
}

static void get_parameter(Session *session) {
  policy_kit_kelvane_call_get_parameter(session->proxy, session->name, session->cancellable, on_get_parameter,
                                        session);
}

static void on_set_parameter(GObject *source, GAsyncResult *result, gpointer data) {
  Session *session = data;
  GError *error = NULL;
  gint set_result = 0;
  if (!policy_kit_kelvane_call_set_parameter_finish(POLICY_KIT_KELVANE(source), &set_result, result,
                                                    &error)) {
    report(session, "SetParameter", error);
    return;
  }
  printf("SetParameter (\"%s\", \"%s\") = %d\n", session->name, session->value, set_result);
  get_parameter(session);
}

static void on_proxy(GObject *source, GAsyncResult *result, gpointer data) {
  Session *session = data;
  GError *error = NULL;
  (void)source;
  session->proxy = policy_kit_kelvane_proxy_new_for_bus_finish(result, &error);
  if (session->proxy == NULL) {
    report(session, "proxy", error);
    return;
  }
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(session->proxy), 5000);
  if (session->value != NULL)
    policy_kit_kelvane_call_set_parameter(session->proxy, session->name, session->value, session->cancellable,
                                          on_set_parameter, session);
  else
    get_parameter(session);
}

static gboolean on_time_limit(gpointer data) {
  g_cancellable_cancel(data);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  Session session = {NULL, NULL, NULL, NULL, NULL, 1};
  guint time_limit;
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: async_client NAME [VALUE]\n");
    return 2;
  }
  session.name = argv[1];
  session.value = argc == 3 ? argv[2] : NULL;
  session.loop = g_main_loop_new(NULL, FALSE);
  session.cancellable = g_cancellable_new();
  time_limit = g_timeout_add_seconds(10, on_time_limit, session.cancellable);

  policy_kit_kelvane_proxy_new_for_bus(
      G_BUS_TYPE_SYSTEM,
      G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS,
      "com.zolt.PolicyKitKelvane", "/com/zolt/PolicyKitKelvane", session.cancellable, on_proxy, &session);
  g_main_loop_run(session.loop);

  g_source_remove(time_limit);
  g_clear_object(&session.proxy);
  g_object_unref(session.cancellable);
  g_main_loop_unref(session.loop);
  return session.status;
}
