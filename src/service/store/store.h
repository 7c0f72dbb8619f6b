// The parameters held by the service: a store file layered over an optional
// read-only defaults file, both in GLib's key-file format under the group
// [parameters].
#pragma once

#include <glib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "store_format.h"
#include "store_table.h"
#include "store_temporary_names.h"

namespace kelvane::service {

// The stored values at one moment, for a writer in another thread.
struct StoreSnapshot {
  TableBlocks blocks;
  gsize count = 0;
  // Of the store's changes, the number this snapshot holds.
  guint64 version = 0;
};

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
  FoundValue find(std::string_view name) const;
  // Whether @name has a value of its own in the store.
  bool is_stored(std::string_view name) const { return static_cast<bool>(stored_.find(name)); }
  // Every parameter, the store's values taking precedence.
  ParameterMap all() const;
  // Calls @visit(name, value) for every parameter in name order, the
  // store's values taking precedence, without copying them. Both are
  // StoreText.
  template <typename Visit>
  void for_each(Visit &&visit) const;
  // The same for the names that start with @prefix, with a third argument
  // that tells whether the value is stored (else a default).
  template <typename Visit>
  void for_each_with_prefix(std::string_view prefix, Visit &&visit) const;

  // The parameters as GetParameters with no names answers them: how many
  // there are, and their names and values in bytes.
  gsize parameter_count() const { return count_; }
  gsize total_size() const { return total_size_; }
  // The same after set(@name, @value), which leaves the store unchanged.
  std::pair<gsize, gsize> footprint_after_set(std::string_view name, gsize value_size) const;
  // Counts every change of what the parameters are, defaults included: a
  // reply built from the parameters stays right while it stays the same.
  guint64 generation() const { return generation_; }

  void set(std::string_view name, std::string_view value);
  // Removes the stored value of @name, so that its default (if any) shows
  // again. Returns false when nothing was stored.
  bool reset(std::string_view name);
  // Whether the store holds changes that are not on disk yet. Safe from
  // any thread.
  bool has_unsynchronised_changes() const { return version_.load() != durable_version_.load(); }
  // The same, or the store file is no longer the one last written or read
  // (removed, replaced, edited): a synchronisation then writes it anew.
  bool needs_write() const;

  StoreSnapshot snapshot() const;
  // Writes @snapshot atomically and durably with mode 0600: a temporary
  // file in the same directory (temporary_template), fsync, rename, fsync
  // of the directory. The defaults are never written. Safe from any
  // thread; writes of one store take turns, and a snapshot older than the
  // one on disk is not written. Throws StoreError, leaving no temporary
  // file behind; the changes then stay unsynchronised.
  void write(const StoreSnapshot &snapshot);
  // write(snapshot()).
  void sync();

 private:
  // What identifies the file on disk: it is ours as long as it is the same.
  struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    gint64 mtime_ns = 0;
    bool operator==(const FileIdentity &) const = default;
  };
  static FileIdentity identity_of(const struct stat *info);

  void load();
  void recount();
  void changed_stored();

  std::string path_;
  ParameterMap defaults_;
  ParameterTable stored_;
  gsize count_ = 0;
  gsize total_size_ = 0;
  guint64 generation_ = 0;
  std::atomic<guint64> version_{0};
  std::atomic<guint64> durable_version_{0};
  // Held while writing; guards what follows.
  mutable std::mutex write_mutex_;
  FileIdentity on_disk_;
};

template <typename Visit>
void ParameterStore::for_each(Visit &&visit) const {
  for_each_with_prefix({}, [&](const StoreText &name, const StoreText &value, bool) { visit(name, value); });
}

template <typename Visit>
void ParameterStore::for_each_with_prefix(std::string_view prefix, Visit &&visit) const {
  auto stored = stored_.seek(prefix);
  auto fallback = defaults_.lower_bound(prefix);
  auto has_prefix = [&](std::string_view name) { return name.substr(0, prefix.size()) == prefix; };
  bool more_stored = stored.valid() && has_prefix(stored.name());
  bool more_defaults = fallback != defaults_.end() && has_prefix(fallback->first);
  while (more_stored || more_defaults) {
    const int order = !more_defaults ? -1
                      : !more_stored ? 1
                                     : stored.name().compare(std::string_view(fallback->first));
    if (order <= 0) {
      visit(stored.name(), stored.value(), true);
      stored.next();
      more_stored = stored.valid() && has_prefix(stored.name());
    } else {
      visit(StoreText(fallback->first), StoreText(fallback->second), false);
    }
    if (order >= 0) {
      ++fallback;
      more_defaults = fallback != defaults_.end() && has_prefix(fallback->first);
    }
  }
}

}  // namespace kelvane::service
