// The defaults under the store: every *.conf file of the defaults
// directories, then an optional extra file named on the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace kelvane::service {

struct Defaults {
  ParameterMap values;
  // The files the values came from, in the order they were applied.
  std::vector<std::string> files;
  // The files skipped because they could not be read.
  gsize skipped = 0;
};

// Reads the *.conf files of each of @directories in lexical order, the
// later files and directories winning, then @extra_file over them. A
// missing directory is empty; a damaged or unreadable file in a directory
// is skipped with a warning naming it (and the line); @extra_file must
// exist and be sound. Throws StoreError for @extra_file.
Defaults load_defaults(const std::vector<std::string> &directories,
                       const std::optional<std::string> &extra_file);

}  // namespace kelvane::service
