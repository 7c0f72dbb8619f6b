// A service that runs on its own thread with its own main context and its
// own connection to the private bus.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

#include "glib_ptr.h"

namespace kelvane::test {

class ServiceThread {
 public:
  // Connects to @address (the private bus by default) from the new thread.
  explicit ServiceThread(const std::string &address = {});
  ~ServiceThread();
  ServiceThread(const ServiceThread &) = delete;
  ServiceThread &operator=(const ServiceThread &) = delete;

  // Runs @work in the service's thread and context, and waits for it.
  void run(const std::function<void()> &work);

  // Owns @name on the service's connection (blocking RequestName).
  void own_name(const std::string &name);

  GDBusConnection *connection() const { return connection_.get(); }
  GMainContext *context() const { return context_.get(); }

 private:
  GRef<GMainContext> context_ = adopt_ref(g_main_context_new());
  GRef<GMainLoop> main_loop_ = adopt_ref(g_main_loop_new(context_.get(), FALSE));
  GRef<GDBusConnection> connection_;
  std::string address_;
  std::thread thread_;
};

// Iterates the thread-default main context until @done returns true or
// @timeout_ms passes (a bound that only catches hangs), stretched by the
// whole number in KELVANE_TEST_TIME_FACTOR when set: the test runner sets
// it with its own time limits, for slow machines and memcheck. Returns
// done().
bool run_until(const std::function<bool()> &done, int timeout_ms = 20000);

}  // namespace kelvane::test
