// The connection and plain proxy that each one-shot call builds and drops.
#pragma once

#include <gio/gio.h>

#include "glib_ptr.h"

namespace kelvane {

// What one call holds: the shared system bus connection and a plain proxy
// for the service on it.
struct ServiceProxy {
  GRef<GDBusConnection> connection;
  GRef<GDBusProxy> proxy;
};

// Gets the system bus and builds a plain proxy for the service. Logs
// nothing: on failure returns false with the cause in @error and leaves
// @service empty, having released what it took. The connection is put
// under the guard of the thread's innermost PrivateContextScope, if there
// is one.
bool get_service_proxy(ServiceProxy &service, GError **error);

// Drops the proxy, then the connection, each if there is one.
void release_service_proxy(ServiceProxy &service);

// A private main context, pushed as the thread-default for the life of the
// scope and drained before it is popped. A proxy queues clean-up work in
// the context it was built in; without this, that work would pile up in a
// caller's context that nobody iterates, holding memory and connection
// references. The caller's own context is never iterated.
//
// A connection made while the scope is the thread-default queues its
// "closed" emission here, and GIO's default handler for it raises SIGTERM
// when exit-on-close is set: draining would end the host over a connection
// that only this scope's call used. A guarded connection's "closed"
// emission is stopped before that handler when, and only when, it runs in
// this scope's drain; emissions in any other context (a host's own main
// loop) are left to GIO. The guard is removed before the scope ends.
class PrivateContextScope {
 public:
  PrivateContextScope() noexcept;
  ~PrivateContextScope();
  PrivateContextScope(const PrivateContextScope &) = delete;
  PrivateContextScope &operator=(const PrivateContextScope &) = delete;

  // Guards @connection in the calling thread's innermost scope; does
  // nothing outside one. A scope guards one connection at most.
  static void guard_current(GDBusConnection *connection) noexcept;

 private:
  GMainContext *context_;
  PrivateContextScope *outer_;
  GWeakRef guarded_;
  gulong closed_handler_ = 0;
};

}  // namespace kelvane
