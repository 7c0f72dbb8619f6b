// Records every GLib log line (domain, level, text) while it lives.
#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace kelvane::test {

struct LogLine {
  std::string domain;  // empty for a NULL domain
  GLogLevelFlags level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogLine> lines() const;
  // Lines at exactly @level.
  std::vector<std::string> messages(GLogLevelFlags level) const;
  void clear();

  // Called by the handlers.
  void record(const char *domain, GLogLevelFlags level, const char *message);

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  LogCapture *previous_ = nullptr;
};

// Routes GLib's logs into the innermost live LogCapture (or to stderr when
// there is none). Installed once by the test main.
void install_log_handlers();

}  // namespace kelvane::test
