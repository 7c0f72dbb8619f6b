// Who may change parameters, and how the service learns who a caller is.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::service {

// The identity the bus (or, on a peer-to-peer connection, the kernel)
// recorded when the caller connected.
struct CallerCredentials {
  guint32 uid = 0;
  std::vector<guint32> groups;
};

// Writing is allowed to uid 0 and to members of one optional group.
class WriterPolicy {
 public:
  WriterPolicy() = default;
  explicit WriterPolicy(std::optional<gid_t> writer_group) : writer_group_(writer_group) {}

  bool allows(const CallerCredentials &caller) const;
  std::optional<gid_t> writer_group() const { return writer_group_; }

 private:
  std::optional<gid_t> writer_group_;
};

// The id of the group named @name (or given by number); nothing if there is
// no such group.
std::optional<gid_t> lookup_group(const std::string &name);

// Called once with the caller's credentials, or with nothing and the reason
// the lookup failed. Must not throw.
using CredentialsCallback = std::function<void(std::optional<CallerCredentials>, const std::string &)>;

// Finds out who sent @invocation. On a bus connection this asks the bus
// driver (GetConnectionCredentials) without blocking and calls @done from
// the thread-default main context; on a peer-to-peer connection it reads the
// connection's credentials and calls @done at once. A cancelled lookup
// reports a failure.
void lookup_caller(GDBusMethodInvocation *invocation, GCancellable *cancellable, CredentialsCallback done);

// Reads the reply of GetConnectionCredentials. Nothing when it has no
// UnixUserID.
std::optional<CallerCredentials> parse_connection_credentials(GVariant *credentials);

}  // namespace kelvane::service
