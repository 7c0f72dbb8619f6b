// What a KelvaneStore holds, for the files that implement its calls.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "change_feed.h"
#include "glib_ptr.h"
#include "kelvane_store.h"
#include "snapshot_access.h"

namespace kelvane::store {

struct StoreState {
  GRef<GDBusConnection> connection;
  // Unset: the default snapshot; empty: none.
  std::optional<std::string> snapshot_path;
  // Set by the initialisation; both stay for the store's life.
  std::shared_ptr<SnapshotAccess> snapshot;
  std::unique_ptr<ChangeFeed> feed;
  // Delivers the changed signal in the creator's context.
  std::shared_ptr<ChangeListener> changed_listener;
  bool initialized = false;
};

StoreState &store_state(KelvaneStore *store);

// The waits (store_wait.cpp).
void start_wait(KelvaneStore *store, const char *name, const char *value, int timeout_ms,
                GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data);

}  // namespace kelvane::store
