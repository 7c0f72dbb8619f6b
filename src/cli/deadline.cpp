/*
 * Bounds a command with a one-shot real-time timer whose SIGALRM handler writes the current
 * message and ends the process. The constructor stores a message, installs the handler and only
 * then starts the timer, since an unhandled SIGALRM would kill the process without a word.
 */
#include "deadline.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "program.h"

namespace kelvane::cli {
namespace {

// The text the timer prints, complete with program name and newline.
std::atomic<const std::string *> timeout_text{nullptr};

// Runs in whichever thread the signal reaches: only async-signal-safe calls.
extern "C" void on_deadline(int) {
  if (const std::string *text = timeout_text.load()) {
    const ssize_t ignored = write(STDERR_FILENO, text->data(), text->size());
    static_cast<void>(ignored);
  }
  _exit(kExitFailure);
}

// One shot, as it_interval stays zero: 2500 gives 2 s and 500000 µs, and 0 stops a running timer.
void set_timer(long milliseconds) {
  itimerval timer{};
  timer.it_value.tv_sec = milliseconds / 1000;
  timer.it_value.tv_usec = (milliseconds % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

CommandDeadline::CommandDeadline(int timeout_ms) {
  set_timeout_message("Timeout was reached");
  struct sigaction action {};
  action.sa_handler = on_deadline;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  set_timer(timeout_ms);
  armed_ = true;
}

CommandDeadline::~CommandDeadline() { disarm(); }

void CommandDeadline::set_timeout_message(const std::string &message) {
  const int next = 1 - current_;
  messages_[next] = "kelvanectl: " + message + "\n";
  // Published once the text is complete; a signal before this still prints the previous message.
  timeout_text.store(&messages_[next]);
  current_ = next;
}

void CommandDeadline::disarm() {
  if (!armed_) return;
  set_timer(0);
  signal(SIGALRM, SIG_DFL);
  timeout_text.store(nullptr);
  armed_ = false;
}

}  // namespace kelvane::cli
