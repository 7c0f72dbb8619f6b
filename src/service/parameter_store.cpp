#include "parameter_store.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "glib_ptr.h"
#include "name_rules.h"

namespace kelvane::service {
namespace {

std::string quoted(std::string_view text) { return "“" + display_name(text) + "”"; }

[[noreturn]] void fail_at(const std::string &path, gsize line, const std::string &what) {
  throw StoreError(path + ":" + std::to_string(line) + ": " + what);
}

std::string_view trim_leading(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_trailing(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  return text;
}

// Checks every line the way the key-file parser reads it, and stricter, so
// that a damaged file is refused with its line number and never half-read.
// Returns the line of each parameter.
std::map<std::string, gsize> check_lines(const std::string &path, std::string_view contents) {
  std::map<std::string, gsize> lines;
  bool in_group = false;
  gsize number = 0;
  while (!contents.empty()) {
    number++;
    auto end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);

    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
      fail_at(path, number, "the line is not valid UTF-8");
    std::string_view text = trim_leading(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      std::string_view header = trim_trailing(text);
      std::string_view group = header.substr(1, header.size() >= 2 ? header.size() - 2 : 0);
      if (header.size() < 3 || header.back() != ']' || group.find_first_of("[]") != std::string_view::npos)
        fail_at(path, number, "the group header is malformed");
      if (group != kStoreGroup)
        fail_at(path, number, "unexpected group “" + display_name(group) + "”; only [parameters] is allowed");
      in_group = true;
      continue;
    }
    auto equals = text.find('=');
    if (equals == std::string_view::npos)
      fail_at(path, number, "the line is neither a [group] header, a name=value pair nor a comment");
    if (!in_group) fail_at(path, number, "a parameter comes before the [parameters] group");
    std::string name(trim_trailing(text.substr(0, equals)));
    if (auto why = check_name(name)) fail_at(path, number, *why);
    auto [previous, inserted] = lines.emplace(name, number);
    if (!inserted)
      fail_at(path, number,
              "the parameter " + quoted(name) + " appears again (first on line " +
                  std::to_string(previous->second) + ")");
  }
  return lines;
}

}  // namespace

ParameterMap read_parameter_file(const std::string &path, bool missing_is_empty) {
  GUniqueOutPtr<char> contents;
  gsize length = 0;
  GUniqueOutPtr<GError> error;
  if (!g_file_get_contents(path.c_str(), contents.out(), &length, error.out())) {
    if (missing_is_empty && g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) return {};
    throw StoreError(path + ": " + error->message, static_cast<GFileError>(error->code));
  }
  if (std::memchr(contents.get(), '\0', length) != nullptr)
    throw StoreError(path + ": the file contains a NUL byte");

  auto lines = check_lines(path, std::string_view(contents.get(), length));

  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  if (!g_key_file_load_from_data(key_file.get(), contents.get(), length, G_KEY_FILE_NONE, error.out()))
    throw StoreError(path + ": " + error->message);

  ParameterMap parameters;
  for (const auto &[name, line] : lines) {
    GUniqueOutPtr<GError> value_error;
    GUniquePtr<char> value(
        g_key_file_get_string(key_file.get(), kStoreGroup, name.c_str(), value_error.out()));
    // GLib hands back a best-effort string along with the error.
    if (value_error || !value)
      fail_at(path, line, "the value of " + quoted(name) + " contains an invalid escape sequence");
    parameters.emplace(name, value.get());
  }
  return parameters;
}

std::string format_parameter_file(const ParameterMap &parameters) {
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  for (const auto &[name, value] : parameters)
    g_key_file_set_string(key_file.get(), kStoreGroup, name.c_str(), value.c_str());
  gsize length = 0;
  GUniquePtr<char> data(g_key_file_to_data(key_file.get(), &length, nullptr));
  return std::string(data.get(), length);
}

ParameterStore::ParameterStore(std::string store_path, const std::optional<std::string> &defaults_path)
    : path_(std::move(store_path)) {
  if (defaults_path) defaults_ = read_parameter_file(*defaults_path, false);
  stored_ = read_parameter_file(path_, true);
}

ParameterStore::ParameterStore(std::string store_path, ParameterMap defaults)
    : path_(std::move(store_path)),
      defaults_(std::move(defaults)),
      stored_(read_parameter_file(path_, true)) {}

guint ParameterStore::remove_stale_temporaries() {
  GUniquePtr<char> directory(g_path_get_dirname(path_.c_str()));
  if (!directory_lock_) {
    UniqueFd fd(open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return 0;
    directory_lock_ = std::move(fd);
  }
  // g_file_set_contents_full writes "<store>.XXXXXX" next to the store.
  GUniquePtr<char> base(g_path_get_basename(path_.c_str()));
  const std::string prefix = std::string(base.get()) + ".";
  constexpr gsize kSuffixLength = 6;
  GUniquePtr<GDir> dir(g_dir_open(directory.get(), 0, nullptr));
  if (!dir) return 0;
  guint removed = 0;
  while (const gchar *entry = g_dir_read_name(dir.get())) {
    const std::string_view name(entry);
    if (name.size() != prefix.size() + kSuffixLength || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view suffix = name.substr(prefix.size());
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return g_ascii_isalnum(c); })) continue;
    GUniquePtr<char> file(g_build_filename(directory.get(), entry, nullptr));
    if (g_unlink(file.get()) == 0) removed++;
  }
  return removed;
}

const std::string *ParameterStore::find(const std::string &name) const {
  if (auto it = stored_.find(name); it != stored_.end()) return &it->second;
  if (auto it = defaults_.find(name); it != defaults_.end()) return &it->second;
  return nullptr;
}

ParameterMap ParameterStore::all() const {
  ParameterMap merged = stored_;
  merged.insert(defaults_.begin(), defaults_.end());
  return merged;
}

void ParameterStore::set(const std::string &name, const std::string &value) {
  stored_.insert_or_assign(name, value);
  dirty_ = true;
}

bool ParameterStore::reset(const std::string &name) {
  if (stored_.erase(name) == 0) return false;
  dirty_ = true;
  return true;
}

void ParameterStore::sync() {
  const std::string text = format_parameter_file(stored_);
  GUniqueOutPtr<GError> error;
  if (!g_file_set_contents_full(
          path_.c_str(), text.data(), static_cast<gssize>(text.size()),
          static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
          0600, error.out()))
    throw StoreError(error->message, static_cast<GFileError>(error->code));
  // The rename is durable only once the directory itself is on disk.
  GUniquePtr<char> directory(g_path_get_dirname(path_.c_str()));
  UniqueFd fd(open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || fsync(fd.get()) != 0) {
    const int saved = errno;
    throw StoreError(
        std::string("Could not flush the directory “") + directory.get() + "”: " + g_strerror(saved),
        g_file_error_from_errno(saved));
  }
  dirty_ = false;
}

}  // namespace kelvane::service
