#include "service_connection.h"

#include "cli_error.h"

namespace kelvane::cli {
namespace {

// The interface has no properties and no signals: skip the round trip
// that would fetch properties and the match rule for signals. Auto-start
// stays on unless asked otherwise, so an activatable service is started by
// the first call.
constexpr auto kProxyFlags = static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                          G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

}  // namespace

GRef<GDBusConnection> connect_to_chosen_bus(const Options &options) {
  GUniqueOutPtr<GError> error;
  auto connection = connect_to_bus(options.bus, nullptr, error.out());
  if (!connection) throw Failure(error_text(error.get(), "Cannot connect to " + describe_bus(options.bus)));
  return connection;
}

GRef<PolicyKitKelvane> service_proxy(GDBusConnection *connection, const Options &options) {
  GUniqueOutPtr<GError> error;
  const auto flags = static_cast<GDBusProxyFlags>(
      kProxyFlags | (options.no_auto_start ? G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START : G_DBUS_PROXY_FLAGS_NONE));
  auto proxy = adopt_ref(policy_kit_kelvane_proxy_new_sync(
      connection, flags, options.destination.c_str(), options.object_path.c_str(), nullptr, error.out()));
  if (!proxy) throw Failure(error_text(error.get(), "Cannot reach the service"));
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy.get()), G_MAXINT);
  return proxy;
}

}  // namespace kelvane::cli
