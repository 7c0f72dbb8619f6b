// The bound on the time a command spends on the bus.
#pragma once

#include <string>

namespace kelvane::cli {

// From construction to destruction (or disarm()), the command may take at
// most the given time; when it runs out, the process prints the current
// timeout message on standard error and exits with status 1.
//
// Connecting, authenticating, the Hello that registers the connection with
// the bus and each call all wait on the bus: a stopped bus daemon, or a
// socket that takes the connection and never answers, would hold the
// command for ever. A timer of the process's own bounds all of them alike,
// whatever the D-Bus library bounds itself.
class CommandDeadline {
 public:
  explicit CommandDeadline(int timeout_ms);
  ~CommandDeadline();
  CommandDeadline(const CommandDeadline &) = delete;
  CommandDeadline &operator=(const CommandDeadline &) = delete;

  // What a user reads if the time runs out from now on (without the
  // "kelvanectl: " in front).
  void set_timeout_message(const std::string &message);

  // Lifts the bound, for a command that runs until it is stopped once it
  // has reached the service.
  void disarm();

 private:
  // Two buffers, so that the one the timer may be reading is never the one
  // being written.
  std::string messages_[2];
  int current_ = 0;
  bool armed_ = false;
};

}  // namespace kelvane::cli
