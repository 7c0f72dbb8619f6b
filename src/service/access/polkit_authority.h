// Asking polkit whether a caller may perform an action, over the service's
// own bus connection and without blocking it.
//
// This talks to org.freedesktop.PolicyKit1.Authority directly instead of
// through libpolkit-gobject-1: the one method needed is a single call, the
// library would add a dependency (and its own connection to the system
// bus, found through its own singleton) for it, and here the check runs
// asynchronously on the connection that received the call, which is also
// the private bus in the tests.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace kelvane::service {

inline constexpr const char kActionSetParameter[] = "com.zolt.PolicyKitKelvane.set-parameter";
inline constexpr const char kActionSynchronize[] = "com.zolt.PolicyKitKelvane.synchronize";
inline constexpr const char kActionReadProtected[] = "com.zolt.PolicyKitKelvane.read-protected";

// The error of a call refused because it did not allow the interactive
// authentication that polkit asks for.
inline constexpr const char kInteractiveAuthorizationRequiredError[] =
    "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";

struct PolkitAnswer {
  enum class Outcome {
    kAuthorized,
    // polkit would authorize after an authentication that the caller did
    // not allow (or that no agent could run).
    kChallenge,
    kDismissed,
    kNotAuthorized,
    // polkit could not be asked or gave no usable answer.
    kFailed,
  };
  Outcome outcome = Outcome::kFailed;
  // Why, for kFailed.
  std::string error;
};

using PolkitCallback = std::function<void(const PolkitAnswer &)>;

struct PolkitQuestion {
  // The caller's unique bus name: polkit's subject.
  std::string subject;
  const char *action = nullptr;
  // The parameter's name for polkit's rules (action.lookup("parameter"));
  // empty for an action on no parameter. Never a value.
  std::string parameter;
  bool interactive = false;
};

// Asks polkit on @connection; @done runs once in the thread-default main
// context, with kFailed for anything but a well-formed answer (polkit not
// running, a timeout, an error, a cancellation). Must not throw.
void check_authorization(GDBusConnection *connection, const PolkitQuestion &question,
                         GCancellable *cancellable, PolkitCallback done);

// Asks the bus whether @name still has an owner; @done gets false on any
// failure. Must not throw.
void check_still_connected(GDBusConnection *connection, const std::string &name, GCancellable *cancellable,
                           std::function<void(bool)> done);

}  // namespace kelvane::service
