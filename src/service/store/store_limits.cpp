/*
 * Compares the merged view of stored values and defaults with the configured limits: before a
 * write, by projecting the count and total that a change set would leave, and for loaded data, by
 * describing what is already over. Neither function alters the store; each returns text and leaves
 * acting on it to the caller. The size of a single value is examined in the warnings alone.
 */
#include "store_limits.h"

namespace kelvane::service {

std::optional<std::string> check_write_limits(const ParameterStore &store, const StoreLimits &limits,
                                              const ChangeSet &changes) {
  gsize count = store.parameter_count();
  gsize total = store.total_size();
  std::vector<std::string> added;
  // Each name is looked up in the store as it stands, not as earlier entries would leave it, so
  // the sums hold when a name occurs once in the whole change.
  for (const auto &[name, value] : changes.set) {
    const FoundValue old = store.find(name);
    if (old) {
      total = total - old->size() + value.size();
    } else {
      count++;
      total += name.size() + value.size();
      added.push_back(name);
    }
  }
  for (const std::string &name : changes.reset) {
    const FoundValue old = store.find(name);
    // A name that shows only its default has nothing stored to remove, so resetting it moves
    // neither sum.
    if (!old || !store.is_stored(name)) continue;
    // The default, if there is one, shows again in its place.
    if (auto fallback = store.defaults().find(name); fallback != store.defaults().end()) {
      total = total - old->size() + fallback->second.size();
    } else {
      count--;
      total -= name.size() + old->size();
    }
  }
  // With a limit of 10 and 12 loaded, an update stays at 12 and passes, while one new name makes
  // 13 and is refused. The count can grow only through a new name, so added.front() exists here.
  if (count > limits.max_parameters && count > store.parameter_count())
    return "There are " + std::to_string(store.parameter_count()) + " parameters and at most " +
           std::to_string(limits.max_parameters) + " are allowed; " +
           (added.size() == 1 ? "“" + display_name(added.front()) + "” would be one more"
                              : "the change would add " + std::to_string(added.size()) + " (“" +
                                    display_name(added.front()) + "” first)");
  if (total > limits.max_total_size && total > store.total_size())
    return "The parameters' names and values would take " + std::to_string(total) + " bytes; at most " +
           std::to_string(limits.max_total_size) + " bytes are allowed";
  return std::nullopt;
}

std::vector<std::string> limit_warnings(const ParameterStore &store, const StoreLimits &limits) {
  std::vector<std::string> warnings;
  if (store.parameter_count() > limits.max_parameters)
    warnings.push_back("There are " + std::to_string(store.parameter_count()) +
                       " parameters, more than the limit of " + std::to_string(limits.max_parameters) +
                       "; they are kept, and writes that add parameters are refused");
  if (store.total_size() > limits.max_total_size)
    warnings.push_back("The parameters' names and values take " + std::to_string(store.total_size()) +
                       " bytes, more than the limit of " + std::to_string(limits.max_total_size) +
                       " bytes; they are kept, and writes that add to them are refused");
  gsize over = 0;
  std::string largest_name;
  gsize largest = 0;
  store.for_each([&](const StoreText &name, const StoreText &value) {
    if (value.size() <= limits.max_value_size) return;
    over++;
    // Of several values equally large, the first one visited is named.
    if (value.size() > largest) {
      largest = value.size();
      largest_name = name.str();
    }
  });
  if (over > 0)
    warnings.push_back(std::to_string(over) + (over == 1 ? " value is" : " values are") +
                       " larger than the maximum value size of " + std::to_string(limits.max_value_size) +
                       " bytes (the largest, “" + display_name(largest_name) + "”, has " +
                       std::to_string(largest) + " bytes); " + (over == 1 ? "it is" : "they are") + " kept");
  return warnings;
}

}  // namespace kelvane::service
