// Where the store hears of changes: the snapshot's change word and ring,
// read by a watcher thread, and the service's Changed signal for the names
// the snapshot does not serve. Each listener gets the names in its own
// main context, coalesced to one delivery per iteration of it.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glib_ptr.h"
#include "snapshot_access.h"

namespace kelvane::store {

class ChangeFeed;

// The names changed since the last delivery, in order; nullptr when some
// changes could not be told apart (read everything watched again).
using ChangeHandler = std::function<void(const std::vector<std::string> *names)>;

class ChangeListener : public std::enable_shared_from_this<ChangeListener> {
 public:
  // Use ChangeFeed::listen().
  ChangeListener(GMainContext *context, ChangeHandler handler);
  ~ChangeListener();
  ChangeListener(const ChangeListener &) = delete;
  ChangeListener &operator=(const ChangeListener &) = delete;

  // From any thread: queues @names (nullptr: everything) for delivery in
  // the listener's context.
  void post(const std::vector<std::string> *names);
  // In the listener's context: nothing is delivered after this.
  void close();

 private:
  friend class ChangeFeed;
  static gboolean dispatch(gpointer data);
  static void on_changed_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                                GVariant *parameters, gpointer data);

  GRef<GMainContext> context_;
  ChangeHandler handler_;
  // What the bus signal's names are checked against (nullptr: no snapshot).
  std::shared_ptr<SnapshotAccess> snapshot_;
  GRef<GDBusConnection> connection_;
  guint subscription_ = 0;

  std::mutex mutex_;
  bool closed_ = false;
  // The delivery queued in context_, destroyed by close().
  GSource *source_ = nullptr;
  std::vector<std::string> pending_;
  bool everything_ = false;
  bool scheduled_ = false;
};

class ChangeFeed {
 public:
  // @snapshot may be nullptr: then the bus signal tells every change.
  ChangeFeed(GDBusConnection *connection, std::shared_ptr<SnapshotAccess> snapshot);
  // Stops the watcher; it leaves within one of its waits, holding what it
  // needs until then.
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed &) = delete;
  ChangeFeed &operator=(const ChangeFeed &) = delete;

  // A listener in @context (subscribed to the bus signal in it); call
  // close() on it in that context before dropping it. The service names
  // read-protected parameters only to connections that asked for them
  // (Store1.WatchProtected), which each listener does; with @resync, the
  // listener is told to read everything again once the service has taken
  // the request, so that a change made while it was on its way is not lost.
  std::shared_ptr<ChangeListener> listen(GMainContext *context, ChangeHandler handler, bool resync = false);

 private:
  struct Shared {
    std::shared_ptr<SnapshotAccess> snapshot;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<ChangeListener>> listeners;
    void publish(const std::vector<std::string> *names);
  };
  // The watcher thread's loop; @shared is the thread's own copy.
  static void watch(const std::shared_ptr<Shared> &shared, uint64_t cursor, uint32_t word);

  GRef<GDBusConnection> connection_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kelvane::store
