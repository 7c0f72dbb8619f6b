/*
 * Answers reads from the shared snapshot and tells the caller when it has to ask the service
 * instead. A listing is all or nothing: it opens the snapshot, walks it and gives up on any result
 * it cannot use. SnapshotValues keeps one snapshot and one buffer across calls and decides name by
 * name, so read() changes shared state and must not run concurrently on one object.
 */
#include "snapshot_reads.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "snapshot_reader.h"

namespace kelvane::cli {
namespace {

struct SnapshotCloser {
  void operator()(KelvaneSnapshot *snapshot) const noexcept { kelvane_snapshot_close(snapshot); }
};

// A listing that changed under the reader is started again, a few times.
constexpr int kListAttempts = 4;

}  // namespace

std::optional<Parameters> list_from_snapshot(const std::string &prefix) {
  KelvaneSnapshot *opened = nullptr;
  if (kelvane_snapshot_open(nullptr, &opened) != 0) return std::nullopt;
  const std::unique_ptr<KelvaneSnapshot, SnapshotCloser> snapshot(opened);
  std::vector<char> value(KELVANE_SNAPSHOT_MAX_VALUE + 1);
  char name[KELVANE_SNAPSHOT_MAX_NAME + 1];
  for (int attempt = 0; attempt < kListAttempts; attempt++) {
    KelvaneSnapshotIter iter;
    if (kelvane_snapshot_iter_init(&iter, snapshot.get(), prefix.data(), prefix.size()) !=
        KELVANE_SNAPSHOT_FOUND)
      return std::nullopt;
    // Made anew for each attempt, so that entries from an abandoned pass never mix with those of
    // the next.
    Parameters listed;
    for (;;) {
      size_t name_len = 0;
      size_t value_len = 0;
      const KelvaneSnapshotResult r = kelvane_snapshot_iter_next(&iter, name, sizeof name, &name_len,
                                                                 value.data(), value.size(), &value_len);
      if (r == KELVANE_SNAPSHOT_FOUND) {
        listed.emplace_back(std::string(name, name_len), std::string(value.data(), value_len));
        continue;
      }
      if (r == KELVANE_SNAPSHOT_END) {
        std::sort(listed.begin(), listed.end());
        return listed;
      }
      // Leaves only the inner loop: the next attempt starts from a new iterator, and after the
      // fourth the function returns nothing.
      if (r == KELVANE_SNAPSHOT_CHANGED) break;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

SnapshotValues::SnapshotValues() : buffer_(KELVANE_SNAPSHOT_MAX_VALUE + 1) {
  if (kelvane_snapshot_open(nullptr, &snapshot_) != 0) snapshot_ = nullptr;
}

SnapshotValues::~SnapshotValues() { kelvane_snapshot_close(snapshot_); }

std::vector<std::string> SnapshotValues::read(const std::vector<std::string> &names,
                                              std::map<std::string, std::string> &values) {
  std::vector<std::string> ask;
  for (const std::string &name : names) {
    size_t length = 0;
    // Stands when no snapshot is open, which sends every name to the service.
    KelvaneSnapshotResult r = KELVANE_SNAPSHOT_ASK_SERVICE;
    if (snapshot_ != nullptr) {
      r = kelvane_snapshot_get(snapshot_, name.data(), name.size(), buffer_.data(), buffer_.size(), &length);
      // A new generation (a compaction, a restart) holds the same names.
      if (r == KELVANE_SNAPSHOT_STALE && kelvane_snapshot_reopen(snapshot_) == 0)
        r = kelvane_snapshot_get(snapshot_, name.data(), name.size(), buffer_.data(), buffer_.size(),
                                 &length);
    }
    // With a found, b unknown and c giving any other result, values gains a, the returned list is
    // {c}, and b is in neither. A snapshot still stale after the reopen, or one that cannot be
    // reopened, counts as c does.
    if (r == KELVANE_SNAPSHOT_FOUND)
      values.insert_or_assign(name, std::string(buffer_.data(), length));
    else if (r != KELVANE_SNAPSHOT_UNKNOWN)
      ask.push_back(name);
  }
  return ask;
}

}  // namespace kelvane::cli
