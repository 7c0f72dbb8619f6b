#include "kelvanectl_runner.h"

#include <grp.h>
#include <sys/types.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "glib_ptr.h"
#include "service_thread.h"

#ifndef KELVANECTL_PATH
#error "KELVANECTL_PATH must name the program under test"
#endif
#ifndef KELVANED_PATH
#error "KELVANED_PATH must name the service"
#endif

namespace kelvane::test {
namespace {

constexpr const char *kServiceName = "com.zolt.PolicyKitKelvane";

struct BytesUnref {
  void operator()(GBytes *bytes) const noexcept { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, BytesUnref>;

std::string bytes_to_string(GBytes *bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  return std::string(data != nullptr ? data : "", size);
}

std::vector<const gchar *> to_argv(const std::vector<std::string> &argv) {
  std::vector<const gchar *> result;
  for (const std::string &argument : argv) result.push_back(argument.c_str());
  result.push_back(nullptr);
  return result;
}

// The name of the caller's group, so that the service lets this test
// write also when it does not run as root.
std::string own_group_name() {
  const struct group *entry = getgrgid(getegid());
  return entry != nullptr ? entry->gr_name : "root";
}

void write_file(const std::string &path, const std::string &contents) {
  ScopedError error;
  if (!g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()), error.out()))
    throw std::runtime_error(error.message());
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void drop_to_user(gpointer data) {
  const auto uid = static_cast<uid_t>(GPOINTER_TO_UINT(data));
  if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) _exit(126);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input,
                          const EnvChanges &env, std::optional<uid_t> as_user) {
  auto launcher = adopt_object(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  for (const auto &[name, value] : env) {
    if (value)
      g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value->c_str(), TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
  }
  if (as_user)
    g_subprocess_launcher_set_child_setup(launcher.get(), drop_to_user, GUINT_TO_POINTER(*as_user), nullptr);
  const auto raw_argv = to_argv(argv);
  ScopedError error;
  auto process = adopt_object(g_subprocess_launcher_spawnv(launcher.get(), raw_argv.data(), error.out()));
  if (!process)
    throw std::runtime_error(std::string("cannot start ") + argv.front() + ": " + error.message());
  GBytesPtr stdin_bytes(g_bytes_new(input.data(), input.size()));
  GBytes *out = nullptr;
  GBytes *err = nullptr;
  if (!g_subprocess_communicate(process.get(), stdin_bytes.get(), nullptr, &out, &err, error.out()))
    throw std::runtime_error(std::string("talking to ") + argv.front() + " failed: " + error.message());
  GBytesPtr owned_out(out);
  GBytesPtr owned_err(err);
  ProcessResult result;
  if (g_subprocess_get_if_exited(process.get())) result.status = g_subprocess_get_exit_status(process.get());
  result.out = bytes_to_string(out);
  result.err = bytes_to_string(err);
  return result;
}

ProcessResult run_kelvanectl(const std::vector<std::string> &args, const std::string &input,
                             const EnvChanges &env, std::optional<uid_t> as_user) {
  std::vector<std::string> argv{KELVANECTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input, env, as_user);
}

NameWatch::NameWatch(const std::string &name) {
  id_ = g_bus_watch_name(
      G_BUS_TYPE_SYSTEM, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *owner, gpointer self) {
        static_cast<NameWatch *>(self)->known_ = true;
        static_cast<NameWatch *>(self)->owner_ = owner;
      },
      [](GDBusConnection *, const gchar *, gpointer self) {
        static_cast<NameWatch *>(self)->known_ = true;
        static_cast<NameWatch *>(self)->owner_.clear();
      },
      this, nullptr);
}

NameWatch::~NameWatch() { g_bus_unwatch_name(id_); }

bool NameWatch::wait_for_owner() {
  return run_until([this] { return known_ && !owner_.empty(); });
}

bool NameWatch::wait_for_no_owner() {
  return run_until([this] { return known_ && owner_.empty(); });
}

ServiceProcess::ServiceProcess(const std::string &defaults) {
  ScopedError error;
  GCharPtr directory(g_dir_make_tmp("kelvanectl-test-XXXXXX", error.out()));
  if (!directory) throw std::runtime_error(error.message());
  directory_ = directory.get();
  store_path_ = directory_ + "/parameters";
  const std::string defaults_path = directory_ + "/defaults";
  write_file(defaults_path, defaults);

  NameWatch watch(kServiceName);
  const std::vector<std::string> argv{KELVANED_PATH, "--system",    "--store",        store_path_,
                                      "--defaults",  defaults_path, "--writer-group", own_group_name()};
  const auto raw_argv = to_argv(argv);
  process_ = g_subprocess_newv(raw_argv.data(), G_SUBPROCESS_FLAGS_NONE, error.out());
  if (process_ == nullptr) throw std::runtime_error(std::string("cannot start kelvaned: ") + error.message());
  if (!watch.wait_for_owner()) {
    stop();
    throw std::runtime_error("kelvaned did not take its name");
  }
}

ServiceProcess::~ServiceProcess() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

int ServiceProcess::stop() {
  if (process_ == nullptr) return status_;
  NameWatch watch(kServiceName);
  g_subprocess_send_signal(process_, SIGTERM);
  g_subprocess_wait(process_, nullptr, nullptr);
  status_ = g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
  g_clear_object(&process_);
  // The bus releases the name when it notices the closed connection; wait
  // for that so that the next client cannot still reach the old owner.
  watch.wait_for_no_owner();
  return status_;
}

}  // namespace kelvane::test
