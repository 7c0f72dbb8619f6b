// A private dbus-daemon for one test program.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvane::test {

class PrivateBus {
 public:
  // Starts dbus-daemon with @config_file and waits for its address.
  explicit PrivateBus(const std::string &config_file);
  ~PrivateBus();
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  const std::string &address() const { return address_; }
  pid_t pid() const { return pid_; }

  // Stops the daemon (SIGTERM) and waits for it; safe to call twice.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The bus of the running test program (started by the test main).
PrivateBus &system_bus();

}  // namespace kelvane::test
