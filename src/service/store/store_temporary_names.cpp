#include "store_temporary_names.h"

#include <glib.h>

#include <algorithm>

#include "glib_ptr.h"

namespace kelvane::service {
namespace {

// The marker only kelvaned writes: ".<store>.kelvaned-tmp." and six
// characters that g_mkstemp chooses.
constexpr std::string_view kTemporaryMarker = ".kelvaned-tmp.";
constexpr gsize kTemporarySuffixLength = 6;

std::string temporary_prefix(const std::string &store_path) {
  GUniquePtr<char> base(g_path_get_basename(store_path.c_str()));
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about a
  // chain of operator+ here at -O3.
  std::string prefix(".");
  prefix.append(base.get());
  prefix.append(kTemporaryMarker);
  return prefix;
}

}  // namespace

std::string temporary_template(const std::string &store_path) {
  GUniquePtr<char> directory(g_path_get_dirname(store_path.c_str()));
  GUniquePtr<char> path(g_build_filename(directory.get(), temporary_prefix(store_path).c_str(), nullptr));
  return std::string(path.get()) + std::string(kTemporarySuffixLength, 'X');
}

bool is_temporary_name(const std::string &store_path, std::string_view file_name) {
  const std::string prefix = temporary_prefix(store_path);
  if (file_name.size() != prefix.size() + kTemporarySuffixLength ||
      file_name.substr(0, prefix.size()) != prefix)
    return false;
  const std::string_view suffix = file_name.substr(prefix.size());
  return std::all_of(suffix.begin(), suffix.end(), [](char c) { return g_ascii_isalnum(c); });
}

}  // namespace kelvane::service
