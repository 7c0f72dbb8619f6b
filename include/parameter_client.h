/**
 * SECTION:parameter_client
 * @title: One-shot calls
 * @short_description: blocking calls to the parameter service on the system bus
 * @include: parameter_client.h
 *
 * Four blocking calls that hide D-Bus: read one parameter, read several,
 * write one, and ask the service to synchronise its parameters.
 *
 * Each call is self-contained. It takes a reference to GIO's shared
 * system bus connection, builds a plain #GDBusProxy (flags
 * %G_DBUS_PROXY_FLAGS_NONE, so the bus may start the service on demand) for
 * the bus name `com.zolt.PolicyKitKelvane`, the object path
 * `/com/zolt/PolicyKitKelvane` and the interface `com.zolt.PolicyKitKelvane`,
 * makes one method call with no call flags and the proxy's default timeout
 * (GIO's 25 seconds), and releases the proxy and the connection before it
 * returns. Nothing is cached and nothing is retried; there is nothing to
 * initialise or to tear down.
 *
 * Failures never reach the caller as errors. Each one is logged through
 * g_log() with no log domain at %G_LOG_LEVEL_CRITICAL and shows as a %NULL
 * or 0 result:
 *
 * - no system bus, or no proxy: "Failed to get policykit_kelvane proxy"
 *   followed by "Failed to create a policykit_kelvane proxy";
 * - a failed call (an error reply, no service, a timeout, a closed
 *   connection): one line, "Failed to get kelvane parameter NAME:MESSAGE",
 *   "Failed to get kelvane parameters MESSAGE",
 *   "Failed to set kelvane parameter NAME:MESSAGE" or
 *   "Failed to synch kelvane parameters:MESSAGE", where MESSAGE is the
 *   #GError's message as GIO builds it (for an error reply, the D-Bus error
 *   name followed by the service's text). A value is never logged.
 *
 * Main context and threads: the calls block the calling thread and need no
 * main loop. They do not dispatch anything in the caller's thread-default
 * main context, share no state of their own and may run on several threads
 * at once.
 */
#ifndef PARAMETER_CLIENT_H
#define PARAMETER_CLIENT_H

#include <glib.h>

G_BEGIN_DECLS

/**
 * policykit_kelvane_get_param:
 * @name: the parameter's name
 *
 * Reads one parameter with the service's `GetParameter` method.
 *
 * kelvaned, the service shipped with this library, answers an unknown name
 * with the D-Bus error `com.zolt.PolicyKitKelvane.Error.UnknownParameter`;
 * this call then logs "Failed to get kelvane parameter NAME:MESSAGE" and
 * returns %NULL.
 *
 * Returns: (transfer full) (nullable): the value, to be freed with g_free();
 *   %NULL on any failure, which is logged at critical level
 */
gchar *policykit_kelvane_get_param(const gchar *name);

/**
 * policykit_kelvane_get_params:
 * @names: (array zero-terminated=1): the parameters' names, a
 *   %NULL-terminated vector; an empty vector sends an empty list
 *
 * Reads several parameters with the service's `GetParameters` method.
 *
 * The dictionary is handed on as the service sent it. kelvaned leaves
 * unknown names out of it, and answers an empty list with every parameter
 * it holds.
 *
 * Returns: (transfer full) (nullable): a #GVariant of type `a{ss}` from
 *   name to value, to be released with g_variant_unref(); %NULL on any
 *   failure, which is logged at critical level
 */
GVariant *policykit_kelvane_get_params(const gchar *const *names);

/**
 * policykit_kelvane_set_param:
 * @name: the parameter's name
 * @value: its new value
 *
 * Writes one parameter with the service's `SetParameter` method.
 *
 * kelvaned returns 1 once the value is set. It refuses a caller that may
 * not write with `org.freedesktop.DBus.Error.AccessDenied`, and a bad name
 * or value with `org.freedesktop.DBus.Error.InvalidArgs`; both are logged
 * as "Failed to set kelvane parameter NAME:MESSAGE". The value is never
 * logged.
 *
 * Returns: the integer the service returned, unchanged; 0 on any failure,
 *   which the caller can tell from a result of 0 only through the log
 */
gint policykit_kelvane_set_param(const gchar *name, const gchar *value);

/**
 * policykit_kelvane_sync_parameters:
 *
 * Asks the service to synchronise its parameters, with its
 * `SynchParameters` method.
 *
 * kelvaned returns 1 once its store is on disk, and answers a failure to
 * write it with `org.freedesktop.DBus.Error.Failed`.
 *
 * Returns: the integer the service returned, unchanged; 0 on any failure,
 *   which is logged at critical level
 */
gint policykit_kelvane_sync_parameters(void);

G_END_DECLS

#endif /* PARAMETER_CLIENT_H */
