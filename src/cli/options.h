// The command line of kelvanectl: global options, the command and its
// arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bus_target.h"
#include "kelvane_names.h"

namespace kelvane::cli {

struct Options {
  BusTarget bus;
  std::string destination = kBusName;
  std::string object_path = kObjectPath;
  // The bound on the whole command; by default the figure GIO gives one
  // call.
  int timeout_ms = 25000;
  // Whether --timeout was given: wait then gives up after it (exit 3) and
  // otherwise waits for as long as it takes.
  bool timeout_given = false;
  // The bus does not start the service for this command (completion).
  bool no_auto_start = false;
  bool json = false;
  // Whether a change may ask for a password on the terminal; only when
  // standard input is one, too.
  bool ask_password = true;
  // get --default VALUE
  std::optional<std::string> default_value;
  bool origin = false;       // list --origin
  bool all = false;          // dump --all
  bool replace = false;      // load --replace
  bool replace_all = false;  // load --replace-all
  bool names_only = false;   // watch --names-only
  bool show_help = false;
  bool show_version = false;
  std::string help_text;               // filled when show_help is set
  std::vector<std::string> arguments;  // the command, then its arguments
};

// The text of --help.
std::string help_text();

// The help of @command ("help COMMAND"); throws UsageError for an unknown
// one.
std::string command_help(const std::string &command);

// Checks that @prefix could begin a parameter name, so that it is safe to
// print and to record in a dump. Throws UsageError.
void check_prefix(const std::string &prefix);

// Parses @argv. Throws UsageError for anything that cannot be acted on,
// including a missing or unknown command and wrong argument counts.
Options parse_options(int argc, char **argv);

}  // namespace kelvane::cli
