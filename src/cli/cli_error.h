// How kelvanectl fails: a usage error (exit status 2, program.h) or a
// failure reported by the service or the bus (exit status 1, or 3 for a
// parameter that does not exist and 4 for a refusal).
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "program.h"

namespace kelvane::cli {

// A failure reported by the service or the bus (exit status 1). It may
// carry several messages, one per line on standard error.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string &message, int status = kExitFailure)
      : std::runtime_error(message), messages_{message}, status_(status) {}
  explicit Failure(std::vector<std::string> messages, int status = kExitFailure)
      : std::runtime_error(messages.empty() ? std::string() : messages.front()),
        messages_(std::move(messages)),
        status_(status) {}

  const std::vector<std::string> &messages() const noexcept { return messages_; }
  int status() const noexcept { return status_; }
  // The D-Bus error name of the reply that failed; empty for any other
  // failure.
  const std::string &error_name() const noexcept { return error_name_; }
  void set_error_name(std::string name) { error_name_ = std::move(name); }

 private:
  std::string error_name_;
  std::vector<std::string> messages_;
  int status_;
};

// The message of a local @error (reading a file) as a user should read
// it, its control characters escaped as values are. @context, when given,
// is put in front with ": ".
std::string error_text(GError *error, const std::string &context = {});

// The exit status that @error stands for: 3 for an unknown parameter, 4 for
// a refusal (by the service or the bus), 1 for anything else.
int exit_status_for(const sd_bus_error *error);

#ifndef KELVANED_LOG_FILE
#error "KELVANED_LOG_FILE must name kelvaned's log file"
#endif

// Where a user looks when the bus could not start the service.
inline constexpr const char kFailedStartHint[] =
    "The service did not start; see the journal (journalctl -u kelvaned) or " KELVANED_LOG_FILE;

// A Failure carrying @error's text (the service's or the bus's message
// alone, control characters escaped), its name and its exit status; a
// failed start of the service adds a line that says where its reason is
// logged. @context, when given, is put in front with ": ".
Failure failure_from(const sd_bus_error *error, const std::string &context = {});

}  // namespace kelvane::cli
