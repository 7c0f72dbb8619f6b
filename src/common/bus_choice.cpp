#include "bus_choice.h"

#include "program.h"

namespace kelvane {

BusTarget choose_bus(bool system, bool session, const char *address) {
  if (int{system} + int{session} + int{address != nullptr} > 1)
    throw UsageError("--system, --session and --address exclude each other");
  BusTarget target;
  if (session) target.bus = BusChoice::kSession;
  if (address != nullptr) {
    if (!g_dbus_is_address(address))
      throw UsageError(std::string("“") + address + "” is not a D-Bus address");
    target.bus = BusChoice::kAddress;
    target.address = address;
  }
  return target;
}

GRef<GDBusConnection> connect_to_address(const std::string &address, GCancellable *cancellable,
                                         GError **error) {
  constexpr auto kFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return adopt_ref(
      g_dbus_connection_new_for_address_sync(address.c_str(), kFlags, nullptr, cancellable, error));
}

GRef<GDBusConnection> connect_to_bus(const BusTarget &target, GCancellable *cancellable, GError **error) {
  if (target.bus == BusChoice::kAddress) return connect_to_address(target.address, cancellable, error);
  const GBusType type = target.bus == BusChoice::kSession ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM;
  return adopt_ref(g_bus_get_sync(type, cancellable, error));
}

std::string describe_bus(const BusTarget &target) {
  switch (target.bus) {
    case BusChoice::kSession:
      return "the session bus";
    case BusChoice::kAddress:
      return "the bus at " + target.address;
    case BusChoice::kSystem:
      break;
  }
  return "the system bus";
}

}  // namespace kelvane
