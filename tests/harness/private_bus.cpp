/*
 * Starts a dbus-daemon child and learns its address from a pipe; the destructor terminates the
 * child and reaps it.
 */
#include "private_bus.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kelvane::test {

PrivateBus::PrivateBus(const std::string &config_file) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(fds[0]);
    std::string config = "--config-file=" + config_file;
    std::string print = "--print-address=" + std::to_string(fds[1]);
    execlp("dbus-daemon", "dbus-daemon", config.c_str(), print.c_str(), "--nofork", "--nopidfile",
           static_cast<char *>(nullptr));
    // Reached only if exec fails; the pipe then closes and the parent reports a missing address.
    _exit(127);
  }
  // While the parent kept this end open, read() would never see the end of the output.
  close(fds[1]);
  char buffer[1024];
  std::string line;
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    line.append(buffer, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  auto end = line.find('\n');
  if (end == std::string::npos) {
    stop();
    throw std::runtime_error("dbus-daemon printed no address");
  }
  address_ = line.substr(0, end);
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Makes a second stop() do nothing.
  pid_ = -1;
}

}  // namespace kelvane::test
