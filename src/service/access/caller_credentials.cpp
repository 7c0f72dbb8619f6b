/*
 * Finds out who a caller is and matches the answer against the writer lists. A call with a sender
 * on a bus connection goes through ask_bus_about(), whose reply on_credentials() hands to
 * parse_connection_credentials(); any other call is answered at once by peer_credentials(). Both
 * paths end in report_caller(), with credentials or a reason for their absence. Nothing is
 * remembered between calls: what a pending question needs travels with it. The name lookups turn
 * users and groups into the numeric ids that WriterPolicy compares.
 */
#include "caller_credentials.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "glib_ptr.h"

namespace kelvane::service {
namespace {

struct PendingLookup {
  CredentialsCallback done;
};

void on_credentials(GObject *source, GAsyncResult *result, gpointer data) {
  // Takes back the object ask_bus_about() released, so every return below frees it.
  std::unique_ptr<PendingLookup> pending(static_cast<PendingLookup *>(data));
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (!reply) {
    report_caller(pending->done, std::nullopt, error_message(error));
    return;
  }
  auto credentials = adopt_ref(g_variant_get_child_value(reply.get(), 0));
  auto caller = parse_connection_credentials(credentials.get());
  report_caller(pending->done, caller, caller ? "" : "the bus reported no user id");
}

// The supplementary groups the kernel recorded for the peer of @connection
// when it connected (SO_PEERGROUPS), plus the primary group.
std::optional<CallerCredentials> peer_credentials(GDBusConnection *connection) {
  GCredentials *credentials = g_dbus_connection_get_peer_credentials(connection);
  if (credentials == nullptr) return std::nullopt;
  GUniqueOutPtr<GError> error;
  // The error, not the returned id, tells failure apart from a real user.
  uid_t uid = g_credentials_get_unix_user(credentials, error.out());
  if (error) return std::nullopt;
  CallerCredentials caller;
  caller.uid = uid;
  if (const auto *ucred = static_cast<const struct ucred *>(
          g_credentials_get_native(credentials, G_CREDENTIALS_TYPE_LINUX_UCRED))) {
    caller.groups.push_back(ucred->gid);
    caller.pid = static_cast<guint32>(ucred->pid);
  }
  GIOStream *stream = g_dbus_connection_get_stream(connection);
  if (G_IS_SOCKET_CONNECTION(stream)) {
    int fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)));
    // Room for 64 groups, 256 bytes. When that is too small the kernel stores the needed size
    // before failing with ERANGE: 100 groups give 400, so the second call gets exactly 100 slots.
    std::vector<gid_t> groups(64);
    auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    int status = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    if (status != 0 && errno == ERANGE) {
      groups.resize(size / sizeof(gid_t));
      status = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    }
    // Drops the unused slots, which hold 0 and would otherwise count as membership of group 0. On
    // failure only the primary group added above remains.
    groups.resize(status == 0 ? size / sizeof(gid_t) : 0);
    caller.groups.insert(caller.groups.end(), groups.begin(), groups.end());
  }
  return caller;
}

}  // namespace

// Uid 0 passes before either list is read, so an empty policy admits root alone.
bool WriterPolicy::allows(const CallerCredentials &caller) const {
  if (caller.uid == 0) return true;
  if (std::find(users_.begin(), users_.end(), caller.uid) != users_.end()) return true;
  return std::any_of(groups_.begin(), groups_.end(), [&](gid_t group) {
    return std::find(caller.groups.begin(), caller.groups.end(), group) != caller.groups.end();
  });
}

std::optional<gid_t> lookup_group(const std::string &name) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group entry {};
  struct group *found = nullptr;
  int result;
  // The call returns its error instead of setting errno. An unknown name gives 0 with a null
  // result, which ends the loop too.
  while ((result = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (result == 0 && found != nullptr) return found->gr_gid;
  guint64 number = 0;
  // Tried only after the name, so a group named "1000" wins over gid 1000. The upper limit leaves
  // out 4294967295, which is (gid_t)-1, the "no id" value. A number is accepted without checking
  // that such a group exists.
  if (g_ascii_string_to_unsigned(name.c_str(), 10, 0, G_MAXUINT32 - 1, &number, nullptr))
    return static_cast<gid_t>(number);
  return std::nullopt;
}

std::optional<uid_t> lookup_user(const std::string &name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd *found = nullptr;
  int result;
  while ((result = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (result == 0 && found != nullptr) return found->pw_uid;
  guint64 number = 0;
  // Same order and limit as in lookup_group(); signs, spaces and an empty string are rejected.
  if (g_ascii_string_to_unsigned(name.c_str(), 10, 0, G_MAXUINT32 - 1, &number, nullptr))
    return static_cast<uid_t>(number);
  return std::nullopt;
}

std::optional<CallerCredentials> parse_connection_credentials(GVariant *credentials) {
  if (credentials == nullptr || !g_variant_is_of_type(credentials, G_VARIANT_TYPE_VARDICT))
    return std::nullopt;
  guint32 uid = 0;
  // A missing id must end here: the default uid of 0 would make the caller root.
  if (!g_variant_lookup(credentials, "UnixUserID", "u", &uid)) return std::nullopt;
  CallerCredentials caller;
  caller.uid = uid;
  guint32 pid = 0;
  if (g_variant_lookup(credentials, "ProcessID", "u", &pid)) caller.pid = pid;
  // Without this entry the groups stay empty, and only the caller's uid can match a policy.
  auto groups = adopt_ref(g_variant_lookup_value(credentials, "UnixGroupIDs", G_VARIANT_TYPE("au")));
  if (groups) {
    gsize count = 0;
    const auto *ids =
        static_cast<const guint32 *>(g_variant_get_fixed_array(groups.get(), &count, sizeof(guint32)));
    caller.groups.assign(ids, ids + count);
  }
  return caller;
}

void lookup_caller(GDBusMethodInvocation *invocation, GCancellable *cancellable, CredentialsCallback done) {
  GDBusConnection *connection = g_dbus_method_invocation_get_connection(invocation);
  const gchar *sender = g_dbus_method_invocation_get_sender(invocation);
  if (sender == nullptr || g_dbus_connection_get_unique_name(connection) == nullptr) {
    auto caller = peer_credentials(connection);
    report_caller(done, caller, caller ? "" : "the connection carries no credentials");
    return;
  }
  ask_bus_about(connection, sender, cancellable, std::move(done));
}

void ask_bus_about(GDBusConnection *connection, const std::string &sender, GCancellable *cancellable,
                   CredentialsCallback done) {
  // Owned by the call in flight until on_credentials() runs, which GIO also does after a
  // cancellation or timeout.
  auto *pending = new PendingLookup{std::move(done)};
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionCredentials", g_variant_new("(s)", sender.c_str()),
                         G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_credentials,
                         pending);
}

void report_caller(const CredentialsCallback &done, std::optional<CallerCredentials> caller,
                   const std::string &why) {
  // The caller may be a GLib callback, and an exception must not unwind through C frames.
  try {
    done(std::move(caller), why);
  } catch (...) {
    g_critical("A credentials callback threw an exception");
  }
}

}  // namespace kelvane::service
