// How long an accepted change may stay in memory only.
#pragma once

#include <chrono>
#include <optional>

namespace kelvane::service {

// How long an accepted change may stay in memory only: nothing means it
// waits for SynchParameters or the stop, zero means it is written before
// the reply.
using WriteDelay = std::optional<std::chrono::milliseconds>;

}  // namespace kelvane::service
