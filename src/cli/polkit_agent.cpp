#include "polkit_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "glib_ptr.h"

#ifndef PKTTYAGENT
#error "PKTTYAGENT must name pkttyagent"
#endif

namespace kelvane::cli {
namespace {

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_agent(int notify_fd, const char *notify_text, char *const *environment) {
  // kelvanectl ignores SIGPIPE; the agent must not inherit that. Nor may
  // it outlive kelvanectl, which may end on its deadline.
  signal(SIGPIPE, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Prompts belong on the terminal, never in the command's output.
  if (isatty(STDOUT_FILENO) == 0) {
    int tty = open("/dev/tty", O_WRONLY | O_CLOEXEC);
    if (tty < 0) tty = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (tty >= 0) dup2(tty, STDOUT_FILENO);
  }
  // The notify descriptor is the only one the agent keeps.
  fcntl(notify_fd, F_SETFD, 0);
  // As systemctl starts it: pkttyagent registers for the login session of
  // its parent (this process), which is where polkit looks for the agent
  // of the caller's bus name, or for this process where there is none.
  const char *const argv[] = {PKTTYAGENT, "--notify-fd", notify_text, "--fallback", nullptr};
  execve(PKTTYAGENT, const_cast<char *const *>(argv), environment);
  _exit(127);
}

}  // namespace

PolkitAgent::PolkitAgent(const std::string &system_bus_address) {
  if (access(PKTTYAGENT, X_OK) != 0) return;
  // Made before fork: the child may only make async-signal-safe calls.
  constexpr std::string_view kVariable = "DBUS_SYSTEM_BUS_ADDRESS=";
  const std::string bus_entry = std::string(kVariable) + system_bus_address;
  std::vector<char *> environment;
  for (char **entry = environ; *entry != nullptr; entry++)
    if (system_bus_address.empty() || std::string_view(*entry).substr(0, kVariable.size()) != kVariable)
      environment.push_back(*entry);
  if (!system_bus_address.empty()) environment.push_back(const_cast<char *>(bus_entry.c_str()));
  environment.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::string notify_text = std::to_string(write_end.get());
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) exec_agent(write_end.get(), notify_text.c_str(), environment.data());
  pid_ = pid;
  write_end.reset();
  // The agent closes its end once it is registered, or when it exits.
  struct pollfd wait_for {
    read_end.get(), POLLIN, 0
  };
  while (poll(&wait_for, 1, -1) < 0 && errno == EINTR) {
  }
}

PolkitAgent::~PolkitAgent() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kelvane::cli
