// The store's hold on the shared snapshot: one reader shared by the
// calling threads and the change watcher, and the one place that maps the
// file again once the service retired the generation it had.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "snapshot_reader.h"

namespace kelvane::store {

// What the snapshot said about a read.
enum class SnapshotAnswer {
  kFound,
  kUnknown,
  // Protected, too large, damaged, retired: ask the service.
  kAskService,
  kBufferTooSmall,
};

class SnapshotAccess {
 public:
  // Maps the snapshot at @path (nullptr: the default one, or the file
  // KELVANE_SNAPSHOT names); nullptr when there is none that passes the
  // reader's checks.
  static std::shared_ptr<SnapshotAccess> open(const char *path);
  ~SnapshotAccess();
  SnapshotAccess(const SnapshotAccess &) = delete;
  SnapshotAccess &operator=(const SnapshotAccess &) = delete;

  // Neither allocates nor blocks: a retired generation is mapped again only
  // when no other thread holds the reader.
  SnapshotAnswer get(std::string_view name, char *buffer, size_t buffer_size, size_t *value_len);
  SnapshotAnswer get_many(KelvaneSnapshotItem *items, size_t n_items, char *buffer, size_t buffer_size);
  // Every public parameter under @prefix, or kAskService.
  SnapshotAnswer list(std::string_view prefix, std::vector<std::pair<std::string, std::string>> &found);
  // Whether a read of @name is the snapshot's to answer.
  bool serves(std::string_view name);
  bool live();

  // For the watcher: where the change ring stands now.
  uint64_t commit_seq();
  uint32_t change_word();
  // Sleeps until the change word differs from @seen, at most @timeout_ms.
  void wait(uint32_t seen, int timeout_ms);
  enum class Changes { kComplete, kFellBehind, kRetired };
  // The names changed after *@cursor, appended to @names in order, with
  // *@cursor advanced past them. kFellBehind: the ring no longer reaches
  // back to *@cursor, which moves to now; kRetired: the rest is for the
  // next generation to tell.
  Changes changes_since(uint64_t *cursor, std::vector<std::string> &names);
  // Maps the current generation when the one held is retired; waits for
  // the readers to leave. True when a live generation is held afterwards.
  bool refresh();

 private:
  explicit SnapshotAccess(KelvaneSnapshot *snapshot);
  // A retired generation is mapped again at most this often by the read
  // paths (the watcher does it at once).
  static constexpr gint64 kReopenIntervalUs = G_USEC_PER_SEC;
  void try_refresh_from_reader();
  bool reopen_locked();

  // Whether the readers should step aside: the generation held is retired
  // (it only answers "stale") and the watcher waits to map the next one.
  bool stepping_aside() const { return refresh_pending_.load(std::memory_order_acquire); }

  KelvaneSnapshot *snapshot_;
  GRWLock lock_;
  // Set while refresh() waits for the lock: a steady stream of readers
  // would otherwise hold it off.
  std::atomic<bool> refresh_pending_{false};
  std::atomic<gint64> last_reopen_{0};
};

}  // namespace kelvane::store
