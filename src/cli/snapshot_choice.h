/* Whether kelvanectl may read the shared snapshot instead of asking the
 * service: one rule for the front (C) and the body (C++). */
#ifndef KELVANECTL_SNAPSHOT_CHOICE_H
#define KELVANECTL_SNAPSHOT_CHOICE_H

#ifdef __cplusplus
extern "C" {
#endif

/* For the system bus as sd-bus finds it: the snapshot that
 * KELVANE_SNAPSHOT names, or the default one when DBUS_SYSTEM_BUS_ADDRESS
 * does not name another bus (whose service's snapshot, if any, the
 * environment has to name as well). A set-id process ignores both
 * variables, as sd-bus and the snapshot's reader do. */
int kelvanectl_snapshot_serves(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVANECTL_SNAPSHOT_CHOICE_H */
