// kelvaned: the parameter service. Owns com.zolt.PolicyKitKelvane on the
// system bus (or another bus for development) and serves the parameters of
// its store until SIGTERM, SIGINT or the loss of its name; SIGHUP reloads
// its configuration and defaults.
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "config.h"
#include "store_defaults.h"
#include "glib_ptr.h"
#include "kelvane_interface.h"
#include "kelvane_names.h"
#include "log_sink.h"
#include "memory_release.h"
#include "options.h"
#include "pid_file.h"
#include "program.h"
#include "reload.h"
#include "settings.h"
#include "snapshot_publisher.h"
#include "store.h"
#include "store_directory.h"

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
  PidFile *pid_file = nullptr;
  bool acquired = false;
  // Set once a signal asked for the stop: a name lost after that is part
  // of the stop, not a failure.
  bool stopping = false;
  int exit_code = 0;
};

gboolean on_reload_signal(gpointer data) {
  auto *daemon = static_cast<Daemon *>(data);
  // Past the main loop the service is writing its last changes.
  if (!g_main_loop_is_running(daemon->loop)) return G_SOURCE_CONTINUE;
  check_log_file_now();
  g_message("Reloading on SIGHUP");
  try {
    reload(*daemon->options, daemon->running, *daemon->store, *daemon->service);
  } catch (const std::exception &error) {
    g_warning("Kept the running configuration: %s", error.what());
  }
  return G_SOURCE_CONTINUE;
}

void on_name_acquired(GDBusConnection *, const gchar *name, gpointer data) {
  auto *daemon = static_cast<Daemon *>(data);
  daemon->acquired = true;
  g_message("Acquired the name %s", name);
  // Only the instance that serves the name: a second one must not take
  // the file from the first.
  daemon->pid_file->write();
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
  if (options.log_file) configure_log({std::nullopt, *options.log_file});
  const Config config = effective_config(options);
  configure_log(config.log);
  if (options.retire_snapshot) {
    if (!config.snapshot_path.empty() && retire_snapshot(config.snapshot_path))
      g_message("Withdrew the snapshot “%s”", config.snapshot_path.c_str());
    return kExitSuccess;
  }

  g_message("Starting kelvaned %s with the store “%s”", KELVANED_VERSION, config.store.c_str());
  // Every file named is read before anything is made: a service that
  // stops on a missing defaults file leaves no directory behind.
  Defaults defaults = load_defaults(config.defaults_directories, options.defaults);
  if (prepare_store_directory(config.store)) {
    GUniquePtr<char> directory(g_path_get_dirname(config.store.c_str()));
    g_message("Created the store's directory “%s”", directory.get());
  }
  // Before the store is read or the name is asked for: a second service on
  // the same store would overwrite the first one's acknowledged writes.
  const StoreLock lock(config.store);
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
  // Removed on the way out, after the last write: whoever waits for the
  // process through it (the package's scripts) then finds the store
  // complete.
  PidFile pid_file(pid_file_path(options));
  Daemon daemon{loop.get(), &options, config, &store, &service, &pid_file};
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
  // The writer logs a failed write; the exit status tells the supervisor.
  if (daemon.acquired && !service.sync_if_changed()) exit_code = kExitFailure;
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
  // is. The real path keeps the process's name (pgrep, ps -C, top show the
  // file's name); /proc/self/exe, for a binary replaced or deleted since,
  // would name it "exe", so that start names itself again.
  if (std::getenv("G_SLICE") == nullptr && setenv("G_SLICE", "always-malloc", 1) == 0) {
    kelvane::GUniquePtr<char> real(g_file_read_link("/proc/self/exe", nullptr));
    if (real) execv(real.get(), argv);
    execv("/proc/self/exe", argv);
  }
  prctl(PR_SET_NAME, "kelvaned", 0, 0, 0);
  // Messages are converted to the locale's character set.
  std::setlocale(LC_ALL, "");
  // A file-size limit must fail the write that passes it, which the writer
  // reports and retries with the changes kept, instead of killing the
  // service with everything not yet written.
  signal(SIGXFSZ, SIG_IGN);
  kelvane::service::map_large_allocations();
  kelvane::service::install_log_writer(kelvane::service::builtin_config().log.file);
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
