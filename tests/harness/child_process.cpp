/*
 * Runs a child process, feeds it its input and collects its output while the caller's main context
 * keeps turning. run_child sets up a launcher from the options, spawns the program and starts an
 * asynchronous exchange; communicated ends that exchange by filling a Communication on run_child's
 * stack, whose done flag the waiting loop watches. A child that cannot be started or talked to
 * causes an exception, whereas a hang is reported in the result.
 */
#include "child_process.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <grp.h>
#include <unistd.h>

#include <stdexcept>

#include "glib_ptr.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

// Null stands for a stream that was not captured, such as standard output when its reader is gone.
// Empty bytes may also have a null data pointer, from which a std::string must not be built.
std::string bytes_to_string(GBytes *bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  return std::string(data != nullptr ? data : "", size);
}

// The pointers borrow from the argument strings, so those must outlive the result. The closing
// null marks the end for spawnv.
std::vector<const gchar *> to_argv(const std::vector<std::string> &argv) {
  std::vector<const gchar *> result;
  for (const std::string &argument : argv) result.push_back(argument.c_str());
  result.push_back(nullptr);
  return result;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void drop_to_user(gpointer data) {
  // The uid travels inside the pointer value itself, so there is nothing to free. Groups go first
  // because changing them needs the root rights that setuid gives up; on failure the child exits
  // before the program starts.
  const auto uid = static_cast<uid_t>(GPOINTER_TO_UINT(data));
  if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) _exit(126);
}

// What g_subprocess_communicate_async hands back.
struct Communication {
  // Set last in communicated, so whoever sees it true finds the other members filled in.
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
    // With the only read end closed before the spawn, the child's very first write already meets a
    // broken pipe. The launcher takes over the write end.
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
  // On a hang the error left by the cancellation is expected, so only the other branch throws.
  if (!run_until([&] { return communication.done; }, options.hang_bound_ms)) {
    result.hung = true;
    g_subprocess_force_exit(process.get());
    // A hung child's own children may hold its pipes open: stop reading.
    g_cancellable_cancel(cancellable.get());
    // The callback writes into the local Communication, so it has to run before this function
    // returns.
    run_until([&] { return communication.done; });
    g_subprocess_wait(process.get(), nullptr, nullptr);
  } else if (communication.error) {
    throw std::runtime_error(std::string("talking to ") + argv.front() +
                             " failed: " + error_message(communication.error));
  }
  // A child that exits with 3 gives 3; one killed by a signal, as after a hang, keeps the initial
  // -1.
  if (g_subprocess_get_if_exited(process.get())) result.status = g_subprocess_get_exit_status(process.get());
  result.out = bytes_to_string(communication.out.get());
  result.err = bytes_to_string(communication.err.get());
  return result;
}

}  // namespace kelvane::test
