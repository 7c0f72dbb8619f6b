#include "service_connection.h"

#include "cli_error.h"

namespace kelvane::cli {
namespace {

// The interface has no properties and no signals: skip the round trip
// that would fetch properties and the match rule for signals. Auto-start
// stays on, so an activatable service is started by the first call.
constexpr auto kProxyFlags = static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                          G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

GRef<PolicyKitKelvane> proxy_on_address(const Options &options) {
  GUniqueOutPtr<GError> error;
  auto connection = connect_to_address(options.bus.address, nullptr, error.out());
  if (!connection)
    throw Failure(error_text(error.get(), "cannot connect to the bus at " + options.bus.address));
  auto proxy =
      adopt_ref(policy_kit_kelvane_proxy_new_sync(connection.get(), kProxyFlags, options.destination.c_str(),
                                                  options.object_path.c_str(), nullptr, error.out()));
  if (!proxy) throw Failure(error_text(error.get(), "cannot reach the service"));
  return proxy;
}

GRef<PolicyKitKelvane> proxy_on_bus(const Options &options) {
  const bool session = options.bus.bus == BusChoice::kSession;
  GUniqueOutPtr<GError> error;
  auto proxy = adopt_ref(policy_kit_kelvane_proxy_new_for_bus_sync(
      session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, kProxyFlags, options.destination.c_str(),
      options.object_path.c_str(), nullptr, error.out()));
  if (!proxy) throw Failure(error_text(error.get(), "cannot connect to " + describe_bus(options.bus)));
  return proxy;
}

}  // namespace

GRef<PolicyKitKelvane> connect_to_service(const Options &options) {
  auto proxy = options.bus.bus == BusChoice::kAddress ? proxy_on_address(options) : proxy_on_bus(options);
  if (options.timeout_ms > 0) g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy.get()), options.timeout_ms);
  return proxy;
}

}  // namespace kelvane::cli
