/*
 * Holds the per-parameter rules and finds the one that applies to a name. add() files a rule by
 * its parsed pattern, exact names in one map and prefixes in another; match() tries the exact map
 * first, then the prefixes from longest to shortest.
 */
#include "access_rules.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "name_rules.h"

namespace kelvane::service {

std::optional<RulePattern> parse_rule_pattern(std::string_view pattern) {
  RulePattern parsed;
  if (!pattern.empty() && pattern.back() == '*') {
    parsed.prefix = true;
    pattern.remove_suffix(1);
    // "*" alone is every parameter.
    if (pattern.empty()) return parsed;
    // A prefix must start some valid name: checked as the name it is
    // followed by one more character.
    if (check_name(std::string(pattern) + "x")) return std::nullopt;
  } else if (check_name(pattern)) {
    return std::nullopt;
  }
  parsed.text = std::string(pattern);
  return parsed;
}

void RuleSet::add(ParameterRule rule) {
  auto pattern = parse_rule_pattern(rule.pattern);
  if (!pattern) return;
  if (!pattern->prefix) {
    // A later rule with the same pattern replaces the earlier one.
    exact_.insert_or_assign(pattern->text, std::move(rule));
    return;
  }
  const gsize length = pattern->text.size();
  prefixes_.insert_or_assign(pattern->text, std::move(rule));
  if (std::find(prefix_lengths_.begin(), prefix_lengths_.end(), length) == prefix_lengths_.end()) {
    prefix_lengths_.push_back(length);
    std::sort(prefix_lengths_.begin(), prefix_lengths_.end(), std::greater<>());
  }
}

const ParameterRule *RuleSet::match(std::string_view name) const {
  if (exact_.empty() && prefixes_.empty()) return nullptr;
  if (auto exact = exact_.find(name); exact != exact_.end()) return &exact->second;
  for (gsize length : prefix_lengths_) {
    if (length > name.size()) continue;
    if (auto found = prefixes_.find(name.substr(0, length)); found != prefixes_.end()) return &found->second;
  }
  return nullptr;
}

}  // namespace kelvane::service
