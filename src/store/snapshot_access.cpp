/*
 * Answers reads from a shared snapshot and points the caller to the service when the snapshot
 * cannot answer. Calls into the mapping hold the lock as readers, so it cannot be swapped under
 * them; reopen_locked swaps it with the writer side held. A single or batch read that meets a
 * retired generation may remap it and read once more, while refresh waits for the lock and raises
 * a flag that makes batch reads and listings step aside.
 */
#include "snapshot_access.h"

#include <errno.h>

#include <algorithm>
#include <memory>

namespace kelvane::store {

namespace {

// A listing that keeps meeting changes is left to the service after this
// many attempts, as the reader bounds its own retries.
constexpr int kListAttempts = 8;

// Results without a case of their own, a stale one included, fall to kAskService, so a new result
// code would be sent to the service too.
SnapshotAnswer answer_of(KelvaneSnapshotResult result) {
  switch (result) {
    case KELVANE_SNAPSHOT_FOUND:
      return SnapshotAnswer::kFound;
    case KELVANE_SNAPSHOT_UNKNOWN:
      return SnapshotAnswer::kUnknown;
    case KELVANE_SNAPSHOT_BUFFER_TOO_SMALL:
      return SnapshotAnswer::kBufferTooSmall;
    default:
      return SnapshotAnswer::kAskService;
  }
}

class ReaderLock {
 public:
  explicit ReaderLock(GRWLock *lock) : lock_(lock) { g_rw_lock_reader_lock(lock_); }
  ~ReaderLock() { g_rw_lock_reader_unlock(lock_); }
  ReaderLock(const ReaderLock &) = delete;
  ReaderLock &operator=(const ReaderLock &) = delete;

 private:
  GRWLock *lock_;
};

}  // namespace

std::shared_ptr<SnapshotAccess> SnapshotAccess::open(const char *path) {
  KelvaneSnapshot *snapshot = nullptr;
  if (kelvane_snapshot_open(path, &snapshot) != 0) return nullptr;
  return std::shared_ptr<SnapshotAccess>(new SnapshotAccess(snapshot));
}

SnapshotAccess::SnapshotAccess(KelvaneSnapshot *snapshot) : snapshot_(snapshot) { g_rw_lock_init(&lock_); }

SnapshotAccess::~SnapshotAccess() {
  kelvane_snapshot_close(snapshot_);
  g_rw_lock_clear(&lock_);
}

SnapshotAnswer SnapshotAccess::get(std::string_view name, char *buffer, size_t buffer_size,
                                   size_t *value_len) {
  for (int attempt = 0; attempt < 2; attempt++) {
    KelvaneSnapshotResult result;
    {
      // The inner scope ends this hold before try_refresh_from_reader runs; a thread still holding
      // the reader side would make its own writer trylock fail.
      ReaderLock hold(&lock_);
      result = kelvane_snapshot_get(snapshot_, name.data(), name.size(), buffer, buffer_size, value_len);
    }
    if (result != KELVANE_SNAPSHOT_STALE) return answer_of(result);
    try_refresh_from_reader();
  }
  return SnapshotAnswer::kAskService;
}

SnapshotAnswer SnapshotAccess::get_many(KelvaneSnapshotItem *items, size_t n_items, char *buffer,
                                        size_t buffer_size) {
  if (stepping_aside()) return SnapshotAnswer::kAskService;
  for (int attempt = 0; attempt < 2; attempt++) {
    KelvaneSnapshotResult result;
    {
      ReaderLock hold(&lock_);
      result = kelvane_snapshot_get_many(snapshot_, items, n_items, buffer, buffer_size);
    }
    if (result != KELVANE_SNAPSHOT_STALE) {
      if (result != KELVANE_SNAPSHOT_FOUND) return answer_of(result);
      // One name the snapshot cannot answer sends them all to the service,
      // so that the answer stays one moment's.
      for (size_t i = 0; i < n_items; i++)
        if (items[i].result == KELVANE_SNAPSHOT_ASK_SERVICE) return SnapshotAnswer::kAskService;
      // Says only that no item needs the service; a name may still be unknown, so the caller has
      // to look at each item's own result.
      return SnapshotAnswer::kFound;
    }
    try_refresh_from_reader();
  }
  return SnapshotAnswer::kAskService;
}

SnapshotAnswer SnapshotAccess::list(std::string_view prefix,
                                    std::vector<std::pair<std::string, std::string>> &found) {
  auto value = std::make_unique<char[]>(KELVANE_SNAPSHOT_MAX_VALUE + 1);
  char name[KELVANE_SNAPSHOT_MAX_NAME + 1];
  if (stepping_aside()) return SnapshotAnswer::kAskService;
  ReaderLock hold(&lock_);
  for (int attempt = 0; attempt < kListAttempts; attempt++) {
    found.clear();
    KelvaneSnapshotIter iter;
    if (kelvane_snapshot_iter_init(&iter, snapshot_, prefix.data(), prefix.size()) != KELVANE_SNAPSHOT_FOUND)
      return SnapshotAnswer::kAskService;
    KelvaneSnapshotResult result;
    size_t name_len = 0, value_len = 0;
    while ((result = kelvane_snapshot_iter_next(&iter, name, sizeof name, &name_len, value.get(),
                                                KELVANE_SNAPSHOT_MAX_VALUE + 1, &value_len)) ==
           KELVANE_SNAPSHOT_FOUND)
      found.emplace_back(std::string(name, name_len), std::string(value.get(), value_len));
    // A change in mid-walk voids the pairs gathered so far, and the next attempt clears them.
    // After the eighth, partial pairs are left in @found, so it counts only with kFound.
    if (result == KELVANE_SNAPSHOT_CHANGED) continue;
    if (result != KELVANE_SNAPSHOT_END) return SnapshotAnswer::kAskService;
    std::sort(found.begin(), found.end());
    return SnapshotAnswer::kFound;
  }
  return SnapshotAnswer::kAskService;
}

// One byte of room is enough: a longer value gives kBufferTooSmall, which counts as served, and so
// does kUnknown.
bool SnapshotAccess::serves(std::string_view name) {
  char byte[1];
  size_t length = 0;
  return get(name, byte, sizeof byte, &length) != SnapshotAnswer::kAskService;
}

bool SnapshotAccess::live() {
  if (stepping_aside()) return false;
  ReaderLock hold(&lock_);
  return kelvane_snapshot_is_live(snapshot_) != 0;
}

uint64_t SnapshotAccess::commit_seq() {
  ReaderLock hold(&lock_);
  return kelvane_snapshot_commit_seq(snapshot_);
}

uint32_t SnapshotAccess::change_word() {
  ReaderLock hold(&lock_);
  return kelvane_snapshot_change_word(snapshot_);
}

// The reader lock is held for the whole sleep, so a refresh from another thread waits behind it
// and a remap tried by a read path gives up meanwhile.
void SnapshotAccess::wait(uint32_t seen, int timeout_ms) {
  ReaderLock hold(&lock_);
  kelvane_snapshot_wait(snapshot_, seen, timeout_ms);
}

SnapshotAccess::Changes SnapshotAccess::changes_since(uint64_t *cursor, std::vector<std::string> &names) {
  char name[KELVANE_SNAPSHOT_MAX_NAME + 1];
  ReaderLock hold(&lock_);
  for (;;) {
    size_t name_len = 0;
    // The reader works on a copy, so *cursor moves only past names already appended, and after
    // kRetired it still marks where to go on.
    uint64_t next = *cursor;
    KelvaneSnapshotResult result =
        kelvane_snapshot_next_change(snapshot_, &next, name, sizeof name, &name_len);
    if (result == KELVANE_SNAPSHOT_FOUND) {
      *cursor = next;
      names.emplace_back(name, name_len);
      continue;
    }
    if (result == KELVANE_SNAPSHOT_END) return Changes::kComplete;
    if (result == KELVANE_SNAPSHOT_STALE) return Changes::kRetired;
    // Fell behind, or a damaged entry: what changed meanwhile cannot be
    // told.
    *cursor = kelvane_snapshot_commit_seq(snapshot_);
    return Changes::kFellBehind;
  }
}

bool SnapshotAccess::refresh() {
  // Raised before the lock is asked for, so that new batch reads and listings stay out while this
  // waits, and lowered only once the lock is free again.
  refresh_pending_.store(true, std::memory_order_release);
  g_rw_lock_writer_lock(&lock_);
  bool now_live = reopen_locked();
  g_rw_lock_writer_unlock(&lock_);
  refresh_pending_.store(false, std::memory_order_release);
  return now_live;
}

void SnapshotAccess::try_refresh_from_reader() {
  const gint64 now = g_get_monotonic_time();
  gint64 last = last_reopen_.load(std::memory_order_relaxed);
  // With last at 5,000,000 and now at 5,400,000 the gap is 400,000 microseconds, under the
  // one-second interval, so nothing is done.
  if (now - last < kReopenIntervalUs) return;
  // Of several threads that saw the same last, one wins the exchange and goes on. The interval is
  // spent even if the trylock then fails.
  if (!last_reopen_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  // A read never waits for another thread's read to end.
  if (!g_rw_lock_writer_trylock(&lock_)) return;
  reopen_locked();
  g_rw_lock_writer_unlock(&lock_);
}

bool SnapshotAccess::reopen_locked() {
  // Another thread may have remapped before this one got the lock; a live generation is kept and
  // the timestamp stays as it was.
  if (kelvane_snapshot_is_live(snapshot_) != 0) return true;
  last_reopen_.store(g_get_monotonic_time(), std::memory_order_relaxed);
  return kelvane_snapshot_reopen(snapshot_) == 0 && kelvane_snapshot_is_live(snapshot_) != 0;
}

}  // namespace kelvane::store
