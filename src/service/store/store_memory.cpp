/*
 * Keeps parameters in two layers: a table of stored values, and a map of defaults that shows
 * through where nothing is stored. Look-ups give the merged view, while set and reset change the
 * stored layer alone. The count and total describe the merged view; loading and new defaults
 * recompute them, single changes adjust them.
 */
#include "store.h"

#include <utility>

namespace kelvane::service {

ParameterStore::ParameterStore(std::string store_path, const std::optional<std::string> &defaults_path)
    : path_(std::move(store_path)) {
  if (defaults_path) defaults_ = read_parameter_file(*defaults_path, false);
  load();
  recount();
}

ParameterStore::ParameterStore(std::string store_path, ParameterMap defaults)
    : path_(std::move(store_path)), defaults_(std::move(defaults)) {
  load();
  recount();
}

void ParameterStore::load() {
  struct stat info {};
  if (load_parameter_file(path_, stored_, &info)) on_disk_ = identity_of(&info);
}

// The version stays as it is, because the stored layer, which snapshots are taken from, has not
// changed.
void ParameterStore::set_defaults(ParameterMap defaults) {
  defaults_ = std::move(defaults);
  generation_++;
  recount();
}

void ParameterStore::recount() {
  count_ = 0;
  total_size_ = 0;
  for_each([this](const StoreText &name, const StoreText &value) {
    count_++;
    total_size_ += name.size() + value.size();
  });
}

// A default counts as present: storing 5 bytes over a 3-byte default adds 2 to the total and
// nothing to the count.
std::pair<gsize, gsize> ParameterStore::footprint_after_set(std::string_view name, gsize value_size) const {
  const FoundValue old = find(name);
  if (!old) return {count_ + 1, total_size_ + name.size() + value_size};
  return {count_, total_size_ - old->size() + value_size};
}

FoundValue ParameterStore::find(std::string_view name) const {
  if (FoundValue stored = stored_.find(name)) return stored;
  if (auto it = defaults_.find(name); it != defaults_.end()) return FoundValue(StoreText(it->second));
  return {};
}

ParameterMap ParameterStore::all() const {
  ParameterMap merged;
  for_each(
      [&](const StoreText &name, const StoreText &value) { merged.emplace_hint(merged.end(), name, value); });
  return merged;
}

void ParameterStore::changed_stored() {
  generation_++;
  version_++;
}

void ParameterStore::set(std::string_view name, std::string_view value) {
  // Worked out before the table changes, since find() would afterwards return the new value as the
  // old one.
  const auto [count, total] = footprint_after_set(name, value.size());
  if (!stored_.set(name, value)) return;
  count_ = count;
  total_size_ = total;
  changed_stored();
}

bool ParameterStore::reset(std::string_view name) {
  const FoundValue old = stored_.find(name);
  if (!old) return false;
  // Copied before the erase, which may replace or drop the block that the found value points into.
  const gsize old_size = old->size();
  stored_.erase(name);
  // The default, if there is one, shows again in its place.
  if (auto it = defaults_.find(name); it != defaults_.end()) {
    total_size_ = total_size_ - old_size + it->second.size();
  } else {
    count_--;
    total_size_ -= name.size() + old_size;
  }
  changed_stored();
  return true;
}

StoreSnapshot ParameterStore::snapshot() const { return {stored_.blocks(), stored_.size(), version_.load()}; }

}  // namespace kelvane::service
