#include "service_connection.h"

#include "cli_error.h"

namespace kelvane::cli {
namespace {

// The address that g_bus_get_sync() would connect to, or nothing when it
// would fail (GIO then says why).
std::string address_of(const BusTarget &target) {
  if (target.bus == BusChoice::kAddress) return target.address;
  const GBusType type = target.bus == BusChoice::kSession ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM;
  GUniquePtr<char> address(g_dbus_address_get_for_bus_sync(type, nullptr, nullptr));
  return address ? address.get() : std::string();
}

}  // namespace

ServiceLink::ServiceLink(const Options &options, bool signals) : options_(options) {
  if (!signals) {
    const std::string address = address_of(options.bus);
    if (!address.empty()) direct_ = DirectConnection::open(address);
    if (direct_) return;
  }
  GUniqueOutPtr<GError> error;
  connection_ = connect_to_bus(options.bus, nullptr, error.out());
  if (!connection_)
    throw Failure(error_text(error.get(), "Cannot connect to " + describe_bus(options.bus)));
}

GRef<GVariant> ServiceLink::call(const char *interface, const char *method, GVariant *arguments,
                                 const char *reply_type, bool interactive) const {
  GUniqueOutPtr<GError> error;
  GRef<GVariant> reply;
  if (direct_) {
    int flags = G_DBUS_MESSAGE_FLAGS_NONE;
    if (options_.no_auto_start) flags |= G_DBUS_MESSAGE_FLAGS_NO_AUTO_START;
    if (interactive) flags |= G_DBUS_MESSAGE_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION;
    reply = direct_->call(options_.destination.c_str(), options_.object_path.c_str(), interface, method,
                          arguments, G_VARIANT_TYPE(reply_type), static_cast<GDBusMessageFlags>(flags),
                          error.out());
  } else {
    int flags = G_DBUS_CALL_FLAGS_NONE;
    if (options_.no_auto_start) flags |= G_DBUS_CALL_FLAGS_NO_AUTO_START;
    if (interactive) flags |= G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION;
    reply = adopt_ref(g_dbus_connection_call_sync(connection_.get(), options_.destination.c_str(),
                                                  options_.object_path.c_str(), interface, method, arguments,
                                                  G_VARIANT_TYPE(reply_type), static_cast<GDBusCallFlags>(flags),
                                                  G_MAXINT, nullptr, error.out()));
  }
  if (!reply) throw failure_from(error.get());
  return reply;
}

}  // namespace kelvane::cli
