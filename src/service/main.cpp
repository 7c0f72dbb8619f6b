// kelvaned: the parameter service. Owns com.zolt.PolicyKitKelvane on the
// system bus (or another bus for development) and serves the parameters of
// its store until SIGTERM, SIGINT or the loss of its name.
#include <glib-unix.h>
#include <signal.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "authorization.h"
#include "glib_ptr.h"
#include "name_rules.h"
#include "parameter_service.h"
#include "parameter_store.h"

#ifndef KELVANED_VERSION
#error "KELVANED_VERSION must be defined by the build"
#endif
#ifndef KELVANED_DEFAULT_STORE
#error "KELVANED_DEFAULT_STORE must be defined by the build"
#endif

namespace kelvane::service {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// A larger value could never travel in a message on the system bus.
constexpr guint64 kLargestMaxValueSize = 33554432;

struct Options {
  bool system = false;
  bool session = false;
  std::string address;
  std::string store = KELVANED_DEFAULT_STORE;
  std::optional<std::string> defaults;
  std::string writer_group;
  gsize max_value_size = kDefaultMaxValueSize;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StrvFree {
  void operator()(gchar **strv) const noexcept { g_strfreev(strv); }
};

struct GOptionContextFree {
  void operator()(GOptionContext *context) const noexcept { g_option_context_free(context); }
};

// Returns nothing when the program should exit 0 at once (--version).
std::optional<Options> parse_options(char **argv) {
  gboolean system = FALSE;
  gboolean session = FALSE;
  gboolean version = FALSE;
  gchar *address = nullptr;
  gchar *store = nullptr;
  gchar *defaults = nullptr;
  gchar *writer_group = nullptr;
  gchar *max_value_size = nullptr;
  const GOptionEntry entries[] = {
      {"system", 0, 0, G_OPTION_ARG_NONE, &system, "Serve on the system bus (the default)", nullptr},
      {"session", 0, 0, G_OPTION_ARG_NONE, &session, "Serve on the session bus", nullptr},
      {"address", 0, 0, G_OPTION_ARG_STRING, &address, "Serve on the message bus at ADDRESS", "ADDRESS"},
      {"store", 0, 0, G_OPTION_ARG_FILENAME, &store, "The store file (default " KELVANED_DEFAULT_STORE ")",
       "PATH"},
      {"defaults", 0, 0, G_OPTION_ARG_FILENAME, &defaults, "A read-only file of default values", "PATH"},
      {"writer-group", 0, 0, G_OPTION_ARG_STRING, &writer_group,
       "Let members of GROUP change parameters (root always may)", "GROUP"},
      {"max-value-size", 0, 0, G_OPTION_ARG_STRING, &max_value_size,
       "The largest value accepted, in bytes (default 65536)", "BYTES"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GCharPtr owned_address, owned_store, owned_defaults, owned_group, owned_max;
  std::unique_ptr<GOptionContext, GOptionContextFree> context(
      g_option_context_new("- the parameter service"));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  ScopedError error;
  // The parser removes what it reads from the vector and frees it.
  gchar **strv = g_strdupv(argv);
  const bool parsed = g_option_context_parse_strv(context.get(), &strv, error.out());
  std::unique_ptr<gchar *, StrvFree> args(strv);
  owned_address.reset(address);
  owned_store.reset(store);
  owned_defaults.reset(defaults);
  owned_group.reset(writer_group);
  owned_max.reset(max_value_size);
  if (!parsed) throw UsageError(error.message());
  if (version) {
    std::printf("kelvaned %s\n", KELVANED_VERSION);
    return std::nullopt;
  }
  if (g_strv_length(args.get()) > 1)
    throw UsageError(std::string("unexpected argument “") + args.get()[1] + "”");
  if (int{system != FALSE} + int{session != FALSE} + int{address != nullptr} > 1)
    throw UsageError("--system, --session and --address exclude each other");

  Options options;
  options.system = system != FALSE;
  options.session = session != FALSE;
  if (address != nullptr) options.address = address;
  if (store != nullptr) options.store = store;
  if (defaults != nullptr) options.defaults = std::string(defaults);
  if (writer_group != nullptr) options.writer_group = writer_group;
  if (max_value_size != nullptr) {
    guint64 bytes = 0;
    if (!g_ascii_string_to_unsigned(max_value_size, 10, 0, kLargestMaxValueSize, &bytes, nullptr))
      throw UsageError(std::string("--max-value-size “") + max_value_size +
                       "” is not a number of bytes from 0 to " + std::to_string(kLargestMaxValueSize));
    options.max_value_size = bytes;
  }
  return options;
}

GObjectPtr<GDBusConnection> connect(const Options &options) {
  ScopedError error;
  GDBusConnection *connection = nullptr;
  if (!options.address.empty()) {
    connection = g_dbus_connection_new_for_address_sync(
        options.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out());
  } else {
    connection =
        g_bus_get_sync(options.session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, nullptr, error.out());
  }
  if (connection == nullptr)
    throw std::runtime_error(std::string("cannot connect to the bus: ") + error.message());
  // A lost bus must end in the orderly stop below, which writes the store.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return adopt_object(connection);
}

struct Daemon {
  GMainLoop *loop = nullptr;
  bool acquired = false;
  // Set once a signal asked for the stop: a name lost after that is part
  // of the stop, not a failure.
  bool stopping = false;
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
  auto options = parse_options(argv);
  if (!options) return 0;

  WriterPolicy writers;
  if (!options->writer_group.empty()) {
    auto gid = lookup_group(options->writer_group);
    if (!gid) throw std::runtime_error("there is no group named “" + options->writer_group + "”");
    writers = WriterPolicy(*gid);
  }

  g_message("Starting kelvaned %s with the store “%s”", KELVANED_VERSION, options->store.c_str());
  ParameterStore store(options->store, options->defaults);
  if (options->defaults)
    g_message("Loaded %zu parameters from “%s” over %zu defaults from “%s”", store.store_count(),
              options->store.c_str(), store.defaults_count(), options->defaults->c_str());
  else
    g_message("Loaded %zu parameters from “%s”", store.store_count(), options->store.c_str());

  if (guint removed = store.remove_stale_temporaries())
    g_message("Removed %u temporary files left by an interrupted synchronisation", removed);

  auto connection = connect(*options);
  ServiceSettings settings{writers, options->writer_group, options->max_value_size};
  ParameterService service(store, settings);
  // Export first: the name is a promise that the object answers.
  service.export_on(connection.get());

  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  Daemon daemon{loop};
  guint sigterm = g_unix_signal_add(SIGTERM, on_stop_signal, &daemon);
  guint sigint = g_unix_signal_add(SIGINT, on_stop_signal, &daemon);
  guint owner =
      g_bus_own_name_on_connection(connection.get(), kServiceBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                   on_name_acquired, on_name_lost, &daemon, nullptr);
  g_main_loop_run(loop);

  g_bus_unown_name(owner);
  g_source_remove(sigterm);
  g_source_remove(sigint);
  service.unexport();
  // Let refused and cancelled calls send their replies.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
  }
  g_main_loop_unref(loop);

  int exit_code = daemon.exit_code;
  // A second instance that never owned the name must not overwrite the
  // first one's store.
  if (daemon.acquired) {
    ScopedError error;
    if (!service.sync_if_changed(error.out())) {
      g_printerr("kelvaned: could not write the unsynchronised changes: %s\n", error.message());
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
  } catch (const kelvane::service::UsageError &error) {
    g_printerr("kelvaned: %s\nTry “kelvaned --help”.\n", error.what());
    return kelvane::service::kExitUsage;
  } catch (const std::exception &error) {
    g_printerr("kelvaned: %s\n", error.what());
    return kelvane::service::kExitFailure;
  }
}
