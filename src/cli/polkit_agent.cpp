#include "polkit_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "glib_ptr.h"

#ifndef PKTTYAGENT
#error "PKTTYAGENT must name pkttyagent"
#endif

namespace kelvane::cli {
namespace {

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_agent(int notify_fd, const char *notify_text) {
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
  execl(PKTTYAGENT, PKTTYAGENT, "--notify-fd", notify_text, "--fallback", static_cast<char *>(nullptr));
  _exit(127);
}

}  // namespace

PolkitAgent::PolkitAgent() {
  if (access(PKTTYAGENT, X_OK) != 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::string notify_text = std::to_string(write_end.get());
  const pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) exec_agent(write_end.get(), notify_text.c_str());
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
