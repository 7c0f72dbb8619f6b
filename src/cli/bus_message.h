// Values between GVariant, in which kelvanectl builds arguments and reads
// replies, and sd-bus messages, which carry them: one converter for every
// D-Bus type, so that the commands need not know which library sends them.
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include "glib_ptr.h"

namespace kelvane::cli {

// Appends the children of the tuple @arguments (NULL for none) to @message
// as its body. Returns 0 or a negative errno from sd-bus.
int append_variant(sd_bus_message *message, GVariant *arguments);

// The body of @message, from its current position to its end, as a tuple;
// NULL with a negative errno in @error_out when sd-bus cannot read it.
GRef<GVariant> read_variant(sd_bus_message *message, int *error_out);

}  // namespace kelvane::cli
