// Who may change and who may read each parameter: the service's writers,
// and the per-parameter rules of the configuration, found by exact name or
// by prefix with the longest match winning.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "authorization.h"

namespace kelvane::service {

// Writers resolved to ids, with the group names that refusals show.
struct Writers {
  WriterPolicy policy;
  std::vector<std::string> group_names;
  // Whether a caller these writers do not allow may still be authorized
  // by polkit.
  bool polkit = true;
};

enum class Readers { kEveryone, kWriters };

struct ParameterRule {
  // As the configuration spells it: "net.*" for the prefix "net.", or an
  // exact name.
  std::string pattern;
  // Nothing: the service's writers, polkit included.
  std::optional<Writers> writers;
  Readers readers = Readers::kEveryone;
  // Nobody changes a locked parameter over the bus, root included.
  bool locked = false;
};

// Parses a rule's pattern: the prefix ("*" alone matches every name) and
// whether it is one. Nothing when it can match no valid parameter name.
struct RulePattern {
  std::string text;
  bool prefix = false;
};
std::optional<RulePattern> parse_rule_pattern(std::string_view pattern);

// The rules, looked up without allocating so that a read of a public
// parameter pays a handful of hash lookups at most.
class RuleSet {
 public:
  // Adds @rule; a later rule with the same pattern replaces an earlier one.
  // @rule.pattern must parse.
  void add(ParameterRule rule);
  // The rule for @name: its exact rule, else the rule of its longest
  // matching prefix, else nothing.
  const ParameterRule *match(std::string_view name) const;
  gsize size() const { return exact_.size() + prefixes_.size(); }
  // Calls @visit(rule) for every rule, in no particular order.
  template <typename Visit>
  void for_each(Visit &&visit) const {
    for (const auto &entry : exact_) visit(entry.second);
    for (const auto &entry : prefixes_) visit(entry.second);
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  using Table = std::unordered_map<std::string, ParameterRule, Hash, std::equal_to<>>;
  Table exact_;
  Table prefixes_;
  // The lengths of the prefixes, longest first, each once.
  std::vector<gsize> prefix_lengths_;
};

// Everything the authorizer decides from: shared by the checks in flight,
// so that a reload never changes a decision half-way.
struct AccessPolicy {
  Writers writers;
  RuleSet rules;
};

using AccessPolicyPtr = std::shared_ptr<const AccessPolicy>;

}  // namespace kelvane::service
