// How kelvanectl fails: a usage error (exit status 2, program.h) or a
// failure reported by the service or the bus (exit status 1, or 3 for a
// parameter that does not exist and 4 for a refusal).
#pragma once

#include <glib.h>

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

 private:
  std::vector<std::string> messages_;
  int status_;
};

// The message of @error as a user should read it: a D-Bus error reply
// loses its "GDBus.Error:NAME: " prefix, so only the service's own text
// is left. @context, when given, is put in front with ": ".
std::string error_text(GError *error, const std::string &context = {});

// The exit status that @error stands for: 3 for an unknown parameter, 4 for
// a refusal (by the service or the bus), 1 for anything else. Must be asked
// before error_text() strips the error's name.
int exit_status_for(const GError *error);

// A Failure carrying @error's text and exit status.
Failure failure_from(GError *error, const std::string &context = {});

}  // namespace kelvane::cli
