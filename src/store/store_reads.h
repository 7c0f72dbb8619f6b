// Reads of one parameter, from the snapshot or the service: what
// kelvane_store_get() and the waits share.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "snapshot_access.h"

namespace kelvane::store {

// The snapshot's answer for @name; on kFound the value is in @value. Never
// kBufferTooSmall. With no snapshot, kAskService.
SnapshotAnswer read_from_snapshot(SnapshotAccess *snapshot, std::string_view name, std::string &value);

// The error an unknown parameter is answered with, worded as the service
// words it.
GError *unknown_parameter_error(const char *name);

}  // namespace kelvane::store
