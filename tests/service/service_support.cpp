/*
 * Runs kelvaned as a child process of a test program, with small file, polling and command helpers
 * around it. The Kelvaned constructor first notes who owns the bus name, then builds the command
 * line, spawns the child and waits until a new owner appears or the child exits. GLib callbacks
 * write owner_, answered_ and exited_ through a raw this pointer, and the waits, owns_name() and
 * stop() work from those fields. The child's output goes to files in logs_, which err() and out()
 * read back.
 */
#include "service_support.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <algorithm>
#include <stdexcept>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_thread.h"

#ifndef KELVANED_BINARY
#error "KELVANED_BINARY must name the built kelvaned"
#endif
#ifndef RUN_AS_BINARY
#error "RUN_AS_BINARY must name the built run_as helper"
#endif

namespace kelvane::test {
namespace {

// Works depth first, because g_rmdir() takes an empty directory alone. Errors are ignored
// throughout, so what cannot be deleted stays behind silently.
void remove_tree(const std::string &path) {
  GUniquePtr<GDir> dir(g_dir_open(path.c_str(), 0, nullptr));
  if (dir) {
    while (const gchar *name = g_dir_read_name(dir.get())) {
      std::string child = path + "/" + name;
      // The directory test follows symbolic links. The second test keeps a link to a directory
      // from being descended into, and the link itself is unlinked instead.
      if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
          !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
        remove_tree(child);
      else
        g_unlink(child.c_str());
    }
    dir.reset();
  }
  g_rmdir(path.c_str());
}

// The result points into the strings of argv, which must outlive it unchanged. The trailing null
// ends the array for the spawn call.
std::vector<const gchar *> c_argv(const std::vector<std::string> &argv) {
  std::vector<const gchar *> out;
  for (const auto &arg : argv) out.push_back(arg.c_str());
  out.push_back(nullptr);
  return out;
}

// Entries must contain an equals sign. The split is at the first one, so "A=b=c" sets A to "b=c".
// TRUE replaces a value inherited from the test program.
void add_environment(GSubprocessLauncher *launcher, const std::vector<std::string> &env) {
  for (const auto &entry : env) {
    auto equals = entry.find('=');
    g_subprocess_launcher_setenv(launcher, entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(),
                                 TRUE);
  }
}

}  // namespace

std::string kelvaned_binary() { return KELVANED_BINARY; }
std::string run_as_binary() { return RUN_AS_BINARY; }

// A failure throws before the object exists, so the destructor does not run with an empty path.
TempDir::TempDir() {
  GUniqueOutPtr<GError> error;
  GUniquePtr<char> path(g_dir_make_tmp("kelvaned-test-XXXXXX", error.out()));
  if (!path) throw std::runtime_error(error_message(error));
  // Children that run as nobody must reach their files in here.
  g_chmod(path.get(), 0755);
  path_ = path.get();
}

TempDir::~TempDir() { remove_tree(path_); }

// Passes the size explicitly, so contents with NUL bytes are written whole. An existing file is
// replaced, not appended to.
void write_file(const std::string &path, const std::string &contents) {
  GUniqueOutPtr<GError> error;
  if (!g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()), error.out()))
    throw std::runtime_error(error_message(error));
}

std::string read_file(const std::string &path) {
  GUniqueOutPtr<char> contents;
  gsize length = 0;
  GUniqueOutPtr<GError> error;
  if (!g_file_get_contents(path.c_str(), contents.out(), &length, error.out()))
    throw std::runtime_error(error_message(error));
  return std::string(contents.get(), length);
}

// Turns NAME=VALUE entries into the pairs that run_child() takes, splitting at the first equals
// sign as add_environment() does.
CommandResult run_command(const std::vector<std::string> &argv, const std::string &input,
                          const std::vector<std::string> &env) {
  RunOptions options;
  options.input = input;
  for (const auto &entry : env) {
    const auto equals = entry.find('=');
    options.env.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return run_child(argv, options);
}

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of 0, and it gets a last test after the deadline. The product is computed in 64 bits: 20000 ms
// become 20000000 microseconds.
bool poll_until(const std::function<bool()> &done, int timeout_ms) {
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return done();
    g_usleep(2000);
  }
  return true;
}

// Reports a failure as nullopt where read_file() throws, so a poll can meet a file that is not
// there yet. An empty file still gives a value, the empty string.
std::optional<std::string> try_read_file(const std::string &path) {
  GUniqueOutPtr<char> contents;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), contents.out(), &length, nullptr)) return std::nullopt;
  return std::string(contents.get(), length);
}

// Groups "4" and "27" give the list "4,27"; no groups give "-". The program and its arguments are
// appended after the "--".
std::vector<std::string> as_nobody(const std::vector<std::string> &groups) {
  std::string list;
  for (const auto &group : groups) list += (list.empty() ? "" : ",") + group;
  return {run_as_binary(), kNobody, kNobody, list.empty() ? "-" : list, "--"};
}

// Opens a new connection instead of GLib's shared one, so closing it, as ~Kelvaned() does,
// disturbs no other user of the bus.
GDBusConnection *connect_to_bus(const std::string &address) {
  GUniqueOutPtr<GError> error;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address.empty() ? system_bus().address().c_str() : address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  if (connection == nullptr) throw std::runtime_error(error_message(error));
  return connection;
}

Kelvaned::Kelvaned(const Launch &launch) {
  watcher_ = adopt_ref(connect_to_bus(launch.bus_address));
  // GLib calls one of the two handlers once the current owner is known; answered_ tells "no owner"
  // from "not answered yet".
  watch_ = g_bus_watch_name_on_connection(
      watcher_.get(), kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *owner, gpointer data) {
        auto *self = static_cast<Kelvaned *>(data);
        self->owner_ = owner;
        self->answered_ = true;
      },
      [](GDBusConnection *, const gchar *, gpointer data) {
        auto *self = static_cast<Kelvaned *>(data);
        self->owner_.clear();
        self->answered_ = true;
      },
      this, nullptr);
  // Whoever owns the name now (another instance, or none) is not this one.
  run_until([this] { return answered_; });
  // owns_name() compares against this. If ":1.5" held the name before the start, the name counts
  // as this child's when the owner becomes, say, ":1.9".
  initial_owner_ = owner_;

  std::vector<std::string> argv = launch.prefix;
  argv.push_back(launch.binary.empty() ? kelvaned_binary() : launch.binary);
  if (launch.bus_address.empty()) {
    // --system reaches the test program's bus through the environment;
    // without it, it would be the machine's system bus.
    const char *system = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (system == nullptr || *system == '\0')
      throw std::runtime_error(
          "DBUS_SYSTEM_BUS_ADDRESS is not set: kelvaned would serve on the machine's bus");
    argv.emplace_back("--system");
  } else {
    argv.insert(argv.end(), {"--address", launch.bus_address});
  }
  // Matches whole arguments, so an option and its value must be separate elements, as in
  // {"--config", FILE}.
  auto given = [&](const char *option) {
    return std::find(launch.args.begin(), launch.args.end(), option) != launch.args.end();
  };
  // Nothing of the machine's: no writer group of the package's (the
  // package creates it), no defaults directories, no pid file in /run and
  // no log file in /var/log.
  if (!given("--config")) {
    write_file(logs_.file("kelvaned.conf"), "[defaults]\ndirectories=\n[writers]\ngroups=\n");
    argv.insert(argv.end(), {"--config", logs_.file("kelvaned.conf")});
  }
  if (!given("--pid-file")) {
    // A service run as another user could not write into this directory.
    const bool as_root = launch.prefix.empty() || launch.prefix.front() != run_as_binary();
    argv.insert(argv.end(), {"--pid-file", as_root ? logs_.file("kelvaned.pid") : ""});
  }
  if (!given("--log-file")) argv.insert(argv.end(), {"--log-file", logs_.file("kelvaned.log")});
  // The machine's snapshot is never a test's: one of its own, or none.
  if (!given("--snapshot") && !launch.default_snapshot) argv.insert(argv.end(), {"--snapshot", ""});
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  // c_args points into argv, so argv must not change from here until the spawn.
  auto c_args = c_argv(argv);
  auto launcher = adopt_ref(g_subprocess_launcher_new(
      launch.stderr_to_null ? G_SUBPROCESS_FLAGS_STDERR_SILENCE : G_SUBPROCESS_FLAGS_NONE));
  g_subprocess_launcher_set_stdout_file_path(launcher.get(), logs_.file("stdout").c_str());
  if (!launch.stderr_to_null)
    g_subprocess_launcher_set_stderr_file_path(launcher.get(), logs_.file("stderr").c_str());
  // Its messages are UTF-8 whatever the caller's locale.
  g_subprocess_launcher_setenv(launcher.get(), "LC_ALL", "C.UTF-8", TRUE);
  // Applied after LC_ALL, so a test can override the locale too.
  add_environment(launcher.get(), launch.env);
  GUniqueOutPtr<GError> error;
  process_ = adopt_ref(g_subprocess_launcher_spawnv(launcher.get(), c_args.data(), error.out()));
  if (!process_) throw std::runtime_error(std::string("cannot start kelvaned: ") + error_message(error));
  // Nothing when it has already exited and been reaped.
  if (const gchar *id = g_subprocess_get_identifier(process_.get())) pid_ = static_cast<pid_t>(std::stol(id));
  // The callback just notes the exit; wait() reads the status from process_ later. It holds a raw
  // this, which is why the destructor waits for the exit before the object goes.
  g_subprocess_wait_async(
      process_.get(), nullptr,
      [](GObject *, GAsyncResult *, gpointer self) { static_cast<Kelvaned *>(self)->exited_ = true; }, this);
  // Also ends on an exit, so a child that refuses its arguments does not hold up the test.
  run_until([this] { return owns_name() || exited_; });
}

bool Kelvaned::owns_name() const { return !owner_.empty() && owner_ != initial_owner_; }

// The child is stopped while the name watch still runs, because wait() needs the watch to see the
// name released. The watch goes before its connection closes.
Kelvaned::~Kelvaned() {
  if (!exited_) stop(SIGKILL);
  g_bus_unwatch_name(watch_);
  process_.reset();
  g_dbus_connection_close_sync(watcher_.get(), nullptr, nullptr);
  watcher_.reset();
}

// After an exit no signal is sent, and the call just returns the status.
int Kelvaned::stop(int signal_number) {
  if (!exited_) g_subprocess_send_signal(process_.get(), signal_number);
  return wait();
}

int Kelvaned::wait() {
  // Done once the process is gone and the bus has released its name, so
  // that the next instance starts on a free name.
  run_until([this] { return exited_ && !owns_name(); }, 60000);
  if (!exited_) throw std::runtime_error("kelvaned did not exit");
  // The exit status has a meaning after a normal exit alone: exit code 3 gives 3, a death by
  // SIGKILL gives -1.
  return g_subprocess_get_if_exited(process_.get()) ? g_subprocess_get_exit_status(process_.get()) : -1;
}

void Kelvaned::freeze() {
  // Asks GSubprocess afresh instead of using pid_, which keeps its number after the exit, when the
  // system may have given it to another process.
  const gchar *identifier = g_subprocess_get_identifier(process_.get());
  if (identifier == nullptr) throw std::runtime_error("kelvaned has exited");
  const auto pid = static_cast<pid_t>(g_ascii_strtoll(identifier, nullptr, 10));
  if (kill(pid, SIGSTOP) != 0) throw std::runtime_error("cannot stop kelvaned");
  // Takes only the stop's report; the exit is still GSubprocess's to reap.
  siginfo_t info{};
  // kill() returns before the stop has taken effect, so this blocks until it has. A wait
  // interrupted by a signal is retried.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED) != 0)
    if (errno != EINTR) throw std::runtime_error("kelvaned did not stop");
}

void Kelvaned::thaw() { g_subprocess_send_signal(process_.get(), SIGCONT); }

// Gives an empty string when there is no file to read, as with stderr_to_null.
std::string Kelvaned::err() const {
  try {
    return read_file(logs_.file("stderr"));
  } catch (const std::exception &) {
    return {};
  }
}

std::string Kelvaned::out() const {
  try {
    return read_file(logs_.file("stdout"));
  } catch (const std::exception &) {
    return {};
  }
}

pid_t Kelvaned::pid() const { return pid_; }

}  // namespace kelvane::test
