// One atomic change of the parameters: values to store and stored values to
// drop. A SetParameter is a change set of one; Apply and reloads of the
// defaults go through the same checks and report changes the same way.
#pragma once

#include <glib.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store.h"

namespace kelvane::service {

struct ChangeSet {
  ParameterMap set;
  std::set<std::string> reset;

  // Every name the change set touches, sorted, each once.
  std::vector<std::string> names() const;
  bool empty() const { return set.empty() && reset.empty(); }
};

// Why @changes cannot be applied (a name broken by the name rules, a value
// over @max_value_size or one check_value() refuses, a name both set and reset), naming the first
// offending parameter in name order; nothing when every part is acceptable.
std::optional<std::string> check_change_set(const ChangeSet &changes, gsize max_value_size);

// Whether @changes leaves the effective value of @name (one of its names)
// as it is in @store: set to the value it shows, or reset while nothing is
// stored.
bool leaves_as_is(const ParameterStore &store, const ChangeSet &changes, const std::string &name);

// Applies @changes to @store, which must have passed check_change_set().
// Returns the names whose effective value (stored, else default) changed,
// sorted: setting a parameter to the value it already has changes nothing.
std::vector<std::string> apply_change_set(ParameterStore &store, const ChangeSet &changes);

// The names whose effective value differs between @before and @after (two
// snapshots of ParameterStore::all()), sorted.
std::vector<std::string> changed_names(const ParameterMap &before, const ParameterMap &after);

}  // namespace kelvane::service
