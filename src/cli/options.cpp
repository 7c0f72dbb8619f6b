/*
 * Turns the argument vector into an Options value and builds the help texts. One table of commands
 * drives both: argument counts, whether JSON output is allowed, the usage lines and the names
 * listed in errors come from the same rows. parse_options() checks the encoding, lets GOption
 * separate options from positional arguments, converts the option values, and last holds the
 * result against the command's row. A refusal is thrown as UsageError, so a bad command line
 * yields no Options at all. Requests for help or the version return early and skip the command
 * checks.
 */
#include "options.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "bus_target.h"
#include "cli_error.h"
#include "glib_ptr.h"

namespace kelvane::cli {
namespace {

// One row per command: its shape on the command line and its help.
struct CommandShape {
  std::string_view name;
  // Both bounds are inclusive and leave out the command itself: "set NAME VALUE" counts as 2.
  size_t min_arguments;
  size_t max_arguments;
  bool takes_json;
  // Without the program name, which command_help() puts in front; the length also decides the
  // padding in summary_text().
  std::string_view usage;
  std::string_view summary;
  // Printed as it stands, so a text here ends with its own newline, whereas summary has none
  // because its users add the line breaks.
  std::string_view details;
};

// The order of the rows is the order in which --help and the "No command given" error show the
// commands. SIZE_MAX as the upper bound means no limit. An option that only one command takes is
// not recorded here but in check_command(), so a new one needs a line there too.
constexpr CommandShape kCommands[] = {
    {"get", 1, SIZE_MAX, true, "get NAME... [--default VALUE]", "print the values of the named parameters",
     "One NAME: its value and a newline, nothing else. Several: one NAME=VALUE\n"
     "line per name, in the order given. With --default, a name that does not\n"
     "exist is printed with VALUE instead (exit status 0); without it, nothing\n"
     "is printed and the exit status is 3.\n"},
    {"list", 0, 1, true, "list [PREFIX] [--origin]",
     "print every parameter, or those whose name starts with PREFIX",
     "One NAME=VALUE line per parameter, sorted by name. --origin puts the\n"
     "value's origin in front of each line: \"stored\" for a value kept in the\n"
     "store, \"default\" for a default that shows through.\n"},
    {"set", 2, 2, false, "set NAME VALUE", "set a parameter; VALUE \"-\" reads the value from standard input",
     "\"set NAME -\" takes standard input byte for byte, trailing newline\n"
     "included, up to the largest message the bus carries (32 MiB).\n"},
    {"unset", 1, SIZE_MAX, false, "unset NAME...", "remove the stored values; defaults show again",
     "All names at once or none of them: one refused name changes nothing.\n"},
    {"sync", 0, 0, false, "sync", "ask the service to write its parameters to its store", ""},
    {"dump", 0, 1, false, "dump [PREFIX] [--all]", "print the stored values as a store file",
     "The stored values whose name starts with PREFIX, in the store's own\n"
     "key-file format; --all adds the defaults. The file records PREFIX in a\n"
     "\"# prefix: PREFIX\" comment, which load --replace reads back.\n"},
    {"load", 1, 1, false, "load FILE|- [--replace|--replace-all]", "apply a dump as one atomic change",
     "Every parameter of FILE (\"-\": standard input) is set in one change:\n"
     "all of them or, on any refusal, none. --replace also removes the stored\n"
     "values under the file's prefixes (its \"# prefix:\" lines, as dump writes\n"
     "them) that the file does not name; a file that names no prefix is refused.\n"
     "--replace-all removes every stored value that the file does not name. A\n"
     "file with neither a parameter nor a prefix is refused with either.\n"},
    {"watch", 0, SIZE_MAX, true, "watch [PREFIX...] [--json|--names-only]",
     "print the watched parameters, then every change, until interrupted",
     "First the current parameters whose name starts with one of the PREFIXes\n"
     "(all without one), then one line per changed parameter as it changes:\n"
     "NAME=VALUE, NAME alone for a parameter that no longer exists; with\n"
     "--names-only the name alone; with --json one object per line,\n"
     "{\"name\": NAME, \"value\": VALUE}, the value null when it no longer exists.\n"},
    {"wait", 1, 2, false, "wait NAME [VALUE]", "return once the parameter exists, or has VALUE",
     "Returns as soon as NAME exists (with VALUE, when given). With --timeout\n"
     "it gives up after that many seconds with exit status 3; without, it\n"
     "waits for as long as it takes.\n"},
    {"help", 0, 1, false, "help [COMMAND]", "show this help, or a command's", ""},
};

constexpr const char *kDescription =
    "Output:\n"
    "  In NAME=VALUE lines a value's backslash, newline, carriage return and tab\n"
    "  are written as \\\\, \\n, \\r and \\t, every other control character below\n"
    "  U+0080 (DEL included) as \\xNN, and the controls U+0080 to U+009F and the\n"
    "  line and paragraph separators U+2028 and U+2029 as \\uNNNN (NN and NNNN in\n"
    "  lower-case hexadecimal), so that each parameter is one line and nothing\n"
    "  reaches the terminal raw. With --json, get and list print one JSON object\n"
    "  from name to value instead (list --origin: name to {\"value\", \"origin\"}),\n"
    "  with the same characters escaped.\n"
    "\n"
    "  Put \"--\" before a VALUE that begins with \"-\". Arguments are taken as\n"
    "  UTF-8 whatever the locale. \"kelvanectl help COMMAND\" tells more.\n"
    "\n"
    "  --timeout bounds the whole command: connecting to the bus, authenticating\n"
    "  and every call (25 seconds when not given). watch runs until interrupted;\n"
    "  wait waits for as long as --timeout says, or without end.\n"
    "\n"
    "  When standard input is a terminal, set, sync and get let polkit ask for a\n"
    "  password there (through pkttyagent), as systemctl does; --no-ask-password\n"
    "  turns this off.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  failure: no service, no bus, a timeout, a value the service refused\n"
    "  2  usage error\n"
    "  3  no such parameter (wait: not there in time)\n"
    "  4  access denied";

std::string summary_text() {
  std::string text = "Commands:";
  for (const CommandShape &shape : kCommands) {
    std::string usage(shape.usage);
    text += "\n  " + usage;
    // Pads the usage to column 40 so that the summaries line up: the 29 characters of the "get"
    // usage get 11 spaces. A usage of 40 or more still gets one space, which keeps the two texts
    // apart but breaks the column.
    text += std::string(usage.size() < 40 ? 40 - usage.size() : 1, ' ');
    text += shape.summary;
  }
  return text;
}

// Matches the whole name, case included; abbreviations are not recognised. The pointer leads into
// the constant table and stays valid for the life of the program. Null means unknown, which both
// callers turn into a UsageError.
const CommandShape *find_command(std::string_view name) {
  for (const CommandShape &shape : kCommands)
    if (shape.name == name) return &shape;
  return nullptr;
}

std::string command_names() {
  std::string text;
  for (const CommandShape &shape : kCommands) {
    if (!text.empty()) text += ", ";
    text += shape.name;
  }
  return text;
}

// An option that belongs to one command only.
void check_option_for(bool given, const char *option, std::string_view owner, const std::string &command) {
  // Called whether or not the option was given, so that check_command() can list the pairs without
  // a condition around each.
  if (given && command != owner)
    throw UsageError(std::string(option) + " applies to " + std::string(owner) + " only");
}

// Needs every option field and the arguments already filled in. The command and its argument count
// come first, since the later checks index into the arguments; the first rule broken is the one
// reported.
void check_command(const Options &options) {
  if (options.arguments.empty()) throw UsageError("No command given (" + command_names() + ")");
  const std::string &command = options.arguments.front();
  const size_t count = options.arguments.size() - 1;
  const CommandShape *shape = find_command(command);
  if (shape == nullptr) throw UsageError("Unknown command “" + command + "”");
  if (count < shape->min_arguments) throw UsageError("“" + command + "” needs more arguments");
  if (count > shape->max_arguments) throw UsageError("Too many arguments for “" + command + "”");
  // The message spells out the rows that have takes_json set, so it must be edited when that
  // column changes.
  if (options.json && !shape->takes_json) throw UsageError("--json applies to get, list and watch only");
  check_option_for(options.default_value.has_value(), "--default", "get", command);
  check_option_for(options.origin, "--origin", "list", command);
  check_option_for(options.all, "--all", "dump", command);
  check_option_for(options.replace, "--replace", "load", command);
  check_option_for(options.replace_all, "--replace-all", "load", command);
  if (options.replace && options.replace_all)
    throw UsageError("--replace and --replace-all exclude each other");
  check_option_for(options.names_only, "--names-only", "watch", command);
  if (options.json && options.names_only) throw UsageError("--json and --names-only exclude each other");
  // Called only for its exception: "help nosuch" fails here as a usage error, and the text built
  // for a known command is dropped. The count test keeps arguments[1] in range for a plain "help".
  if (command == "help" && count == 1) static_cast<void>(command_help(options.arguments[1]));
  // For these three commands every argument is a prefix. The loop starts at 1 because entry 0 is
  // the command, and does nothing when no prefix was given.
  if (command == "list" || command == "dump" || command == "watch")
    for (size_t i = 1; i <= count; i++) check_prefix(options.arguments[i]);
}

int timeout_to_ms(const char *text) {
  gchar *end = nullptr;
  // Reads a dot as the decimal point whatever the locale, so "1.5" means 1500 ms everywhere. It
  // stops at the first character it cannot use and leaves end there: at the start for text without
  // a number, at the "s" for "5s". Both are refused below, as are "nan" and "inf", which it does
  // parse.
  const double seconds = g_ascii_strtod(text, &end);
  // GIO takes milliseconds in an int; a fraction of a millisecond is
  // rounded up so that a small timeout never becomes "none".
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 || seconds * 1000.0 > G_MAXINT)
    throw UsageError(std::string("--timeout takes a positive number of seconds, not “") + text + "”");
  // The range test above comes first because converting a double too large for int is undefined.
  // 0.0004 seconds is 0.4 ms and becomes 1.
  return std::max(1, static_cast<int>(std::ceil(seconds * 1000.0)));
}

// GOption converts string arguments from the locale's character set, which
// in the C locale refuses every byte above 0x7f. Arguments are taken as the
// bytes they are (the parser is given filename arguments, which it leaves
// alone) and must be UTF-8, as D-Bus strings are.
void check_utf8(int argc, char **argv) {
  // Starts after the program name, so the number in the message counts the first argument as 1.
  for (int i = 1; i < argc; ++i) {
    if (!g_utf8_validate(argv[i], -1, nullptr))
      throw UsageError("Argument " + std::to_string(i) + " is not valid UTF-8");
  }
}

// The D-Bus rules for a bus name: a unique name (":1.42") or a well-known
// one, of at most 255 characters, two or more elements of [A-Za-z0-9_-]
// between dots, an element of a well-known name not starting with a digit.
bool is_bus_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  const bool unique = name.front() == ':';
  if (unique) name.remove_prefix(1);
  size_t elements = 0;
  for (;;) {
    // Without a further dot find() returns npos, and min() turns that into the rest of the name,
    // which marks the last element.
    const size_t end = std::min(name.find('.'), name.size());
    const std::string_view element = name.substr(0, end);
    // An empty element covers a leading, doubled or trailing dot: after "com." the remaining name
    // is empty and is refused here. In ":1.42" the elements "1" and "42" may start with a digit
    // because the name is unique.
    if (element.empty() || (!unique && g_ascii_isdigit(element.front()))) return false;
    for (const char c : element)
      if (!g_ascii_isalnum(c) && c != '_' && c != '-') return false;
    elements++;
    if (end == name.size()) break;
    name.remove_prefix(end + 1);
  }
  return elements >= 2;
}

}  // namespace

// Runs the real parser on a made-up "--help" command line, so that the text cannot differ from
// what the option prints. The strings are writable arrays because parse_options() takes char **.
// The help branch returns before the command checks, so the lack of a command does no harm.
std::string help_text() {
  char program[] = "kelvanectl";
  char help[] = "--help";
  char *argv[] = {program, help, nullptr};
  return parse_options(2, argv).help_text;
}

std::string command_help(const std::string &command) {
  const CommandShape *shape = find_command(command);
  if (shape == nullptr) throw UsageError("Unknown command “" + command + "”");
  std::string text = "Usage:\n  kelvanectl [OPTION…] " + std::string(shape->usage) + "\n\n" +
                     std::string(shape->summary) + "\n";
  if (!shape->details.empty()) {
    text += '\n';
    text += shape->details;
  }
  return text;
}

// Looks at the characters only, not at their order, so ".." passes, and so does an empty prefix.
// Bytes beyond ASCII are refused, and so is a newline, which would end the "# prefix:" comment
// line of a dump early.
void check_prefix(const std::string &prefix) {
  for (char c : prefix)
    if (!g_ascii_isalnum(c) && c != '_' && c != '.' && c != '-' && c != ':' && c != '/')
      throw UsageError("“" + prefix + "” cannot begin a parameter name (only A-Z a-z 0-9 _ . - : / can)");
}

Options parse_options(int argc, char **argv) {
  // Has to precede the GOption parse, which takes the options it recognises out of argv: the
  // positions in the error message would no longer be those the user typed.
  check_utf8(argc, argv);
  Options options;
  // GOption writes a flag through a gboolean pointer, and gboolean is an int, so the bool members
  // of Options cannot be its targets. The flags are copied over after the parse.
  gboolean system = FALSE;
  gboolean session = FALSE;
  gboolean json = FALSE;
  gboolean no_ask_password = FALSE;
  gboolean help = FALSE;
  gboolean version = FALSE;
  gboolean origin = FALSE;
  gboolean all = FALSE;
  gboolean replace = FALSE;
  gboolean replace_all = FALSE;
  gboolean names_only = FALSE;
  gboolean no_auto_start = FALSE;
  // Still null after the parse when the option was not given; the tests below rely on that to keep
  // the defaults of Options.
  GUniqueOutPtr<char> address, destination, object_path, timeout, default_value;
  GUniqueOutPtr<char *> remaining;

  // The entries point at the variables above, which therefore must live until the parse is done.
  // --timeout is taken as text rather than as a number so that timeout_to_ms() decides on range
  // and rounding.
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
      {"no-auto-start", 0, 0, G_OPTION_ARG_NONE, &no_auto_start,
       "Do not have the bus start the service if it is not running", nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print get, list and watch results as JSON", nullptr},
      {"default", 0, 0, G_OPTION_ARG_FILENAME, default_value.out(),
       "get: print VALUE for a parameter that does not exist", "VALUE"},
      {"origin", 0, 0, G_OPTION_ARG_NONE, &origin, "list: show where each value comes from", nullptr},
      {"all", 0, 0, G_OPTION_ARG_NONE, &all, "dump: the defaults too", nullptr},
      {"replace", 0, 0, G_OPTION_ARG_NONE, &replace,
       "load: also remove stored values under the file's prefixes that it does not name", nullptr},
      {"replace-all", 0, 0, G_OPTION_ARG_NONE, &replace_all,
       "load: also remove every stored value that the file does not name", nullptr},
      {"names-only", 0, 0, G_OPTION_ARG_NONE, &names_only, "watch: print the names of changes only", nullptr},
      {"no-ask-password", 0, 0, G_OPTION_ARG_NONE, &no_ask_password,
       "Never ask for a password to authorize a call", nullptr},
      {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Show the version", nullptr},
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, remaining.out(), nullptr,
       "COMMAND [ARGUMENT...]"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };

  GUniquePtr<GOptionContext> context(g_option_context_new(nullptr));
  // GOption's built-in --help prints and ends the process itself. It is turned off so that the
  // entry above can hand the text back to the caller.
  g_option_context_set_help_enabled(context.get(), FALSE);
  const std::string summary = summary_text();
  g_option_context_set_summary(context.get(), summary.c_str());
  g_option_context_set_description(context.get(), kDescription);
  g_option_context_add_main_entries(context.get(), entries, nullptr);

  GUniqueOutPtr<GError> error;
  // Moves the pointers within the caller's own argv array, while argc is only a local copy; a
  // caller should not read argv by its old count afterwards.
  if (!g_option_context_parse(context.get(), &argc, &argv, error.out()))
    throw UsageError(error_message(error));

  // Comes before the bus and command checks, so "--help" works without a command or next to an
  // unknown one. An unknown option or invalid UTF-8 has already been refused by then. With both
  // flags given, help wins over version.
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

  options.bus = select_bus(system != FALSE, session != FALSE, address.get());
  if (destination) {
    if (!is_bus_name(destination.get()))
      throw UsageError(std::string("“") + destination.get() + "” is not a valid bus name");
    options.destination = destination.get();
  }
  if (object_path) {
    if (!g_variant_is_object_path(object_path.get()))
      throw UsageError(std::string("“") + object_path.get() + "” is not a valid object path");
    options.object_path = object_path.get();
  }
  if (timeout) {
    options.timeout_ms = timeout_to_ms(timeout.get());
    // Kept apart from the number because "--timeout 25" gives 25000, the same as the default, yet
    // makes "wait" give up where it would otherwise wait without end.
    options.timeout_given = true;
  }
  options.json = json;
  options.ask_password = !no_ask_password;
  options.no_auto_start = no_auto_start;
  if (default_value) {
    if (!g_utf8_validate(default_value.get(), -1, nullptr))
      throw UsageError("The --default value is not valid UTF-8");
    options.default_value = default_value.get();
  }
  options.origin = origin;
  options.all = all;
  options.replace = replace;
  options.replace_all = replace_all;
  options.names_only = names_only;
  // GOption leaves the array null when there is no positional argument, hence the first test;
  // otherwise a null pointer ends it. With no arguments, check_command() reports the missing
  // command.
  for (gchar **argument = remaining.get(); argument != nullptr && *argument != nullptr; ++argument)
    options.arguments.emplace_back(*argument);

  // Last, because it compares the option fields with the command and so needs all of them set.
  check_command(options);
  return options;
}

}  // namespace kelvane::cli
