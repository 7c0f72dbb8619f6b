#include "service_connection.h"

#include <sys/auxv.h>

#include "cli_error.h"

namespace kelvane::cli {
namespace {

// The address that g_bus_get_sync() would connect to, found as GIO finds
// it, or nothing where GIO would look further (a session bus named by no
// variable) or fail: GIO then does both. GIO's own look-up is not asked:
// it sets up GIO's thread pool on the way.
std::string address_of(const BusTarget &target) {
  if (target.bus == BusChoice::kAddress) return target.address;
  // A setuid process takes no bus from its caller's environment.
  const bool trusted_environment = getauxval(AT_SECURE) == 0;
  const char *variable =
      target.bus == BusChoice::kSession ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS";
  const char *address = trusted_environment ? g_getenv(variable) : nullptr;
  if (address != nullptr) return address;
  return target.bus == BusChoice::kSystem ? "unix:path=/var/run/dbus/system_bus_socket" : "";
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
  if (!connection_) throw Failure(error_text(error.get(), "Cannot connect to " + describe_bus(options.bus)));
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
    reply = adopt_ref(g_dbus_connection_call_sync(
        connection_.get(), options_.destination.c_str(), options_.object_path.c_str(), interface, method,
        arguments, G_VARIANT_TYPE(reply_type), static_cast<GDBusCallFlags>(flags), G_MAXINT, nullptr,
        error.out()));
  }
  if (!reply) throw failure_from(error.get());
  return reply;
}

}  // namespace kelvane::cli
