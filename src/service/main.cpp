// kelvaned: the parameter service. Owns com.zolt.PolicyKitKelvane on the
// system bus (or another bus for development) and serves the parameters of
// its store until SIGTERM, SIGINT or the loss of its name; SIGHUP reloads
// its configuration and defaults.
#include <glib-unix.h>
#include <signal.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include "authorization.h"
#include "config.h"
#include "defaults_layers.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "log_sink.h"
#include "memory_release.h"
#include "options.h"
#include "parameter_service.h"
#include "parameter_store.h"
#include "program.h"
#include "snapshot_publisher.h"
#include "store_directory.h"
#include "store_limits.h"

#ifndef KELVANED_VERSION
#error "KELVANED_VERSION must be defined by the build"
#endif

namespace kelvane::service {
namespace {

GRef<GDBusConnection> connect(const BusTarget &bus) {
  GUniqueOutPtr<GError> error;
  auto connection = connect_to_bus(bus, nullptr, error.out());
  if (!connection)
    throw std::runtime_error(std::string("cannot connect to the bus: ") + error_message(error));
  // A lost bus must end in the orderly stop below, which writes the store.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

std::string config_path(const Options &options) { return options.config.value_or(default_config_path()); }

// The file (when there is one) over the built-in defaults, the command line
// over both. An explicit --config must exist: a typo there must not go
// unnoticed. Throws ConfigError.
Config effective_config(const Options &options) {
  return apply_options(load_config(config_path(options), !options.config, builtin_config()), options);
}

// A rule's writers that do not exist grant nothing, as in [writers].
ParameterRule resolve_rule(const RuleConfig &config) {
  ParameterRule rule;
  rule.pattern = config.pattern;
  rule.locked = config.locked;
  rule.readers = config.readers_are_writers ? Readers::kWriters : Readers::kEveryone;
  if (!config.writers) return rule;
  Writers writers;
  writers.polkit = false;
  std::vector<gid_t> groups;
  std::vector<uid_t> users;
  for (const auto &entry : *config.writers) {
    if (entry == "polkit") {
      writers.polkit = true;
    } else if (entry.rfind("group:", 0) == 0) {
      const std::string name = entry.substr(6);
      if (auto gid = lookup_group(name)) {
        groups.push_back(*gid);
        writers.group_names.push_back(name);
      } else {
        g_warning("%s: there is no group named “%s”; it gives nobody the right to change “%s”",
                  config.origin.c_str(), name.c_str(), config.pattern.c_str());
      }
    } else {
      const std::string name = entry.substr(5);
      if (auto uid = lookup_user(name))
        users.push_back(*uid);
      else
        g_warning("%s: there is no user named “%s”; nobody gains the right to change “%s”",
                  config.origin.c_str(), name.c_str(), config.pattern.c_str());
    }
  }
  writers.policy = WriterPolicy(std::move(groups), std::move(users));
  rule.writers = std::move(writers);
  return rule;
}

// Writers that do not exist grant nothing; they are no reason to stop, or
// a supervisor would restart the service over and over.
ServiceSettings settings_for(const Config &config) {
  ServiceSettings settings;
  std::vector<gid_t> groups;
  std::vector<uid_t> users;
  for (const auto &name : config.writer_groups) {
    if (auto gid = lookup_group(name)) {
      groups.push_back(*gid);
      settings.writer_group_names.push_back(name);
    } else {
      g_warning("There is no group named “%s”; it gives nobody the right to change parameters", name.c_str());
    }
  }
  for (const auto &name : config.writer_users) {
    if (auto uid = lookup_user(name))
      users.push_back(*uid);
    else
      g_warning("There is no user named “%s”; nobody gains the right to change parameters", name.c_str());
  }
  settings.writers = WriterPolicy(std::move(groups), std::move(users));
  settings.polkit = config.writers_polkit;
  for (const auto &rule : config.rules) settings.rules.add(resolve_rule(rule));
  settings.max_value_size = config.max_value_size;
  settings.max_parameters = config.max_parameters;
  settings.max_total_size = config.max_total_size;
  settings.max_names_per_request = config.max_names_per_request;
  settings.write_delay = config.write_delay;
  return settings;
}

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

// What a reload changed, in words for the log.
std::string describe_changes(const Config &before, const Config &after, const ParameterMap &old_defaults,
                             const ParameterMap &new_defaults) {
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
  if (before.rules != after.rules)
    changes.push_back("parameter rules " + std::to_string(before.rules.size()) + " → " +
                      std::to_string(after.rules.size()));
  if (before.max_value_size != after.max_value_size)
    changes.push_back("maximum value size " + std::to_string(before.max_value_size) + " → " +
                      std::to_string(after.max_value_size) + " bytes");
  if (before.max_parameters != after.max_parameters)
    changes.push_back("maximum number of parameters " + std::to_string(before.max_parameters) + " → " +
                      std::to_string(after.max_parameters));
  if (before.max_total_size != after.max_total_size)
    changes.push_back("maximum total size " + std::to_string(before.max_total_size) + " → " +
                      std::to_string(after.max_total_size) + " bytes");
  if (before.max_names_per_request != after.max_names_per_request)
    changes.push_back("maximum names per request " + std::to_string(before.max_names_per_request) + " → " +
                      std::to_string(after.max_names_per_request));
  if (before.defaults_directories != after.defaults_directories)
    changes.push_back("defaults directories " + joined(before.defaults_directories) + " → " +
                      joined(after.defaults_directories));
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

// Existing data is never refused: what is over a limit loads, and the
// administrator learns of it.
void warn_over_limits(const ParameterStore &store, const Config &config) {
  const StoreLimits limits{config.max_parameters, config.max_total_size, config.max_value_size};
  for (const auto &warning : limit_warnings(store, limits)) g_warning("%s", warning.c_str());
}

// A snapshot that cannot be made is no reason to stop: readers then ask the
// service.
std::unique_ptr<SnapshotPublisher> start_snapshot(const Config &config, const ParameterStore &store,
                                                  ParameterService &service) {
  if (config.snapshot_path.empty()) return nullptr;
  try {
    auto snapshot = std::make_unique<SnapshotPublisher>(
        SnapshotSettings{config.snapshot_path, config.snapshot_patterns}, store, service.authorizer());
    g_message("Publishing the public parameters at “%s”", config.snapshot_path.c_str());
    return snapshot;
  } catch (const std::exception &error) {
    g_warning("No snapshot at “%s”; readers ask the service: %s", config.snapshot_path.c_str(), error.what());
    return nullptr;
  }
}

struct Daemon {
  GMainLoop *loop = nullptr;
  const Options *options = nullptr;
  Config running;
  ParameterStore *store = nullptr;
  ParameterService *service = nullptr;
  bool acquired = false;
  // Set once a signal asked for the stop: a name lost after that is part
  // of the stop, not a failure.
  bool stopping = false;
  int exit_code = 0;
};

// Re-reads the configuration and the defaults. Anything that fails to load
// leaves the running configuration as it is. Throws ConfigError or
// StoreError before changing anything.
void reload(Daemon &daemon) {
  const std::string path = config_path(*daemon.options);
  Config next = effective_config(*daemon.options);
  Defaults defaults = load_defaults(next.defaults_directories, daemon.options->defaults);
  if (next.snapshot_path != daemon.running.snapshot_path ||
      next.snapshot_patterns != daemon.running.snapshot_patterns) {
    g_warning("The snapshot stays as it is until kelvaned is restarted");
    next.snapshot_path = daemon.running.snapshot_path;
    next.snapshot_patterns = daemon.running.snapshot_patterns;
  }
  if (next.store != daemon.running.store) {
    g_warning("The store stays “%s” until kelvaned is restarted (the configuration now names “%s”)",
              daemon.running.store.c_str(), next.store.c_str());
    next.store = daemon.running.store;
  }
  // What was accepted under the old settings reaches the disk first.
  try {
    daemon.service->sync_if_changed();
  } catch (const StoreError &) {
    // Logged by the writer, which retries; the reload goes on.
  }
  const std::string changes =
      describe_changes(daemon.running, next, daemon.store->defaults(), defaults.values);
  daemon.service->reconfigure(settings_for(next));
  daemon.service->set_defaults(std::move(defaults.values));
  warn_over_limits(*daemon.store, next);
  daemon.running = std::move(next);
  g_message("Reloaded the configuration from “%s” and %zu defaults files: %s", path.c_str(),
            defaults.files.size(), changes.c_str());
}

gboolean on_reload_signal(gpointer data) {
  auto *daemon = static_cast<Daemon *>(data);
  // Past the main loop the service is writing its last changes.
  if (!g_main_loop_is_running(daemon->loop)) return G_SOURCE_CONTINUE;
  g_message("Reloading on SIGHUP");
  try {
    reload(*daemon);
  } catch (const std::exception &error) {
    g_warning("Kept the running configuration: %s", error.what());
  }
  return G_SOURCE_CONTINUE;
}

void on_name_acquired(GDBusConnection *, const gchar *name, gpointer data) {
  auto *daemon = static_cast<Daemon *>(data);
  daemon->acquired = true;
  g_message("Acquired the name %s", name);
}

void on_name_lost(GDBusConnection *, const gchar *name, gpointer data) {
  auto *daemon = static_cast<Daemon *>(data);
  if (!daemon->acquired) {
    report_failure(
        std::string("could not own the name ") + name +
        ": another instance is running, or the bus policy does not allow this user to own the name");
    daemon->exit_code = kExitFailure;
  } else {
    g_warning("Lost the name %s", name);
    // Unasked, this is a failure, so that a supervisor restarts the
    // service (systemd's Restart=on-failure ignores a clean exit).
    if (!daemon->stopping) daemon->exit_code = kExitFailure;
  }
  g_main_loop_quit(daemon->loop);
}

gboolean on_stop_signal(gpointer data) {
  auto *daemon = static_cast<Daemon *>(data);
  g_message("Stopping on a signal");
  daemon->stopping = true;
  g_main_loop_quit(daemon->loop);
  return G_SOURCE_CONTINUE;
}

int run(char **argv) {
  const Options options = parse_options(argv);
  if (options.show_version) {
    std::printf("kelvaned %s\n", KELVANED_VERSION);
    return kExitSuccess;
  }
  const Config config = effective_config(options);
  if (options.retire_snapshot) {
    if (!config.snapshot_path.empty() && retire_snapshot(config.snapshot_path))
      g_message("Withdrew the snapshot “%s”", config.snapshot_path.c_str());
    return kExitSuccess;
  }

  g_message("Starting kelvaned %s with the store “%s”", KELVANED_VERSION, config.store.c_str());
  if (prepare_store_directory(config.store)) {
    GUniquePtr<char> directory(g_path_get_dirname(config.store.c_str()));
    g_message("Created the store's directory “%s”", directory.get());
  }
  // Before anything is read or the name is asked for: a second service on
  // the same store would overwrite the first one's acknowledged writes.
  const StoreLock lock(config.store);
  Defaults defaults = load_defaults(config.defaults_directories, options.defaults);
  const gsize defaults_files = defaults.files.size();
  ParameterStore store(config.store, std::move(defaults.values));
  if (defaults_files > 0)
    g_message("Loaded %zu parameters from “%s” over %zu defaults from %zu files", store.store_count(),
              config.store.c_str(), store.defaults_count(), defaults_files);
  else
    g_message("Loaded %zu parameters from “%s”", store.store_count(), config.store.c_str());

  warn_over_limits(store, config);

  if (guint removed = lock.remove_stale_temporaries())
    g_message("Removed %u temporary files left by an interrupted synchronisation", removed);

  auto connection = connect(options.bus);
  ParameterService service(store, settings_for(config));
  // In place before the name is owned: the first reply may already be read
  // back from it.
  std::unique_ptr<SnapshotPublisher> snapshot = start_snapshot(config, store, service);
  service.attach_snapshot(snapshot.get());
  // Export first: the name is a promise that the object answers.
  service.export_on(connection.get());

  auto loop = adopt_ref(g_main_loop_new(nullptr, FALSE));
  Daemon daemon{loop.get(), &options, config, &store, &service};
  guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, &daemon);
  guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, &daemon);
  guint sighup = g_unix_signal_add(SIGHUP, on_reload_signal, &daemon);
  guint owner = g_bus_own_name_on_connection(connection.get(), kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_name_acquired, on_name_lost, &daemon, nullptr);
  g_main_loop_run(loop.get());

  g_bus_unown_name(owner);
  service.unexport();
  // Let refused and cancelled calls send their replies.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
  }

  int exit_code = daemon.exit_code;
  // A second instance that never owned the name must not overwrite the
  // first one's store.
  if (daemon.acquired) {
    try {
      service.sync_if_changed();
    } catch (const StoreError &error) {
      report_failure(std::string("could not write the unsynchronised changes: ") + error.what());
      exit_code = kExitFailure;
    }
  }
  g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
  // Readers ask the service from now on: the bus activates the next one.
  service.attach_snapshot(nullptr);
  if (snapshot) snapshot->stop();
  // Only now: a signal source removed puts the signal's default action
  // back, and a SIGTERM then (systemd's stop after the bus went first)
  // would end the service before its last write.
  g_source_remove(sigterm);
  g_source_remove(sigint);
  g_source_remove(sighup);
  return exit_code;
}

}  // namespace
}  // namespace kelvane::service

int main(int /*argc*/, char **argv) {
  // GLib 2.74's slice allocator keeps every block it ever handed out (a
  // large reply's ten thousand variants among them) for good; plain malloc
  // gives them back. GLib reads the setting before main runs, so the
  // service starts itself again with it; one that fails to goes on as it
  // is.
  if (std::getenv("G_SLICE") == nullptr && setenv("G_SLICE", "always-malloc", 1) == 0)
    execv("/proc/self/exe", argv);
  // Messages are converted to the locale's character set.
  std::setlocale(LC_ALL, "");
  // A file-size limit must fail the write that passes it, which the writer
  // reports and retries with the changes kept, instead of killing the
  // service with everything not yet written.
  signal(SIGXFSZ, SIG_IGN);
  kelvane::service::map_large_allocations();
  kelvane::service::install_log_writer();
  try {
    return kelvane::service::run(argv);
  } catch (const kelvane::UsageError &error) {
    kelvane::service::report_failure(std::string(error.what()) + "\nTry “kelvaned --help”.");
    return kelvane::kExitUsage;
  } catch (const std::exception &error) {
    kelvane::service::report_failure(error.what());
    return kelvane::kExitFailure;
  }
}
