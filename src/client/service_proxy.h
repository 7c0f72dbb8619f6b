// The connection and plain proxy that each one-shot call builds and drops.
#pragma once

#include <gio/gio.h>

namespace kelvane {

// Gets the system bus and builds a plain proxy for the service. Writes both
// out-pointers on every path; on failure logs one line and releases what it
// took, leaving both NULL.
gboolean get_service_proxy(GDBusConnection **connection, GDBusProxy **proxy);

// Drops the proxy, then the connection, each if there is one.
void release_service_proxy(GDBusConnection **connection, GDBusProxy *proxy);

// A private main context, pushed as the thread-default for the life of the
// scope and drained before it is popped. A proxy queues clean-up work in
// the context it was built in; without this, that work would pile up in a
// caller's context that nobody iterates, holding memory and connection
// references. The caller's own context is never iterated.
class PrivateContextScope {
 public:
  PrivateContextScope() noexcept;
  ~PrivateContextScope();
  PrivateContextScope(const PrivateContextScope &) = delete;
  PrivateContextScope &operator=(const PrivateContextScope &) = delete;

 private:
  GMainContext *context_;
};

}  // namespace kelvane
