#include "store_defaults.h"

#include <algorithm>

#include "glib_ptr.h"

namespace kelvane::service {
namespace {

// The *.conf files of @directory in lexical (byte) order; nothing when it
// does not exist.
std::vector<std::string> conf_files(const std::string &directory) {
  GUniqueOutPtr<GError> error;
  GUniquePtr<GDir> dir(g_dir_open(directory.c_str(), 0, error.out()));
  if (!dir) {
    if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT))
      g_warning("Skipped the defaults directory “%s”: %s", directory.c_str(), error_message(error));
    return {};
  }
  std::vector<std::string> names;
  while (const gchar *name = g_dir_read_name(dir.get()))
    // Editors' and package managers' leftovers (foo.conf~, foo.conf.dpkg-old)
    // do not end in .conf, and hidden files are not the administrator's.
    if (g_str_has_suffix(name, ".conf") && name[0] != '.') names.emplace_back(name);
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  for (const auto &name : names) {
    GUniquePtr<char> path(g_build_filename(directory.c_str(), name.c_str(), nullptr));
    files.emplace_back(path.get());
  }
  return files;
}

void layer(ParameterMap &values, const ParameterMap &top) {
  for (const auto &[name, value] : top) values.insert_or_assign(name, value);
}

}  // namespace

Defaults load_defaults(const std::vector<std::string> &directories,
                       const std::optional<std::string> &extra_file) {
  Defaults defaults;
  for (const auto &directory : directories) {
    for (const auto &file : conf_files(directory)) {
      try {
        layer(defaults.values, read_parameter_file(file, false));
        defaults.files.push_back(file);
      } catch (const StoreError &error) {
        // The message names the file and, for a damaged one, the line.
        g_warning("Skipped a defaults file: %s", error.what());
        defaults.skipped++;
      }
    }
  }
  if (extra_file) {
    layer(defaults.values, read_parameter_file(*extra_file, false));
    defaults.files.push_back(*extra_file);
  }
  return defaults;
}

}  // namespace kelvane::service
