// The command line of kelvaned.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "bus_choice.h"
#include "config.h"

namespace kelvane::service {

// What the command line says; a setting it leaves out comes from the
// configuration file.
struct Options {
  BusTarget bus;
  std::optional<std::string> config;
  std::optional<std::string> store;
  std::optional<std::string> defaults;
  std::optional<WriteDelay> write_delay;
  std::vector<std::string> writer_groups;
  std::optional<gsize> max_value_size;
  // The snapshot's path; empty: none.
  std::optional<std::string> snapshot;
  // Retire the snapshot a stopped service left, then exit.
  bool retire_snapshot = false;
  bool show_version = false;
};

// Parses @argv. Throws UsageError for anything that cannot be acted on.
Options parse_options(char **argv);

// @config with the settings that @options gives applied over it.
Config apply_options(Config config, const Options &options);

}  // namespace kelvane::service
