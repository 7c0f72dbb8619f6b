// Who may change parameters, and how the service learns who a caller is.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::service {

// The identity the bus (or, on a peer-to-peer connection, the kernel)
// recorded when the caller connected.
struct CallerCredentials {
  guint32 uid = 0;
  std::vector<guint32> groups;
  // Where the bus or the kernel gives it; for the log only, never for a
  // decision (a process id can be reused).
  std::optional<guint32> pid;
};

// Writing is allowed to uid 0, to the writer users and to members of the
// writer groups.
class WriterPolicy {
 public:
  WriterPolicy() = default;
  explicit WriterPolicy(std::optional<gid_t> writer_group) {
    if (writer_group) groups_.push_back(*writer_group);
  }
  WriterPolicy(std::vector<gid_t> groups, std::vector<uid_t> users)
      : groups_(std::move(groups)), users_(std::move(users)) {}

  bool allows(const CallerCredentials &caller) const;
  const std::vector<gid_t> &groups() const { return groups_; }
  const std::vector<uid_t> &users() const { return users_; }

 private:
  std::vector<gid_t> groups_;
  std::vector<uid_t> users_;
};

// The id of the group named @name (or given by number); nothing if there is
// no such group.
std::optional<gid_t> lookup_group(const std::string &name);
// The id of the user named @name (or given by number); nothing if there is
// no such user.
std::optional<uid_t> lookup_user(const std::string &name);

// Called once with the caller's credentials, or with nothing and the reason
// the lookup failed. Must not throw.
using CredentialsCallback = std::function<void(std::optional<CallerCredentials>, const std::string &)>;

// Finds out who sent @invocation. On a bus connection this asks the bus
// driver (GetConnectionCredentials) without blocking and calls @done from
// the thread-default main context; on a peer-to-peer connection it reads the
// connection's credentials and calls @done at once. A cancelled lookup
// reports a failure.
void lookup_caller(GDBusMethodInvocation *invocation, GCancellable *cancellable, CredentialsCallback done);

// The bus half of lookup_caller(): asks the driver of the bus behind
// @connection about the unique name @sender, and calls @done from the
// thread-default main context, never before this returns.
void ask_bus_about(GDBusConnection *connection, const std::string &sender, GCancellable *cancellable,
                   CredentialsCallback done);

// Calls @done, keeping an exception it throws against its promise from
// going any further.
void report_caller(const CredentialsCallback &done, std::optional<CallerCredentials> caller,
                   const std::string &why);

// Reads the reply of GetConnectionCredentials. Nothing when it has no
// UnixUserID.
std::optional<CallerCredentials> parse_connection_credentials(GVariant *credentials);

}  // namespace kelvane::service
