/*
 * Connects to the chosen bus and makes blocking calls over it. The constructor opens the bus,
 * stores it in bus_ and drives it until ready, so call() can send at once. Results of sd-bus
 * functions are negative errno values on failure; they travel in r and become exceptions at the
 * end of each chain of steps.
 */
#include "service_connection.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bus_message.h"
#include "cli_error.h"

namespace kelvane::cli {
namespace {

// sd-bus's own choice of address for each bus: DBUS_SYSTEM_BUS_ADDRESS or
// DBUS_SESSION_BUS_ADDRESS (ignored by a setuid process), and its
// defaults where they are not set.
int open_bus(const BusTarget &target, sd_bus **bus) {
  if (target.bus == BusChoice::kSystem) return sd_bus_open_system(bus);
  if (target.bus == BusChoice::kSession) return sd_bus_open_user(bus);
  // Owns the bus while it is set up, so that an early return releases it; the caller gets it only
  // once started.
  SdBusPtr<sd_bus> made;
  int r = sd_bus_new(made.out());
  if (r < 0) return r;
  r = sd_bus_set_address(made.get(), target.address.c_str());
  if (r < 0) return r;
  // Has sd-bus say Hello on connecting, as a message bus requires; it must be set before the
  // start.
  r = sd_bus_set_bus_client(made.get(), 1);
  if (r < 0) return r;
  r = sd_bus_start(made.get());
  if (r < 0) return r;
  *bus = made.release();
  return 0;
}

// Authentication and Hello, done before the first call so that a bus that
// cannot be reached shows as such, in the time a connection may take.
int wait_until_ready(sd_bus *bus) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r != 0) return r < 0 ? r : 0;
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    // Progress was made and more may be queued, so process again before sleeping in sd_bus_wait.
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    // A signal that interrupts the wait is no failure: the loop just looks again.
    if (r < 0 && r != -EINTR) return r;
  }
}

}  // namespace

ServiceLink::ServiceLink(const Options &options) : options_(options) {
  sd_bus *bus = nullptr;
  int r = open_bus(options.bus, &bus);
  // Adopted before the wait: if the constructor throws below, the member's destructor still
  // releases the connection.
  if (r >= 0) {
    *bus_.out() = bus;
    r = wait_until_ready(bus);
  }
  if (r == -EINVAL && options.bus.bus == BusChoice::kAddress)
    throw UsageError("“" + options.bus.address + "” is not a D-Bus address");
  if (r < 0) throw Failure("Cannot connect to " + describe_bus(options.bus) + ": " + std::strerror(-r));
}

GRef<GVariant> ServiceLink::call(const char *interface, const char *method, GVariant *arguments,
                                 const char *reply_type, bool interactive) const {
  GRef<GVariant> owned_arguments(arguments);  // sinks a floating reference
  SdBusPtr<sd_bus_message> message;
  int r = sd_bus_message_new_method_call(bus_.get(), message.out(), options_.destination.c_str(),
                                         options_.object_path.c_str(), interface, method);
  // From here each step runs only if r is still good, so the first error reaches the one check
  // after the call.
  if (r >= 0 && options_.no_auto_start) r = sd_bus_message_set_auto_start(message.get(), 0);
  if (r >= 0 && interactive) r = sd_bus_message_set_allow_interactive_authorization(message.get(), 1);
  if (r >= 0) r = append_variant(message.get(), owned_arguments.get());
  SdBusError error;
  SdBusPtr<sd_bus_message> reply;
  if (r >= 0) r = sd_bus_call(bus_.get(), message.get(), UINT64_MAX, error.get(), reply.out());
  if (r < 0) {
    // A step that failed before the call leaves the error unset; it is filled from r so that
    // failure_from has something to report.
    if (!sd_bus_error_is_set(error.get())) sd_bus_error_set_errno(error.get(), r);
    throw failure_from(error.get());
  }
  // sd-bus gives the signature without the outer parentheses of a GVariant tuple: "s" becomes
  // "(s)", and an empty reply "()".
  const std::string returned = std::string("(") + sd_bus_message_get_signature(reply.get(), 1) + ")";
  if (returned != reply_type)
    throw Failure(std::string("Method “") + method + "” returned type “" + returned + "”, but expected “" +
                  reply_type + "”");
  int read_error = 0;
  GRef<GVariant> body = read_variant(reply.get(), &read_error);
  if (!body)
    throw Failure(std::string("Cannot read the reply to ") + method + ": " + std::strerror(-read_error));
  return body;
}

}  // namespace kelvane::cli
