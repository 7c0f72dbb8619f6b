// The bus connection and the typed proxy for the service that the options
// name.
#pragma once

#include <policykit_kelvane_generated_dbus.h>

#include "glib_ptr.h"
#include "options.h"

namespace kelvane::cli {

// Connects to the chosen bus: authenticated and registered. Throws Failure
// when the bus cannot be reached.
GRef<GDBusConnection> connect_to_chosen_bus(const Options &options);

// The proxy for the service on @connection. The service itself is not
// contacted yet. Its calls have no timeout of their own: the command's
// deadline bounds them (deadline.h).
GRef<PolicyKitKelvane> service_proxy(GDBusConnection *connection, const Options &options);

}  // namespace kelvane::cli
