// How much writers may store, and how many names one request may ask for.
// The defaults let the reply that lists every parameter always fit in one
// message on the system bus.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvane_names.h"
#include "store_change_set.h"
#include "name_rules.h"
#include "store.h"

namespace kelvane::service {

inline constexpr gsize kDefaultMaxParameters = 100000;
// Names and values together, in bytes.
inline constexpr gsize kDefaultMaxTotalSize = gsize{24} << 20;
inline constexpr gsize kDefaultMaxNamesPerRequest = 10000;

// What the serialisation of a{ss} adds to one parameter's name and value at
// most: up to 7 bytes to align the entry, a length and a NUL for each
// string and up to 3 bytes to align the value.
inline constexpr gsize kMaxEntryOverhead = 7 + 4 + 1 + 3 + 4 + 1;
// The reply's header (sender, destination, serial, signature) and the
// array's length, with room to spare.
inline constexpr gsize kReplyHeaderRoom = 4096;

// The largest reply to GetParameters with no names for a store at these
// limits.
constexpr gsize max_all_parameters_reply(gsize max_parameters, gsize max_total_size) {
  return max_total_size + max_parameters * kMaxEntryOverhead + kReplyHeaderRoom;
}
static_assert(max_all_parameters_reply(kDefaultMaxParameters, kDefaultMaxTotalSize) <= kMaxMessageSize,
              "the default limits must let every parameter travel in one reply");

struct StoreLimits {
  gsize max_parameters = kDefaultMaxParameters;
  gsize max_total_size = kDefaultMaxTotalSize;
  gsize max_value_size = kDefaultMaxValueSize;
};

// Why applying @changes would take the parameters past @limits, or
// nothing. The change is measured as a whole against the parameters as
// they are, so that several names added at once cannot each pass alone. A
// change that adds nothing to what is already over a limit (updates that
// keep or shrink values, resets) is never refused: data loaded over a limit
// stays writable.
std::optional<std::string> check_write_limits(const ParameterStore &store, const StoreLimits &limits,
                                              const ChangeSet &changes);

// One warning for each limit that the loaded parameters (store and
// defaults) already pass. Names parameters, never values.
std::vector<std::string> limit_warnings(const ParameterStore &store, const StoreLimits &limits);

}  // namespace kelvane::service
