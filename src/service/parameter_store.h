// The parameters held by the service: a store file layered over an optional
// read-only defaults file, both in GLib's key-file format under the group
// [parameters].
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "glib_ptr.h"
#include "kelvane_names.h"

namespace kelvane::service {

// A store or defaults file that cannot be read or written. The message of a
// file that cannot be read names the file and, for a syntax error, the
// line; @code is the file error behind it, where there is one.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string &message, GFileError code = G_FILE_ERROR_FAILED)
      : std::runtime_error(message), code_(code) {}

  GFileError code() const noexcept { return code_; }

 private:
  GFileError code_;
};

using ParameterMap = std::map<std::string, std::string>;

// Reads @path. A missing file is an empty map when @missing_is_empty, an
// error otherwise; anything but a regular file (a FIFO, a device, a
// directory) is an error, found without blocking on it. Throws StoreError.
ParameterMap read_parameter_file(const std::string &path, bool missing_is_empty);

// "a FIFO", "a directory"… for messages about a file of type @mode.
std::string file_type_name(mode_t mode);

// What a synchronisation of the store @store_path names its temporary
// file, as a g_mkstemp template: hidden, next to the store, and marked as
// kelvaned's own so that nothing an administrator keeps there ever matches.
std::string temporary_template(const std::string &store_path);
// Whether @file_name (a name in the store's directory, without the
// directory) is a temporary file that a synchronisation of @store_path made.
bool is_temporary_name(const std::string &store_path, std::string_view file_name);

// The text of a store file holding @parameters, as the key-file writer
// escapes it.
std::string format_parameter_file(const ParameterMap &parameters);

class ParameterStore {
 public:
  // Loads @store_path (missing: empty) over @defaults_path (if given; must
  // exist). Throws StoreError.
  ParameterStore(std::string store_path, const std::optional<std::string> &defaults_path);
  // Loads @store_path (missing: empty) over @defaults. Throws StoreError.
  ParameterStore(std::string store_path, ParameterMap defaults);
  ParameterStore(const ParameterStore &) = delete;
  ParameterStore &operator=(const ParameterStore &) = delete;

  const std::string &path() const { return path_; }
  gsize store_count() const { return stored_.size(); }
  gsize defaults_count() const { return defaults_.size(); }
  const ParameterMap &defaults() const { return defaults_; }
  // Replaces the defaults; the stored values stay as they are.
  void set_defaults(ParameterMap defaults);

  // The value of @name, from the store or else from the defaults.
  const std::string *find(const std::string &name) const;
  // Every parameter, the store's values taking precedence.
  ParameterMap all() const;
  // Calls @visit(name, value) for every parameter in name order, the
  // store's values taking precedence, without copying them.
  template <typename Visit>
  void for_each(Visit &&visit) const;

  // The parameters as GetParameters with no names answers them: how many
  // there are, and their names and values in bytes.
  gsize parameter_count() const { return count_; }
  gsize total_size() const { return total_size_; }
  // The same after set(@name, @value), which leaves the store unchanged.
  std::pair<gsize, gsize> footprint_after_set(const std::string &name, gsize value_size) const;

  // The values of the store alone, without the defaults.
  const ParameterMap &stored() const { return stored_; }

  void set(const std::string &name, const std::string &value);
  // Removes the stored value of @name, so that its default (if any) shows
  // again. Returns false when nothing was stored.
  bool reset(const std::string &name);
  bool has_unsynchronised_changes() const { return dirty_; }

  // Writes the store file atomically and durably with mode 0600: a
  // temporary file in the same directory (temporary_template), fsync,
  // rename, fsync of the directory. The defaults are never written. Throws
  // StoreError, leaving no temporary file behind; the changes then stay
  // unsynchronised.
  void sync();

 private:
  void recount();

  std::string path_;
  ParameterMap defaults_;
  ParameterMap stored_;
  bool dirty_ = false;
  gsize count_ = 0;
  gsize total_size_ = 0;
};

template <typename Visit>
void ParameterStore::for_each(Visit &&visit) const {
  auto stored = stored_.begin();
  auto fallback = defaults_.begin();
  while (stored != stored_.end() || fallback != defaults_.end()) {
    if (fallback == defaults_.end() || (stored != stored_.end() && stored->first < fallback->first)) {
      visit(stored->first, stored->second);
      ++stored;
    } else if (stored == stored_.end() || fallback->first < stored->first) {
      visit(fallback->first, fallback->second);
      ++fallback;
    } else {
      visit(stored->first, stored->second);
      ++stored;
      ++fallback;
    }
  }
}

}  // namespace kelvane::service
