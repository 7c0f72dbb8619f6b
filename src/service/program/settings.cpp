/*
 * Works out the configuration in force and resolves it into what the service uses.
 * effective_config() layers the built-in values, the file and the command line; settings_for()
 * then turns user and group names into numeric ids, for the general writers and for each rule.
 * Both kinds of list go through FoundWriters, which keeps only names that exist, while its callers
 * warn about the others and carry on.
 */
#include "settings.h"

#include <sys/types.h>

#include <utility>
#include <vector>

#include "caller_credentials.h"
#include "store_limits.h"

namespace kelvane::service {
namespace {

// The writers of one list that exist, looked up once each.
struct FoundWriters {
  // groups and group_names grow together, so the same index means the same group in both; users
  // are kept by id alone.
  std::vector<gid_t> groups;
  std::vector<std::string> group_names;
  std::vector<uid_t> users;

  // Adds the group @name; false when there is no such group.
  bool add_group(const std::string &name) {
    // The test is for an empty result, not for the number zero, so the group with id 0 is found
    // like another.
    const auto gid = lookup_group(name);
    if (!gid) return false;
    groups.push_back(*gid);
    group_names.push_back(name);
    return true;
  }
  // Adds the user @name; false when there is no such user.
  bool add_user(const std::string &name) {
    const auto uid = lookup_user(name);
    if (!uid) return false;
    users.push_back(*uid);
    return true;
  }
  WriterPolicy policy() const { return WriterPolicy(groups, users); }
};

// A rule's writers that do not exist grant nothing, as in [writers].
ParameterRule resolve_rule(const RuleConfig &config) {
  ParameterRule rule;
  rule.pattern = config.pattern;
  rule.locked = config.locked;
  rule.readers = config.readers_are_writers ? Readers::kWriters : Readers::kEveryone;
  // No list at all leaves rule.writers untouched. A list that is there sets it below, even if none
  // of its names exist, so a misspelt name does not turn into "no list given".
  if (!config.writers) return rule;
  Writers writers;
  // Polkit is off for a rule with its own list unless an entry of that list asks for it.
  writers.polkit = false;
  FoundWriters found;
  for (const auto &text : *config.writers) {
    const auto entry = parse_writer_entry(text);
    if (!entry) continue;  // refused when the file was read
    switch (entry->kind) {
      case WriterEntry::Kind::kPolkit:
        writers.polkit = true;
        break;
      case WriterEntry::Kind::kGroup:
        if (!found.add_group(entry->name))
          g_warning("%s: there is no group named “%s”; it gives nobody the right to change “%s”",
                    config.origin.c_str(), entry->name.c_str(), config.pattern.c_str());
        break;
      case WriterEntry::Kind::kUser:
        if (!found.add_user(entry->name))
          g_warning("%s: there is no user named “%s”; nobody gains the right to change “%s”",
                    config.origin.c_str(), entry->name.c_str(), config.pattern.c_str());
        break;
    }
  }
  writers.group_names = found.group_names;
  writers.policy = found.policy();
  rule.writers = std::move(writers);
  return rule;
}

}  // namespace

std::string config_path(const Options &options) { return options.config.value_or(default_config_path()); }

Config effective_config(const Options &options) {
  // The second argument is true only without --config, which lets the default file be missing. The
  // command line is applied on each call, so after a reload it still wins over an edited file.
  return apply_options(load_config(config_path(options), !options.config, builtin_config()), options);
}

ServiceSettings settings_for(const Config &config) {
  ServiceSettings settings;
  FoundWriters found;
  for (const auto &name : config.writer_groups) {
    if (!found.add_group(name))
      g_warning("There is no group named “%s”; it gives nobody the right to change parameters", name.c_str());
  }
  for (const auto &name : config.writer_users) {
    if (!found.add_user(name))
      g_warning("There is no user named “%s”; nobody gains the right to change parameters", name.c_str());
  }
  settings.writer_group_names = found.group_names;
  settings.writers = found.policy();
  settings.polkit = config.writers_polkit;
  for (const auto &rule : config.rules) settings.rules.add(resolve_rule(rule));
  settings.max_value_size = config.max_value_size;
  settings.max_parameters = config.max_parameters;
  settings.max_total_size = config.max_total_size;
  settings.max_names_per_request = config.max_names_per_request;
  settings.write_delay = config.write_delay;
  return settings;
}

void warn_over_limits(const ParameterStore &store, const Config &config) {
  // The values are matched by position, so they must follow the order in which StoreLimits
  // declares its fields.
  const StoreLimits limits{config.max_parameters, config.max_total_size, config.max_value_size};
  for (const auto &warning : limit_warnings(store, limits)) g_warning("%s", warning.c_str());
}

}  // namespace kelvane::service
