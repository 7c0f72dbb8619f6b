/*
 * Turns the bus options into an open connection: choose_bus() checks them first, so a malformed
 * address is refused before connect_to_bus() tries to reach anything.
 */
#include "bus_choice.h"

#include "program.h"

namespace kelvane {

BusTarget choose_bus(bool system, bool session, const char *address) {
  BusTarget target = select_bus(system, session, address);
  if (target.bus == BusChoice::kAddress && !g_dbus_is_address(address))
    throw UsageError(std::string("“") + address + "” is not a D-Bus address");
  return target;
}

GRef<GDBusConnection> connect_to_address(const std::string &address, GCancellable *cancellable,
                                         GError **error) {
  // The first flag makes this end the client in the authentication; the second has GIO send Hello,
  // without which a message bus does not accept other calls.
  constexpr auto kFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return adopt_ref(
      g_dbus_connection_new_for_address_sync(address.c_str(), kFlags, nullptr, cancellable, error));
}

GRef<GDBusConnection> connect_to_bus(const BusTarget &target, GCancellable *cancellable, GError **error) {
  if (target.bus == BusChoice::kAddress) return connect_to_address(target.address, cancellable, error);
  const GBusType type = target.bus == BusChoice::kSession ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM;
  // The reference is the caller's own, but the connection is shared within the process, so closing
  // it would affect its other users.
  return adopt_ref(g_bus_get_sync(type, cancellable, error));
}

}  // namespace kelvane
