// Runs kelvanectl and the parameter service as child processes on the
// test program's private bus.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "glib_ptr.h"
#include "line_reader.h"

namespace kelvane::test {

struct ProcessResult {
  int status = -1;  // the exit status; -1 when killed by a signal
  std::string out;
  std::string err;
  bool hung = false;  // still running at the hang bound, and killed then
};

// Environment changes for a child: a value sets, std::nullopt unsets.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// How a child runs.
struct RunOptions {
  std::string input;  // its standard input
  EnvChanges env;
  // With a uid (which needs root), the child drops to that uid and gid
  // with no supplementary groups before it starts.
  std::optional<uid_t> as_user;
  // Its standard output is a pipe whose reader has gone before it starts.
  bool stdout_reader_gone = false;
  // A child still running after this long is killed and reported as hung.
  // It only catches hangs: every child here ends long before it.
  int hang_bound_ms = 60000;
};

// Runs @argv to completion as @options say.
ProcessResult run_child(const std::vector<std::string> &argv, const RunOptions &options);

// Runs @argv to completion with @input on its standard input.
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input = {},
                          const EnvChanges &env = {}, std::optional<uid_t> as_user = std::nullopt);

// Runs kelvanectl (the program under test) with @args.
ProcessResult run_kelvanectl(const std::vector<std::string> &args, const std::string &input = {},
                             const EnvChanges &env = {}, std::optional<uid_t> as_user = std::nullopt);
ProcessResult run_kelvanectl(const std::vector<std::string> &args, const RunOptions &options);

// Follows who owns @name on the system bus, in the thread-default context.
class NameWatch {
 public:
  explicit NameWatch(const std::string &name);
  ~NameWatch();
  NameWatch(const NameWatch &) = delete;
  NameWatch &operator=(const NameWatch &) = delete;

  // Iterate the context until the name has an owner, or has none.
  bool wait_for_owner();
  bool wait_for_no_owner();

 private:
  guint id_ = 0;
  bool known_ = false;  // a first answer came from the bus
  std::string owner_;
};

// kelvaned on the private bus, with its store and defaults in a fresh
// temporary directory; ready (owning its name) once constructed.
class ServiceProcess {
 public:
  // @defaults: the text of the defaults file.
  explicit ServiceProcess(const std::string &defaults);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess &) = delete;
  ServiceProcess &operator=(const ServiceProcess &) = delete;

  const std::string &store_path() const { return store_path_; }

  // SIGTERM, then waits for the exit and for the name to be released.
  // Returns the exit status. Safe to call twice.
  int stop();

 private:
  std::string directory_;
  std::string store_path_;
  GRef<GSubprocess> process_;
  int status_ = -1;
};

}  // namespace kelvane::test
