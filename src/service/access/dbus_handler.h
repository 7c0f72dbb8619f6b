// The one boundary between kelvaned's C++ handlers and GIO's signal
// handlers: a trampoline that finds the service object, runs the member
// handler and turns any exception into an error reply, so that no call is
// left unanswered and no exception reaches GLib.
#pragma once

#include <gio/gio.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace kelvane::service {

// Thrown by a handler to answer its call with this error; the handler must
// not have answered the call yet.
class DBusError : public std::runtime_error {
 public:
  // An error of GIO's G_DBUS_ERROR domain, sent under its standard name.
  DBusError(GDBusError code, const std::string &message) : std::runtime_error(message), code_(code) {}
  // An error under a name of the service's own.
  DBusError(std::string name, const std::string &message)
      : std::runtime_error(message), name_(std::move(name)) {}

  void reply(GDBusMethodInvocation *invocation) const {
    if (!name_.empty())
      g_dbus_method_invocation_return_dbus_error(invocation, name_.c_str(), what());
    else
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, code_, what());
  }

 private:
  GDBusError code_ = G_DBUS_ERROR_FAILED;
  std::string name_;
};

// Runs @body, which answers @invocation; if it throws instead, answers with
// the error it threw, or with a generic failure for anything else (out of
// memory).
template <typename Body>
void answer_or_fail(GDBusMethodInvocation *invocation, Body &&body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const DBusError &error) {
    error.reply(invocation);
  } catch (...) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                  "The service could not handle the call");
  }
}

// Handler<&Service::method>::signal is a handle-* signal handler whose user
// data is the Service; it runs the member with the signal's arguments
// behind answer_or_fail and always takes the call.
template <auto Member>
struct Handler;

template <typename Service, typename Object, typename... Args,
          void (Service::*Member)(Object *, GDBusMethodInvocation *, Args...)>
struct Handler<Member> {
  static gboolean signal(Object *object, GDBusMethodInvocation *invocation, Args... args,
                         gpointer self) noexcept {
    answer_or_fail(invocation, [&] { (static_cast<Service *>(self)->*Member)(object, invocation, args...); });
    return TRUE;
  }
};

}  // namespace kelvane::service
