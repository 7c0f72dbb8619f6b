// kelvaned: the parameter service. Owns com.zolt.PolicyKitKelvane on the
// system bus (or another bus for development) and serves the parameters of
// its store until SIGTERM, SIGINT or the loss of its name.
#include <glib-unix.h>
#include <signal.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <string>

#include "authorization.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "options.h"
#include "parameter_service.h"
#include "parameter_store.h"
#include "program.h"

#ifndef KELVANED_VERSION
#error "KELVANED_VERSION must be defined by the build"
#endif
#ifndef KELVANED_DEFAULT_STORE
#error "KELVANED_DEFAULT_STORE must be defined by the build"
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

struct Daemon {
  GMainLoop *loop = nullptr;
  bool acquired = false;
  int exit_code = 0;
};

void on_name_acquired(GDBusConnection *, const gchar *name, gpointer data) {
  auto *daemon = static_cast<Daemon *>(data);
  daemon->acquired = true;
  g_message("Acquired the name %s", name);
}

void on_name_lost(GDBusConnection *, const gchar *name, gpointer data) {
  auto *daemon = static_cast<Daemon *>(data);
  if (!daemon->acquired) {
    g_printerr(
        "kelvaned: could not own the name %s: another instance is running, or the bus policy does not allow "
        "this user to own the name\n",
        name);
    daemon->exit_code = kExitFailure;
  } else {
    g_warning("Lost the name %s", name);
  }
  g_main_loop_quit(daemon->loop);
}

gboolean on_stop_signal(gpointer data) {
  auto *daemon = static_cast<Daemon *>(data);
  g_message("Stopping on a signal");
  g_main_loop_quit(daemon->loop);
  return G_SOURCE_CONTINUE;
}

int run(char **argv) {
  const Options options = parse_options(argv, KELVANED_DEFAULT_STORE);
  if (options.show_version) {
    std::printf("kelvaned %s\n", KELVANED_VERSION);
    return kExitSuccess;
  }

  WriterPolicy writers;
  if (!options.writer_group.empty()) {
    auto gid = lookup_group(options.writer_group);
    if (!gid) throw std::runtime_error("there is no group named “" + options.writer_group + "”");
    writers = WriterPolicy(*gid);
  }

  g_message("Starting kelvaned %s with the store “%s”", KELVANED_VERSION, options.store.c_str());
  ParameterStore store(options.store, options.defaults);
  if (options.defaults)
    g_message("Loaded %zu parameters from “%s” over %zu defaults from “%s”", store.store_count(),
              options.store.c_str(), store.defaults_count(), options.defaults->c_str());
  else
    g_message("Loaded %zu parameters from “%s”", store.store_count(), options.store.c_str());

  if (guint removed = store.remove_stale_temporaries())
    g_message("Removed %u temporary files left by an interrupted synchronisation", removed);

  auto connection = connect(options.bus);
  ServiceSettings settings{writers, options.writer_group, options.max_value_size};
  ParameterService service(store, settings);
  // Export first: the name is a promise that the object answers.
  service.export_on(connection.get());

  auto loop = adopt_ref(g_main_loop_new(nullptr, FALSE));
  Daemon daemon{loop.get()};
  guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, &daemon);
  guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, &daemon);
  guint owner = g_bus_own_name_on_connection(connection.get(), kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_name_acquired, on_name_lost, &daemon, nullptr);
  g_main_loop_run(loop.get());

  g_bus_unown_name(owner);
  g_source_remove(sigterm);
  g_source_remove(sigint);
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
      g_printerr("kelvaned: could not write the unsynchronised changes: %s\n", error.what());
      exit_code = kExitFailure;
    }
  }
  g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
  return exit_code;
}

}  // namespace
}  // namespace kelvane::service

int main(int /*argc*/, char **argv) {
  // Messages are converted to the locale's character set.
  std::setlocale(LC_ALL, "");
  try {
    return kelvane::service::run(argv);
  } catch (const kelvane::UsageError &error) {
    g_printerr("kelvaned: %s\nTry “kelvaned --help”.\n", error.what());
    return kelvane::kExitUsage;
  } catch (const std::exception &error) {
    g_printerr("kelvaned: %s\n", error.what());
    return kelvane::kExitFailure;
  }
}
