// The bus that --system, --session or --address name, reached through GIO.
#pragma once

#include <gio/gio.h>

#include <string>

#include "bus_target.h"
#include "glib_ptr.h"

namespace kelvane {

// select_bus(), and GIO's judgement of the address's form: throws
// UsageError when more than one bus is given or the address is not one
// that GIO takes.
BusTarget choose_bus(bool system, bool session, const char *address);

// A new private connection to the message bus at @address, authenticated
// and registered (Hello sent).
GRef<GDBusConnection> connect_to_address(const std::string &address, GCancellable *cancellable,
                                         GError **error);

// A connection to @target: GIO's shared connection for the system or the
// session bus, or a new one for an address.
GRef<GDBusConnection> connect_to_bus(const BusTarget &target, GCancellable *cancellable, GError **error);

}  // namespace kelvane
