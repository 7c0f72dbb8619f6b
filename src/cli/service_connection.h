// The typed proxy for the service that the options name.
#pragma once

#include <policykit_kelvane_generated_dbus.h>

#include "glib_ptr.h"
#include "options.h"

namespace kelvane::cli {

// Connects to the chosen bus and builds the proxy, with --timeout as the
// default timeout of its calls. Throws Failure when the bus cannot be
// reached. The service itself is not contacted yet.
GRef<PolicyKitKelvane> connect_to_service(const Options &options);

}  // namespace kelvane::cli
