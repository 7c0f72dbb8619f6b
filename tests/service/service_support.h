// Helpers for the tests of kelvaned: temporary directories, child
// processes (kelvaned itself and clients written by others) and the
// run_as helper that drops to another user before it runs a program.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "glib_ptr.h"
#include "kelvane_names.h"

namespace kelvane::test {

// The former name of kObjectPath, kept until every test that includes this
// header spells it kObjectPath.
inline constexpr const auto &kPath = kObjectPath;
inline constexpr const char kNobody[] = "65534";
// A group that exists on every Debian system and that nobody is given.
inline constexpr const char kWriterGroup[] = "users";
inline constexpr const char kWriterGid[] = "100";

std::string kelvaned_binary();
std::string run_as_binary();

// A directory under /tmp, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &contents);
std::string read_file(const std::string &path);

using CommandResult = ProcessResult;

// Runs @argv to completion, feeding it @input, with @env (NAME=VALUE) added
// to the environment.
CommandResult run_command(const std::vector<std::string> &argv, const std::string &input = {},
                          const std::vector<std::string> &env = {});

// The prefix that runs a program as uid/gid 65534, with @groups (numeric
// ids) as its supplementary groups.
std::vector<std::string> as_nobody(const std::vector<std::string> &groups = {});

// kelvaned as a child process on the test program's bus. Unless its
// arguments name a configuration file, it gets one of its own that names no
// defaults directories and no writer group, so that nothing installed on
// the machine reaches the test; unless they name them, its pid file and log
// file are in a directory of its own too.
class Kelvaned {
 public:
  struct Launch {
    std::vector<std::string> args;
    // Runs in front of kelvaned, e.g. as_nobody().
    std::vector<std::string> prefix = {};
    // BUILD/src/service/kelvaned when empty.
    std::string binary = {};
    // NAME=VALUE entries added to its environment.
    std::vector<std::string> env = {};
    // The test program's bus (through --system) when empty; otherwise
    // kelvaned gets --address with this address.
    std::string bus_address = {};
    // Standard error on /dev/null, as the bus's activation helper starts
    // services, instead of a file that err() reads.
    bool stderr_to_null = false;
    // Leaves the snapshot to kelvaned's own default instead of none.
    bool default_snapshot = false;
  };

  // Starts kelvaned and waits until it owns its name or exits.
  explicit Kelvaned(const Launch &launch);
  explicit Kelvaned(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {})
      : Kelvaned(Launch{args, prefix}) {}
  ~Kelvaned();
  Kelvaned(const Kelvaned &) = delete;
  Kelvaned &operator=(const Kelvaned &) = delete;

  // True once it owns the name, until it exits.
  bool ready() const { return owns_name() && !exited_; }
  // Sends @signal, waits for the exit and returns the exit status (-1
  // when it died of a signal).
  int stop(int signal_number);
  // Waits for the exit; returns the exit status.
  int wait();
  // Stops the process (SIGSTOP) and returns once it is stopped, so that
  // what the bus sends it meanwhile waits in its socket; thaw() lets it
  // run on.
  void freeze();
  void thaw();
  // Where it keeps its pid file and its log file unless its arguments say.
  std::string pid_file() const { return logs_.file("kelvaned.pid"); }
  std::string log_file() const { return logs_.file("kelvaned.log"); }
  // Everything it wrote on standard error so far.
  std::string err() const;
  // Everything it wrote on standard output so far.
  std::string out() const;
  // Its process id, also once it has exited; -1 when it exited before its
  // start could be noted.
  pid_t pid() const;

 private:
  TempDir logs_;
  GRef<GSubprocess> process_;
  pid_t pid_ = -1;
  GRef<GDBusConnection> watcher_;
  guint watch_ = 0;
  bool owns_name() const;

  std::string owner_;
  std::string initial_owner_;
  bool answered_ = false;
  bool exited_ = false;
};

// Checks @done every few milliseconds until it holds or @timeout_ms passes
// (a bound that only catches hangs), for what gives no event to wait on:
// a file that another process writes. Returns done().
bool poll_until(const std::function<bool()> &done, int timeout_ms = 20000);

// The contents of @path, or nothing when it cannot be read.
std::optional<std::string> try_read_file(const std::string &path);

// A private connection to the test program's bus, or to @address; the
// caller owns the returned reference (adopt_ref() it).
GDBusConnection *connect_to_bus(const std::string &address = {});

}  // namespace kelvane::test
