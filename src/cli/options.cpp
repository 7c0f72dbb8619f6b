#include "options.h"

#include <gio/gio.h>

#include <cmath>
#include <memory>
#include <string_view>

#include "cli_error.h"
#include "glib_ptr.h"

namespace kelvane::cli {
namespace {

constexpr const char *kSummary =
    "Commands:\n"
    "  get NAME...       print the values of the named parameters\n"
    "  list              print every parameter\n"
    "  set NAME VALUE    set a parameter; VALUE \"-\" reads the value from standard input\n"
    "  sync              ask the service to write its parameters to its store";

constexpr const char *kDescription =
    "Output:\n"
    "  get NAME          the value followed by a newline, nothing else\n"
    "  get NAME NAME...  one NAME=VALUE line per name, in the order given\n"
    "  list              one NAME=VALUE line per parameter, sorted by name\n"
    "  In NAME=VALUE lines a value's backslash, newline, carriage return and tab\n"
    "  are written as \\\\, \\n, \\r and \\t, every other control character below\n"
    "  U+0080 (DEL included) as \\xNN, and the controls U+0080 to U+009F and the\n"
    "  line and paragraph separators U+2028 and U+2029 as \\uNNNN (NN and NNNN in\n"
    "  lower-case hexadecimal), so that each parameter is one line and nothing\n"
    "  reaches the terminal raw. With --json, get and list print one JSON object\n"
    "  from name to value instead, with the same characters escaped. If a name\n"
    "  given to get is unknown, nothing is printed and the exit status is 1.\n"
    "\n"
    "  \"set NAME -\" takes standard input byte for byte, trailing newline included,\n"
    "  up to the largest message the bus carries (32 MiB).\n"
    "  Put \"--\" before a VALUE that begins with \"-\". Arguments are taken as\n"
    "  UTF-8 whatever the locale.\n"
    "\n"
    "  --timeout bounds the whole command: connecting to the bus, authenticating\n"
    "  and every call (25 seconds when not given), a password prompt included.\n"
    "\n"
    "  When standard input is a terminal, set, sync and get let polkit ask for a\n"
    "  password there (through pkttyagent), as systemctl does; --no-ask-password\n"
    "  turns this off.\n"
    "\n"
    "Exit status: 0 on success, 1 when the service or the bus reports a failure\n"
    "(an unknown parameter, a refused write, no service, a timeout), 2 on a usage\n"
    "error.";

struct CommandShape {
  std::string_view name;
  size_t min_arguments;
  size_t max_arguments;
  bool takes_json;
};

constexpr CommandShape kCommands[] = {
    {"get", 1, SIZE_MAX, true},
    {"list", 0, 0, true},
    {"set", 2, 2, false},
    {"sync", 0, 0, false},
};

void check_command(const Options &options) {
  if (options.arguments.empty()) throw UsageError("no command given (get, list, set or sync)");
  const std::string &command = options.arguments.front();
  const size_t count = options.arguments.size() - 1;
  for (const CommandShape &shape : kCommands) {
    if (shape.name != command) continue;
    if (count < shape.min_arguments) throw UsageError("“" + command + "” needs more arguments");
    if (count > shape.max_arguments) throw UsageError("too many arguments for “" + command + "”");
    if (options.json && !shape.takes_json) throw UsageError("--json applies to get and list only");
    return;
  }
  throw UsageError("unknown command “" + command + "”");
}

int timeout_to_ms(const char *text) {
  gchar *end = nullptr;
  const double seconds = g_ascii_strtod(text, &end);
  // GIO takes milliseconds in an int; a fraction of a millisecond is
  // rounded up so that a small timeout never becomes "none".
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 || seconds * 1000.0 > G_MAXINT)
    throw UsageError(std::string("--timeout takes a positive number of seconds, not “") + text + "”");
  return std::max(1, static_cast<int>(std::ceil(seconds * 1000.0)));
}

// GOption converts string arguments from the locale's character set, which
// in the C locale refuses every byte above 0x7f. Arguments are taken as the
// bytes they are (the parser is given filename arguments, which it leaves
// alone) and must be UTF-8, as D-Bus strings are.
void check_utf8(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (!g_utf8_validate(argv[i], -1, nullptr))
      throw UsageError("argument " + std::to_string(i) + " is not valid UTF-8");
  }
}

}  // namespace

Options parse_options(int argc, char **argv) {
  check_utf8(argc, argv);
  Options options;
  gboolean system = FALSE;
  gboolean session = FALSE;
  gboolean json = FALSE;
  gboolean no_ask_password = FALSE;
  gboolean help = FALSE;
  gboolean version = FALSE;
  GUniqueOutPtr<char> address, destination, object_path, timeout;
  GUniqueOutPtr<char *> remaining;

  const GOptionEntry entries[] = {
      {"system", 0, 0, G_OPTION_ARG_NONE, &system, "Use the system bus (the default)", nullptr},
      {"session", 0, 0, G_OPTION_ARG_NONE, &session, "Use the session bus", nullptr},
      {"address", 0, 0, G_OPTION_ARG_FILENAME, address.out(), "Use the message bus at ADDRESS", "ADDRESS"},
      {"dest", 0, 0, G_OPTION_ARG_FILENAME, destination.out(),
       "The service's bus name (default com.zolt.PolicyKitKelvane)", "NAME"},
      {"object-path", 0, 0, G_OPTION_ARG_FILENAME, object_path.out(),
       "The service's object path (default /com/zolt/PolicyKitKelvane)", "PATH"},
      {"timeout", 0, 0, G_OPTION_ARG_FILENAME, timeout.out(), "Give up after SECONDS (default 25)",
       "SECONDS"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print get and list results as a JSON object", nullptr},
      {"no-ask-password", 0, 0, G_OPTION_ARG_NONE, &no_ask_password,
       "Never ask for a password to authorize a call", nullptr},
      {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, remaining.out(), nullptr,
       "COMMAND [ARGUMENT...]"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };

  GUniquePtr<GOptionContext> context(g_option_context_new(nullptr));
  g_option_context_set_help_enabled(context.get(), FALSE);
  g_option_context_set_summary(context.get(), kSummary);
  g_option_context_set_description(context.get(), kDescription);
  g_option_context_add_main_entries(context.get(), entries, nullptr);

  GUniqueOutPtr<GError> error;
  if (!g_option_context_parse(context.get(), &argc, &argv, error.out()))
    throw UsageError(error_message(error));

  if (help) {
    options.show_help = true;
    GUniquePtr<char> text(g_option_context_get_help(context.get(), TRUE, nullptr));
    options.help_text = text.get();
    return options;
  }
  if (version) {
    options.show_version = true;
    return options;
  }

  options.bus = choose_bus(system != FALSE, session != FALSE, address.get());
  if (destination) {
    if (!g_dbus_is_name(destination.get()))
      throw UsageError(std::string("“") + destination.get() + "” is not a valid bus name");
    options.destination = destination.get();
  }
  if (object_path) {
    if (!g_variant_is_object_path(object_path.get()))
      throw UsageError(std::string("“") + object_path.get() + "” is not a valid object path");
    options.object_path = object_path.get();
  }
  if (timeout) options.timeout_ms = timeout_to_ms(timeout.get());
  options.json = json;
  options.ask_password = !no_ask_password;
  for (gchar **argument = remaining.get(); argument != nullptr && *argument != nullptr; ++argument)
    options.arguments.emplace_back(*argument);

  check_command(options);
  return options;
}

}  // namespace kelvane::cli
