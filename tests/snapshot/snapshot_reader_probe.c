/* A reader in a process of its own, for the churn test: reads the churn's
 * names until the writer sets churn.stop, then prints its counts (reads,
 * found, torn, wrong) and exits 0. Plain C against the reader's header. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "snapshot_reader.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const unsigned names = (unsigned)atoi(argv[2]);
  KelvaneSnapshot *snapshot = NULL;
  if (kelvane_snapshot_open(argv[1], &snapshot) != 0) return 3;
  static char buffer[KELVANE_SNAPSHOT_MAX_VALUE + 1];
  static char expected[KELVANE_SNAPSHOT_MAX_VALUE + 1];
  unsigned long long newest[256] = {0};
  long reads = 0, found = 0, torn = 0, wrong = 0;
  unsigned i = 0;
  for (;;) {
    size_t len = 0;
    if (kelvane_snapshot_get(snapshot, "churn.stop", 10, buffer, sizeof buffer, &len) ==
        KELVANE_SNAPSHOT_FOUND)
      break;
    i = (i + 5) % names;
    char name[32];
    const int name_len = snprintf(name, sizeof name, "churn.n%u", i);
    const KelvaneSnapshotResult result =
        kelvane_snapshot_get(snapshot, name, (size_t)name_len, buffer, sizeof buffer, &len);
    reads++;
    if (result == KELVANE_SNAPSHOT_STALE) {
      if (kelvane_snapshot_reopen(snapshot) != 0) wrong++;
      continue;
    }
    if (result != KELVANE_SNAPSHOT_FOUND) continue;
    found++;
    unsigned index = 0;
    unsigned long long counter = 0;
    size_t size = 0;
    if (sscanf(buffer, "%u:%llu:%zu:", &index, &counter, &size) != 3 || index != i) {
      torn++;
      continue;
    }
    /* The same pattern as churn_value(): at least its head. */
    int n = snprintf(expected, sizeof expected, "%u:%llu:%zu:", index, counter, size);
    if (size < (size_t)n) size = (size_t)n;
    if (size != len) {
      torn++;
      continue;
    }
    unsigned long long x = index * 0x9e3779b97f4a7c15ull ^ counter;
    for (size_t k = (size_t)n; k < size && k < sizeof expected - 1; k++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      expected[k] = (char)('a' + (x >> 59));
    }
    if (memcmp(expected, buffer, len) != 0) {
      torn++;
      continue;
    }
    if (counter < newest[i % 256]) wrong++;
    newest[i % 256] = counter;
  }
  printf("%ld %ld %ld %ld\n", reads, found, torn, wrong);
  kelvane_snapshot_close(snapshot);
  return 0;
}
