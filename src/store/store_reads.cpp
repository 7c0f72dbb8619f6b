#include "store_reads.h"

#include <memory>

#include "kelvane_store.h"

namespace kelvane::store {

namespace {

// Most values fit here; a longer one is read again into a buffer of its
// size.
constexpr size_t kSmallValue = 256;
// A value that keeps growing between two reads is left to the service.
constexpr int kReadAttempts = 4;

}  // namespace

SnapshotAnswer read_from_snapshot(SnapshotAccess *snapshot, std::string_view name, std::string &value) {
  if (snapshot == nullptr) return SnapshotAnswer::kAskService;
  char small[kSmallValue];
  size_t length = 0;
  SnapshotAnswer answer = snapshot->get(name, small, sizeof small, &length);
  for (int attempt = 0; answer == SnapshotAnswer::kBufferTooSmall && attempt < kReadAttempts; attempt++) {
    auto large = std::make_unique<char[]>(length + 1);
    answer = snapshot->get(name, large.get(), length + 1, &length);
    if (answer == SnapshotAnswer::kFound) value.assign(large.get(), length);
    if (answer != SnapshotAnswer::kBufferTooSmall) return answer;
  }
  if (answer == SnapshotAnswer::kFound) value.assign(small, length);
  if (answer == SnapshotAnswer::kBufferTooSmall) return SnapshotAnswer::kAskService;
  return answer;
}

GError *unknown_parameter_error(const char *name) {
  return g_error_new(KELVANE_STORE_ERROR, KELVANE_STORE_ERROR_UNKNOWN_PARAMETER, "No parameter named “%s”",
                     name);
}

}  // namespace kelvane::store
