// Which message bus a program talks on: --system, --session or --address.
#pragma once

#include <gio/gio.h>

#include <string>

#include "glib_ptr.h"

namespace kelvane {

enum class BusChoice { kSystem, kSession, kAddress };

struct BusTarget {
  BusChoice bus = BusChoice::kSystem;
  std::string address;  // with BusChoice::kAddress
};

// The bus that --system, --session and --address (NULL when not given)
// name. Throws UsageError when more than one is given or the address is not
// a D-Bus address.
BusTarget choose_bus(bool system, bool session, const char *address);

// A new private connection to the message bus at @address, authenticated
// and registered (Hello sent).
GRef<GDBusConnection> connect_to_address(const std::string &address, GCancellable *cancellable,
                                         GError **error);

// A connection to @target: GIO's shared connection for the system or the
// session bus, or a new one for an address.
GRef<GDBusConnection> connect_to_bus(const BusTarget &target, GCancellable *cancellable, GError **error);

// "the system bus", "the session bus" or "the bus at ADDRESS", for messages.
std::string describe_bus(const BusTarget &target);

}  // namespace kelvane
