/*
 * Turns the command line into an Options value and lays that value over a Config. parse_options
 * lets GLib fill plain C variables, then checks them one after another and copies what was given;
 * an option left out stays unset in Options. apply_options and pid_file_path depend on that
 * difference, because an empty path that was given means "none" while an absent one means "use the
 * configuration or the default". A command line that cannot be used ends in a UsageError.
 */
#include "options.h"

#include <unistd.h>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "pid_file.h"
#include "program.h"

namespace kelvane::service {

Options parse_options(char **argv) {
  gboolean system = FALSE;
  gboolean session = FALSE;
  gboolean version = FALSE;
  gboolean retire_snapshot = FALSE;
  // These stay null unless the parser stores something through out(), so the plain tests further
  // down mean "the option was given", even when its text is empty.
  GUniqueOutPtr<char> address, config, store, defaults, write_delay, max_value_size, pid_file, log_file,
      snapshot;
  GUniqueOutPtr<char *> writer_groups;
  // The help texts are named variables because the entries keep only their c_str() pointers, which
  // must stay valid until parsing, where --help prints them, is over.
  const std::string config_help = "The configuration file (default " + default_config_path() + ")";
  const std::string store_help =
      "The store file (default from the configuration, else " + builtin_config().store + ")";
  const std::string pid_file_help =
      "Keep the process id in PATH, none when empty (default " + default_pid_file() + " on the system bus)";
  const std::string log_file_help =
      "The log file when the log goes to a file (default " + builtin_config().log.file + ")";
  const GOptionEntry entries[] = {
      {"system", 0, 0, G_OPTION_ARG_NONE, &system, "Serve on the system bus (the default)", nullptr},
      {"session", 0, 0, G_OPTION_ARG_NONE, &session, "Serve on the session bus", nullptr},
      {"address", 0, 0, G_OPTION_ARG_STRING, address.out(), "Serve on the message bus at ADDRESS", "ADDRESS"},
      {"config", 0, 0, G_OPTION_ARG_FILENAME, config.out(), config_help.c_str(), "PATH"},
      {"store", 0, 0, G_OPTION_ARG_FILENAME, store.out(), store_help.c_str(), "PATH"},
      {"defaults", 0, 0, G_OPTION_ARG_FILENAME, defaults.out(),
       "A read-only file of default values over the defaults directories", "PATH"},
      {"write-delay", 0, 0, G_OPTION_ARG_STRING, write_delay.out(),
       "Write accepted changes within DELAY: 0, never, 250ms, 1s (default 1s)", "DELAY"},
      {"writer-group", 0, 0, G_OPTION_ARG_STRING_ARRAY, writer_groups.out(),
       "Let members of GROUP change parameters (root always may); may be repeated", "GROUP"},
      {"max-value-size", 0, 0, G_OPTION_ARG_STRING, max_value_size.out(),
       "The largest value accepted, in bytes (default 65536)", "BYTES"},
      {"pid-file", 0, 0, G_OPTION_ARG_FILENAME, pid_file.out(), pid_file_help.c_str(), "PATH"},
      {"log-file", 0, 0, G_OPTION_ARG_FILENAME, log_file.out(), log_file_help.c_str(), "PATH"},
      {"snapshot", 0, 0, G_OPTION_ARG_FILENAME, snapshot.out(),
       "Publish the public parameters at PATH (\"\": no snapshot)", "PATH"},
      {"retire-snapshot", 0, 0, G_OPTION_ARG_NONE, &retire_snapshot,
       "Withdraw the snapshot a stopped service left behind, and exit", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GUniquePtr<GOptionContext> context(g_option_context_new("- the parameter service"));
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  // The parser removes what it reads from the vector and frees it.
  GUniquePtr<char *> args(g_strdupv(argv));
  GUniqueOutPtr<GError> error;
  // Ownership passes to the parser for the call and comes back through reset() before the error
  // check, so the vector is freed on the throwing path too.
  char **strv = args.release();
  const bool parsed = g_option_context_parse_strv(context.get(), &strv, error.out());
  args.reset(strv);
  if (!parsed) throw UsageError(error_message(error));

  Options options;
  // Comes before the remaining checks, so "--version extra" still shows the version; an option
  // unknown to the parser has already thrown by now.
  if (version) {
    options.show_version = true;
    return options;
  }
  // The program name stays at index 0. For "kelvaned foo" the length is 2 and the message names
  // args[1], "foo".
  if (g_strv_length(args.get()) > 1)
    throw UsageError(std::string("unexpected argument “") + args.get()[1] + "”");
  options.bus = choose_bus(system != FALSE, session != FALSE, address.get());
  if (config) options.config = std::string(config.get());
  if (store) {
    // An empty path would name no file, and the service would look for its
    // store in whatever directory it was started in.
    if (*store.get() == '\0') throw UsageError("--store needs the path of a file");
    options.store = std::string(store.get());
  }
  if (defaults) options.defaults = std::string(defaults.get());
  if (snapshot) {
    // Empty text passes, since it asks for no snapshot; a relative path would depend on the
    // directory the service was started in.
    if (*snapshot.get() != '\0' && !g_path_is_absolute(snapshot.get()))
      throw UsageError(std::string("--snapshot “") + snapshot.get() + "” is not an absolute path");
    options.snapshot = std::string(snapshot.get());
  }
  options.retire_snapshot = retire_snapshot != FALSE;
  if (write_delay) {
    options.write_delay = parse_write_delay(write_delay.get());
    if (!options.write_delay)
      throw UsageError(std::string("--write-delay “") + write_delay.get() +
                       "” is not a delay: give 0, never, milliseconds (250ms) or seconds (1s, 0.2s)");
  }
  // The array is null when the option was never given, hence the test on group itself before the
  // one on its target.
  for (char **group = writer_groups.get(); group != nullptr && *group != nullptr; group++) {
    if (**group == '\0') throw UsageError("--writer-group needs the name of a group");
    options.writer_groups.emplace_back(*group);
  }
  if (max_value_size) {
    // The parser takes plain decimal digits only, both bounds included: "0" is accepted, while
    // "-1", "64k" and an empty text are refused.
    guint64 bytes = 0;
    // A larger value could never travel in a message on the system bus.
    if (!g_ascii_string_to_unsigned(max_value_size.get(), 10, 0, kMaxMessageSize, &bytes, nullptr))
      throw UsageError(std::string("--max-value-size “") + max_value_size.get() +
                       "” is not a number of bytes from 0 to " + std::to_string(kMaxMessageSize));
    options.max_value_size = bytes;
  }
  if (pid_file) {
    if (*pid_file.get() != '\0' && !g_path_is_absolute(pid_file.get()))
      throw UsageError(std::string("--pid-file “") + pid_file.get() + "” is not an absolute path");
    options.pid_file = std::string(pid_file.get());
  }
  if (log_file) {
    // Unlike --pid-file and --snapshot, an empty text is refused here, because it is not an
    // absolute path.
    if (!g_path_is_absolute(log_file.get()))
      throw UsageError(std::string("--log-file “") + log_file.get() + "” is not an absolute path");
    options.log_file = std::string(log_file.get());
  }
  return options;
}

std::string pid_file_path(const Options &options) {
  // A given path wins even when empty, which PidFile::write() takes as no file. Without one, only
  // root on the system bus gets the default.
  if (options.pid_file) return *options.pid_file;
  if (options.bus.bus == BusChoice::kSystem && geteuid() == 0) return default_pid_file();
  return {};
}

Config apply_options(Config config, const Options &options) {
  if (options.store) config.store = *options.store;
  if (options.write_delay) config.write_delay = *options.write_delay;
  // The groups given replace those of the file rather than adding to them: "a, b" in the file and
  // --writer-group c leave only "c". An empty list counts as not given, so the command line cannot
  // clear the file's groups.
  if (!options.writer_groups.empty()) config.writer_groups = options.writer_groups;
  if (options.max_value_size) config.max_value_size = *options.max_value_size;
  // Changes the file's name only; log.target still decides whether the log goes to a file.
  if (options.log_file) config.log.file = *options.log_file;
  // The second branch compares paths, not where they came from: with --session, a configuration
  // that spells out the default path loses its snapshot too, while another path is kept.
  if (options.snapshot) {
    config.snapshot_path = *options.snapshot;
  } else if (options.bus.bus != BusChoice::kSystem && config.snapshot_path == default_snapshot_path()) {
    // The default snapshot is the system service's, which readers take for
    // the system bus's: a service on another bus publishes only where it is
    // told to.
    config.snapshot_path.clear();
  }
  return config;
}

}  // namespace kelvane::service
