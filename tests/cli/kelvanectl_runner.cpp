#include "kelvanectl_runner.h"

#include <glib-unix.h>
#include <grp.h>
#include <sys/types.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "service_thread.h"

#ifndef KELVANECTL_PATH
#error "KELVANECTL_PATH must name the program under test"
#endif
#ifndef KELVANED_PATH
#error "KELVANED_PATH must name the service"
#endif

namespace kelvane::test {
namespace {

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
  GUniqueOutPtr<GError> error;
  if (!g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()), error.out()))
    throw std::runtime_error(error_message(error));
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void drop_to_user(gpointer data) {
  const auto uid = static_cast<uid_t>(GPOINTER_TO_UINT(data));
  if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) _exit(126);
}

// What g_subprocess_communicate_async hands back.
struct Communication {
  bool done = false;
  GRef<GBytes> out;
  GRef<GBytes> err;
  GUniqueOutPtr<GError> error;
};

void communicated(GObject *process, GAsyncResult *result, gpointer data) {
  auto *communication = static_cast<Communication *>(data);
  GUniqueOutPtr<GBytes> out;
  GUniqueOutPtr<GBytes> err;
  g_subprocess_communicate_finish(G_SUBPROCESS(process), result, out.out(), err.out(),
                                  communication->error.out());
  communication->out = adopt_ref(out.release());
  communication->err = adopt_ref(err.release());
  communication->done = true;
}

}  // namespace

ProcessResult run_child(const std::vector<std::string> &argv, const RunOptions &options) {
  auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE);
  if (!options.stdout_reader_gone)
    flags = static_cast<GSubprocessFlags>(flags | G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  auto launcher = adopt_ref(g_subprocess_launcher_new(flags));
  for (const auto &[name, value] : options.env) {
    if (value)
      g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value->c_str(), TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
  }
  GUniqueOutPtr<GError> error;
  if (options.stdout_reader_gone) {
    int fds[2];
    if (!g_unix_open_pipe(fds, FD_CLOEXEC, error.out()))
      throw std::runtime_error(std::string("cannot make a pipe: ") + error_message(error));
    close(fds[0]);
    g_subprocess_launcher_take_stdout_fd(launcher.get(), fds[1]);
  }
  if (options.as_user)
    g_subprocess_launcher_set_child_setup(launcher.get(), drop_to_user, GUINT_TO_POINTER(*options.as_user),
                                          nullptr);
  const auto raw_argv = to_argv(argv);
  auto process = adopt_ref(g_subprocess_launcher_spawnv(launcher.get(), raw_argv.data(), error.out()));
  if (!process)
    throw std::runtime_error(std::string("cannot start ") + argv.front() + ": " + error_message(error));

  auto input = adopt_ref(g_bytes_new(options.input.data(), options.input.size()));
  auto cancellable = adopt_ref(g_cancellable_new());
  Communication communication;
  g_subprocess_communicate_async(process.get(), input.get(), cancellable.get(), communicated, &communication);
  ProcessResult result;
  if (!run_until([&] { return communication.done; }, options.hang_bound_ms)) {
    result.hung = true;
    g_subprocess_force_exit(process.get());
    // A hung child's own children may hold its pipes open: stop reading.
    g_cancellable_cancel(cancellable.get());
    run_until([&] { return communication.done; });
    g_subprocess_wait(process.get(), nullptr, nullptr);
  } else if (communication.error) {
    throw std::runtime_error(std::string("talking to ") + argv.front() +
                             " failed: " + error_message(communication.error));
  }
  if (g_subprocess_get_if_exited(process.get())) result.status = g_subprocess_get_exit_status(process.get());
  result.out = bytes_to_string(communication.out.get());
  result.err = bytes_to_string(communication.err.get());
  return result;
}

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input,
                          const EnvChanges &env, std::optional<uid_t> as_user) {
  RunOptions options;
  options.input = input;
  options.env = env;
  options.as_user = as_user;
  return run_child(argv, options);
}

ProcessResult run_kelvanectl(const std::vector<std::string> &args, const RunOptions &options) {
  std::vector<std::string> argv{KELVANECTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv, options);
}

ProcessResult run_kelvanectl(const std::vector<std::string> &args, const std::string &input,
                             const EnvChanges &env, std::optional<uid_t> as_user) {
  RunOptions options;
  options.input = input;
  options.env = env;
  options.as_user = as_user;
  return run_kelvanectl(args, options);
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
  GUniqueOutPtr<GError> error;
  GUniquePtr<char> directory(g_dir_make_tmp("kelvanectl-test-XXXXXX", error.out()));
  if (!directory) throw std::runtime_error(error_message(error));
  directory_ = directory.get();
  store_path_ = directory_ + "/parameters";
  const std::string defaults_path = directory_ + "/defaults";
  write_file(defaults_path, defaults);
  // Nothing of the machine's reaches the service: its configuration names
  // no defaults directories, and its pid and log files are the test's.
  const std::string config_path = directory_ + "/kelvaned.conf";
  write_file(config_path, "[defaults]\ndirectories=\n[writers]\ngroups=\n");

  // --system reaches the test program's bus through the environment;
  // without it, it would be the machine's system bus.
  const char *system = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (system == nullptr || *system == '\0')
    throw std::runtime_error("DBUS_SYSTEM_BUS_ADDRESS is not set: kelvaned would serve on the machine's bus");
  NameWatch watch(kBusName);
  const std::vector<std::string> argv{KELVANED_PATH, "--system", "--config", config_path, "--pid-file",
                                      directory_ + "/kelvaned.pid", "--log-file",
                                      directory_ + "/kelvaned.log", "--store", store_path_, "--defaults",
                                      defaults_path, "--writer-group", own_group_name(),
                                      // The machine's snapshot is never a test's.
                                      "--snapshot", ""};
  const auto raw_argv = to_argv(argv);
  process_ = adopt_ref(g_subprocess_newv(raw_argv.data(), G_SUBPROCESS_FLAGS_NONE, error.out()));
  if (!process_) throw std::runtime_error(std::string("cannot start kelvaned: ") + error_message(error));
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
  if (!process_) return status_;
  NameWatch watch(kBusName);
  g_subprocess_send_signal(process_.get(), SIGTERM);
  g_subprocess_wait(process_.get(), nullptr, nullptr);
  status_ = g_subprocess_get_if_exited(process_.get()) ? g_subprocess_get_exit_status(process_.get()) : -1;
  process_.reset();
  // The bus releases the name when it notices the closed connection; wait
  // for that so that the next client cannot still reach the old owner.
  watch.wait_for_no_owner();
  return status_;
}

}  // namespace kelvane::test
