// The command line of kelvanectl: global options, the command and its
// arguments.
#pragma once

#include <string>
#include <vector>

#include "bus_choice.h"
#include "kelvane_names.h"

namespace kelvane::cli {

struct Options {
  BusTarget bus;
  std::string destination = kBusName;
  std::string object_path = kObjectPath;
  // The bound on the whole command; by default the figure GIO gives one
  // call.
  int timeout_ms = 25000;
  bool json = false;
  // Whether a change may ask for a password on the terminal; only when
  // standard input is one, too.
  bool ask_password = true;
  bool show_help = false;
  bool show_version = false;
  std::string help_text;               // filled when show_help is set
  std::vector<std::string> arguments;  // the command, then its arguments
};

// Parses @argv. Throws UsageError for anything that cannot be acted on,
// including a missing or unknown command and wrong argument counts.
Options parse_options(int argc, char **argv);

}  // namespace kelvane::cli
