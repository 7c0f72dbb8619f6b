// What kelvaned and kelvanectl share as programs: their exit statuses and
// the error that stands for a command line that cannot be acted on.
#pragma once

#include <stdexcept>

namespace kelvane {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// kelvanectl: the parameter asked for does not exist (or, for wait, did not
// appear in time).
inline constexpr int kExitNoSuchParameter = 3;
// kelvanectl: the service refused the caller.
inline constexpr int kExitAccessDenied = 4;

// A command line that cannot be acted on (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kelvane
