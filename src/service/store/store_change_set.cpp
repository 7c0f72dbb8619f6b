#include "store_change_set.h"

#include "name_rules.h"

namespace kelvane::service {

std::vector<std::string> ChangeSet::names() const {
  std::set<std::string> all(reset.begin(), reset.end());
  for (const auto &[name, value] : set) all.insert(name);
  return {all.begin(), all.end()};
}

std::optional<std::string> check_change_set(const ChangeSet &changes, gsize max_value_size) {
  for (const std::string &name : changes.names()) {
    if (auto why = check_name(name)) return why;
    auto value = changes.set.find(name);
    if (value == changes.set.end()) continue;
    if (changes.reset.count(name) != 0) return "The parameter “" + name + "” is both set and reset";
    if (auto why = check_value(name, value->second, max_value_size)) return why;
  }
  return std::nullopt;
}

bool leaves_as_is(const ParameterStore &store, const ChangeSet &changes, const std::string &name) {
  if (auto value = changes.set.find(name); value != changes.set.end()) {
    const FoundValue now = store.find(name);
    return now && *now == value->second;
  }
  return !store.is_stored(name);
}

std::vector<std::string> apply_change_set(ParameterStore &store, const ChangeSet &changes) {
  std::vector<std::string> changed;
  // names() is sorted, so the result is too. The effective values are
  // compared where they lie, before the store changes, rather than copied
  // out: a value may be large, and most changes touch one name.
  for (const std::string &name : changes.names()) {
    // The found value stays valid until the store changes.
    const FoundValue before = store.find(name);
    if (auto value = changes.set.find(name); value != changes.set.end()) {
      const bool alters = !before || *before != value->second;
      store.set(name, value->second);
      if (alters) changed.push_back(name);
      continue;
    }
    // A reset shows the default again, if there is one.
    if (!store.is_stored(name)) continue;
    auto fallback = store.defaults().find(name);
    const bool alters = fallback == store.defaults().end() || fallback->second != *before;
    store.reset(name);
    if (alters) changed.push_back(name);
  }
  return changed;
}

std::vector<std::string> changed_names(const ParameterMap &before, const ParameterMap &after) {
  std::set<std::string> changed;
  for (const auto &[name, value] : after) {
    auto old = before.find(name);
    if (old == before.end() || old->second != value) changed.insert(name);
  }
  for (const auto &[name, value] : before)
    if (after.count(name) == 0) changed.insert(name);
  return {changed.begin(), changed.end()};
}

}  // namespace kelvane::service
