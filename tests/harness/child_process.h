// Runs a program to completion as a child process, for the tests that
// drive kelvaned's clients and tools from outside.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Runs @argv to completion as @options say, iterating the thread-default
// main context meanwhile. Throws when it cannot be started or talked to.
ProcessResult run_child(const std::vector<std::string> &argv, const RunOptions &options);

}  // namespace kelvane::test
