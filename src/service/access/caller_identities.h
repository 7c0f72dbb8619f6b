// Who the callers on the bus are, asked of the bus driver once per caller.
//
// A unique bus name names one connection for as long as that connection
// lasts, and a bus never hands it to another; the credentials the driver
// recorded when the connection was made stay the same all along. So the
// answer of GetConnectionCredentials holds until the name leaves the bus,
// which the driver announces with NameOwnerChanged: the entry goes then.
// A failed question is never remembered, and neither is an answer that
// comes after its name was announced gone.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "caller_credentials.h"

namespace kelvane::service {

class CallerIdentities {
 public:
  CallerIdentities();
  ~CallerIdentities();
  CallerIdentities(const CallerIdentities &) = delete;
  CallerIdentities &operator=(const CallerIdentities &) = delete;

  // As lookup_caller(), answering from memory for a caller the bus driver
  // has already vouched for. On a bus connection the answers come in the
  // order the calls arrived: a call whose caller is known waits behind an
  // earlier call that still waits for the bus, so that calls are decided,
  // and changes applied, in the order the bus delivered them. A call sent
  // without waiting for its reply is always asked about. @done may run
  // before this returns.
  void lookup(GDBusMethodInvocation *invocation, GCancellable *cancellable, CredentialsCallback done);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvane::service
