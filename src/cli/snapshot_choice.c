/*
 * Decides from two environment variables; secure_getenv needs _GNU_SOURCE before the first
 * include.
 */
#define _GNU_SOURCE
#include "snapshot_choice.h"

#include <stdlib.h>

int kelvanectl_snapshot_serves(void) {
  return secure_getenv("KELVANE_SNAPSHOT") != NULL || secure_getenv("DBUS_SYSTEM_BUS_ADDRESS") == NULL;
}
