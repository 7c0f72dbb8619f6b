// The command line of kelvaned.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#include "bus_choice.h"
#include "name_rules.h"

namespace kelvane::service {

struct Options {
  BusTarget bus;
  std::string store;
  std::optional<std::string> defaults;
  std::string writer_group;
  gsize max_value_size = kDefaultMaxValueSize;
  bool show_version = false;
};

// Parses @argv; @default_store is the store when --store is not given.
// Throws UsageError for anything that cannot be acted on.
Options parse_options(char **argv, const std::string &default_store);

}  // namespace kelvane::service
