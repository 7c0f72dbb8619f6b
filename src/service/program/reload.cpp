/*
 * Applies a changed configuration and changed defaults to a running service and tells the log what
 * differs. reload() loads everything into local values first, so a load that throws leaves the
 * running state untouched. It then puts back the settings that need a restart, has the service
 * write what is pending, and has describe_changes() compare old with new while both still exist.
 * Only after that do the new settings, log and defaults take effect, and the running configuration
 * is replaced last.
 */
#include "reload.h"

#include <set>
#include <utility>
#include <vector>

#include "store_defaults.h"
#include "log_sink.h"
#include "name_rules.h"
#include "settings.h"

namespace kelvane::service {
namespace {

std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const auto &item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text.empty() ? "none" : text;
}

// Names only, never values; a long list is cut.
std::string names_of(const std::set<std::string> &names) {
  // Exactly ten names are listed in full, because the loop ends before the cut is tested again.
  // With twelve, the eleventh pass returns the first ten followed by " and 2 more".
  constexpr gsize kShown = 10;
  std::string text;
  gsize shown = 0;
  for (const auto &name : names) {
    if (shown == kShown) return text + " and " + std::to_string(names.size() - kShown) + " more";
    if (shown++ > 0) text += ", ";
    text += display_name(name);
  }
  return text;
}

}  // namespace

std::string describe_changes(const Config &before, const Config &after, const ParameterMap &old_defaults,
                             const ParameterMap &new_defaults) {
  // One clause is collected for each difference and they are joined with "; " at the end. The
  // store and snapshot settings are not compared here; reload() warns about those itself.
  std::vector<std::string> changes;
  if (before.write_delay != after.write_delay)
    changes.push_back("write delay " + describe_write_delay(before.write_delay) + " → " +
                      describe_write_delay(after.write_delay));
  if (before.writer_groups != after.writer_groups)
    changes.push_back("writer groups " + joined(before.writer_groups) + " → " + joined(after.writer_groups));
  if (before.writer_users != after.writer_users)
    changes.push_back("writer users " + joined(before.writer_users) + " → " + joined(after.writer_users));
  if (before.writers_polkit != after.writers_polkit)
    changes.push_back(std::string("polkit for other writers ") + (after.writers_polkit ? "on" : "off"));
  // The rules are compared whole but told by their number, so editing one of three rules reads
  // "parameter rules 3 → 3".
  if (before.rules != after.rules)
    changes.push_back("parameter rules " + std::to_string(before.rules.size()) + " → " +
                      std::to_string(after.rules.size()));
  // A limit that changed, "NAME BEFORE → AFTER[ UNIT]".
  auto limit = [&](const char *what, gsize from, gsize to, const char *unit) {
    // Going from 65536 to 131072 gives "maximum value size 65536 → 131072 bytes"; the unit brings
    // its own leading space, and is empty for plain counts.
    if (from != to)
      changes.push_back(std::string(what) + " " + std::to_string(from) + " → " + std::to_string(to) + unit);
  };
  limit("maximum value size", before.max_value_size, after.max_value_size, " bytes");
  limit("maximum number of parameters", before.max_parameters, after.max_parameters, "");
  limit("maximum total size", before.max_total_size, after.max_total_size, " bytes");
  limit("maximum names per request", before.max_names_per_request, after.max_names_per_request, "");
  if (before.log != after.log)
    changes.push_back("log " + describe_log_target(before.log.target) + " (" + before.log.file + ") → " +
                      describe_log_target(after.log.target) + " (" + after.log.file + ")");
  if (before.defaults_directories != after.defaults_directories)
    changes.push_back("defaults directories " + joined(before.defaults_directories) + " → " +
                      joined(after.defaults_directories));
  // With old defaults a=1, b=2 and new ones b=3, c=4, c is added, b changed and a removed. The
  // sets also put the names in sorted order for the log.
  std::set<std::string> added, removed, changed;
  for (const auto &[name, value] : new_defaults) {
    auto old = old_defaults.find(name);
    if (old == old_defaults.end())
      added.insert(name);
    else if (old->second != value)
      changed.insert(name);
  }
  for (const auto &[name, value] : old_defaults)
    if (new_defaults.count(name) == 0) removed.insert(name);
  if (!added.empty())
    changes.push_back(std::to_string(added.size()) + " defaults added (" + names_of(added) + ")");
  if (!changed.empty())
    changes.push_back(std::to_string(changed.size()) + " defaults changed (" + names_of(changed) + ")");
  if (!removed.empty())
    changes.push_back(std::to_string(removed.size()) + " defaults removed (" + names_of(removed) + ")");
  if (changes.empty()) return "nothing changed";
  std::string text;
  for (const auto &change : changes) {
    if (!text.empty()) text += "; ";
    text += change;
  }
  return text;
}

void reload(const Options &options, Config &running, ParameterStore &store, ParameterService &service) {
  const std::string path = config_path(options);
  // Both loads may throw, so they fill locals and nothing that is in use has been touched yet.
  Config next = effective_config(options);
  Defaults defaults = load_defaults(next.defaults_directories, options.defaults);
  // Putting the running values back into next keeps the description, the settings and the stored
  // configuration in line with what is really in use. As running keeps the old values, the warning
  // returns on each reload until the restart.
  if (next.snapshot_path != running.snapshot_path || next.snapshot_patterns != running.snapshot_patterns) {
    g_warning("The snapshot stays as it is until kelvaned is restarted");
    next.snapshot_path = running.snapshot_path;
    next.snapshot_patterns = running.snapshot_patterns;
  }
  if (next.store != running.store) {
    g_warning("The store stays “%s” until kelvaned is restarted (the configuration now names “%s”)",
              running.store.c_str(), next.store.c_str());
    next.store = running.store;
  }
  // What was accepted under the old settings reaches the disk first; a
  // failure is the writer's to log and retry, and the reload goes on.
  service.sync_if_changed();
  // Must come before set_defaults(), while the store still holds the old defaults and
  // defaults.values has not been moved away.
  const std::string changes = describe_changes(running, next, store.defaults(), defaults.values);
  // settings_for() looks the users and groups up again, so an account created since the last load
  // counts from this reload on.
  service.reconfigure(settings_for(next));
  configure_log(next.log);
  service.set_defaults(std::move(defaults.values));
  // Runs after the new defaults were handed over, so that they are weighed against the new limits
  // as well.
  warn_over_limits(store, next);
  // Moved last because the steps above still read next. The message below uses only path, changes
  // and defaults.files, none of which was moved.
  running = std::move(next);
  g_message("Reloaded the configuration from “%s” and %zu defaults files: %s", path.c_str(),
            defaults.files.size(), changes.c_str());
}

}  // namespace kelvane::service
