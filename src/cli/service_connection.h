// The way to the service that the options name: its calls, on the chosen
// bus.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "direct_connection.h"
#include "glib_ptr.h"
#include "options.h"

namespace kelvane::cli {

class ServiceLink {
 public:
  // Connects to the chosen bus, or throws Failure when it cannot be
  // reached. A command that follows signals (@signals) needs
  // GDBusConnection and its main-context dispatch; any other goes over a
  // DirectConnection where the bus's address allows one, so that a
  // command costs Hello and its own calls and nothing else.
  ServiceLink(const Options &options, bool signals);

  // Calls @method of @interface on the service and returns the reply, of
  // @reply_type; throws Failure with the service's or the bus's reason.
  // The bus starts the service for the call unless --no-auto-start is
  // given. With @interactive, polkit may ask for a password. The call has
  // no timeout of its own: the command's deadline bounds it (deadline.h).
  GRef<GVariant> call(const char *interface, const char *method, GVariant *arguments, const char *reply_type,
                      bool interactive = false) const;

  // The GDBusConnection, for signal subscriptions; only when made with
  // @signals.
  GDBusConnection *connection() const { return connection_.get(); }
  const Options &options() const { return options_; }

 private:
  const Options &options_;
  std::unique_ptr<DirectConnection> direct_;
  GRef<GDBusConnection> connection_;
};

}  // namespace kelvane::cli
