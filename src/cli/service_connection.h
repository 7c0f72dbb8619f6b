// The way to the service that the options name: its calls, on the chosen
// bus, through sd-bus.
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include "glib_ptr.h"
#include "options.h"
#include "sd_bus_ptr.h"

namespace kelvane::cli {

class ServiceLink {
 public:
  // Connects to the chosen bus and waits until it has answered Hello, so
  // that a failure to reach it is told as one; throws Failure when it
  // cannot be reached, UsageError when sd-bus cannot make sense of the
  // address given with --address.
  explicit ServiceLink(const Options &options);

  // Calls @method of @interface on the service and returns the reply, of
  // @reply_type; throws Failure with the service's or the bus's reason.
  // Consumes a floating @arguments (a tuple, or NULL for none). The bus
  // starts the service for the call unless --no-auto-start is given. With
  // @interactive, polkit may ask for a password. The call has no timeout
  // of its own: the command's deadline bounds it (deadline.h).
  GRef<GVariant> call(const char *interface, const char *method, GVariant *arguments, const char *reply_type,
                      bool interactive = false) const;

  // The connection, for signal matches and a main loop's source.
  sd_bus *bus() const { return bus_.get(); }
  const Options &options() const { return options_; }

 private:
  const Options &options_;
  SdBusPtr<sd_bus> bus_;
};

}  // namespace kelvane::cli
