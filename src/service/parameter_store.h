// The parameters held by the service: a store file layered over an optional
// read-only defaults file, both in GLib's key-file format under the group
// [parameters].
#pragma once

#include <glib.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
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
// error otherwise. Throws StoreError.
ParameterMap read_parameter_file(const std::string &path, bool missing_is_empty);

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
  void set_defaults(ParameterMap defaults) { defaults_ = std::move(defaults); }

  // The value of @name, from the store or else from the defaults.
  const std::string *find(const std::string &name) const;
  // Every parameter, the store's values taking precedence.
  ParameterMap all() const;

  // The values of the store alone, without the defaults.
  const ParameterMap &stored() const { return stored_; }

  void set(const std::string &name, const std::string &value);
  // Removes the stored value of @name, so that its default (if any) shows
  // again. Returns false when nothing was stored.
  bool reset(const std::string &name);
  bool has_unsynchronised_changes() const { return dirty_; }

  // Writes the store file atomically and durably with mode 0600: a
  // temporary file in the same directory, fsync, rename, fsync of the
  // directory. The defaults are never written. Throws StoreError; the
  // changes then stay unsynchronised.
  void sync();

  // Takes an exclusive lock on the store's directory for the life of the
  // process and removes the temporary files that a synchronisation killed
  // half-way left behind. Another instance holding the lock may be writing
  // its own temporary file, so then nothing is removed. Returns the number
  // of files removed.
  guint remove_stale_temporaries();

 private:
  std::string path_;
  ParameterMap defaults_;
  ParameterMap stored_;
  bool dirty_ = false;
  UniqueFd directory_lock_;
};

}  // namespace kelvane::service
