// The preconditions that GIO's own constructors check
// (g_dbus_proxy_new_sync, g_dbus_object_manager_client_new_sync and their
// relatives), for the constructors that build this library's subclasses
// through g_initable_new, which checks nothing. Without them an invalid bus
// name or object path reaches GIO's property setters, where it is either
// asserted on (aborting the process) or used to build match rules and
// messages that the bus refuses.
#pragma once

#include <gio/gio.h>

namespace kelvane {

// Logs GLib's return-if-fail message for @function, as a C caller would
// see it, when @holds is false.
inline bool precondition(bool holds, const char *function, const char *expression) {
  if (!holds) g_return_if_fail_warning(nullptr, function, expression);
  return holds;
}

// A connection, a name that suits it and an object path.
inline bool connection_target_ok(const char *function, GDBusConnection *connection, const gchar *name,
                                 const gchar *object_path) {
  return precondition(G_IS_DBUS_CONNECTION(connection), function, "G_IS_DBUS_CONNECTION (connection)") &&
         precondition((name == nullptr && g_dbus_connection_get_unique_name(connection) == nullptr) ||
                          (name != nullptr && g_dbus_is_name(name)),
                      function,
                      "(name == NULL && g_dbus_connection_get_unique_name (connection) == NULL) || "
                      "g_dbus_is_name (name)") &&
         precondition(object_path != nullptr && g_variant_is_object_path(object_path), function,
                      "g_variant_is_object_path (object_path)");
}

// A bus name and an object path on a message bus.
inline bool bus_target_ok(const char *function, const gchar *name, const gchar *object_path) {
  return precondition(name != nullptr && g_dbus_is_name(name), function, "g_dbus_is_name (name)") &&
         precondition(object_path != nullptr && g_variant_is_object_path(object_path), function,
                      "g_variant_is_object_path (object_path)");
}

}  // namespace kelvane
