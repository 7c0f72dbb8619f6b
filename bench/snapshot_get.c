/* The least a process can do to read one public parameter: one pread-based
 * read of the snapshot, the value on standard output. Exit 0 when found, 1
 * when the snapshot cannot answer. For the per-process rows: what a
 * command-line `get` from the snapshot costs at the floor.
 *
 *   snapshot_get PATH NAME */
#include <stdio.h>
#include <string.h>

#include "snapshot_reader.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  static char value[KELVANE_SNAPSHOT_MAX_VALUE + 1];
  size_t len = 0;
  if (kelvane_snapshot_read_once(argv[1], argv[2], strlen(argv[2]), value, sizeof value, &len) !=
      KELVANE_SNAPSHOT_FOUND)
    return 1;
  value[len] = '\n';
  fwrite(value, 1, len + 1, stdout);
  return 0;
}
