// A polkit authentication agent for kelvanectl's own process, as systemctl
// starts one: when the service asks polkit about a change and polkit wants
// a password, pkttyagent asks for it on the terminal.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvane::cli {

class PolkitAgent {
 public:
  // Starts pkttyagent for this process's login session and returns once it has registered
  // with polkit (or given up). An agent that cannot be started is no
  // error: the calls then go on without one and polkit refuses what needs
  // a password. With @system_bus_address (a bus named with --address),
  // the agent registers with the polkit of that bus instead of the
  // machine's system bus, where no call of this command goes.
  explicit PolkitAgent(const std::string &system_bus_address = {});
  // Stops the agent.
  ~PolkitAgent();
  PolkitAgent(const PolkitAgent &) = delete;
  PolkitAgent &operator=(const PolkitAgent &) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace kelvane::cli
