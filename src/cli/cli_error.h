// How kelvanectl fails: a usage error (exit status 2, program.h) or a
// failure reported by the service or the bus (exit status 1).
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
  explicit Failure(const std::string &message) : std::runtime_error(message), messages_{message} {}
  explicit Failure(std::vector<std::string> messages)
      : std::runtime_error(messages.empty() ? std::string() : messages.front()),
        messages_(std::move(messages)) {}

  const std::vector<std::string> &messages() const noexcept { return messages_; }

 private:
  std::vector<std::string> messages_;
};

// The message of @error as a user should read it: a D-Bus error reply
// loses its "GDBus.Error:NAME: " prefix, so only the service's own text
// is left. @context, when given, is put in front with ": ".
std::string error_text(GError *error, const std::string &context = {});

}  // namespace kelvane::cli
