#include "change_feed.h"

#include <memory>

#include <utility>

#include "kelvane_names.h"

namespace kelvane::store {

namespace {

// How long the watcher sleeps on the change word before it looks whether
// the store is gone: the longest it outlives its store.
constexpr int kWatchSliceMs = 200;
// How often the watcher tries to map the file again while the service has
// none published (stopped, or restarting).
constexpr int kRetiredRetryMs = 1000;

}  // namespace

ChangeListener::ChangeListener(GMainContext *context, ChangeHandler handler)
    : context_(context), handler_(std::move(handler)) {}

ChangeListener::~ChangeListener() {
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
  if (source_ != nullptr) g_source_unref(source_);
}

void ChangeListener::post(const std::vector<std::string> *names) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (closed_) return;
  if (names == nullptr)
    everything_ = true;
  else
    pending_.insert(pending_.end(), names->begin(), names->end());
  if (scheduled_) return;
  scheduled_ = true;
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, dispatch, new std::shared_ptr<ChangeListener>(shared_from_this()),
                        [](gpointer data) { delete static_cast<std::shared_ptr<ChangeListener> *>(data); });
  g_source_attach(source, context_.get());
  source_ = source;
}

gboolean ChangeListener::dispatch(gpointer data) {
  ChangeListener &self = **static_cast<std::shared_ptr<ChangeListener> *>(data);
  std::vector<std::string> names;
  bool everything;
  {
    std::lock_guard<std::mutex> hold(self.mutex_);
    names.swap(self.pending_);
    everything = self.everything_;
    self.everything_ = false;
    self.scheduled_ = false;
    g_source_unref(self.source_);
    self.source_ = nullptr;
    if (self.closed_) return G_SOURCE_REMOVE;
  }
  // A copy: the handler may close the listener.
  ChangeHandler handler = self.handler_;
  handler(everything ? nullptr : &names);
  return G_SOURCE_REMOVE;
}

void ChangeListener::close() {
  GSource *queued = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    queued = source_;
    source_ = nullptr;
  }
  // The queued delivery holds this listener, and this listener its
  // context.
  if (queued != nullptr) {
    g_source_destroy(queued);
    g_source_unref(queued);
  }
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
  subscription_ = 0;
  // The handler may hold what owns this listener.
  handler_ = nullptr;
}

void ChangeListener::on_changed_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                       const gchar *, GVariant *parameters, gpointer data) {
  auto *self = static_cast<ChangeListener *>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(as)"))) return;
  GVariantIter *iter = nullptr;
  g_variant_get(parameters, "(as)", &iter);
  GUniquePtr<GVariantIter> owner(iter);
  std::vector<std::string> names;
  gsize length = 0;
  GVariant *child;
  while ((child = g_variant_iter_next_value(iter)) != nullptr) {
    const gchar *name = g_variant_get_string(child, &length);
    // The snapshot's ring tells of the names it serves.
    if (self->snapshot_ == nullptr || !self->snapshot_->serves(std::string_view(name, length)))
      names.emplace_back(name, length);
    g_variant_unref(child);
  }
  if (!names.empty()) self->post(&names);
}

void ChangeFeed::Shared::publish(const std::vector<std::string> *names) {
  std::lock_guard<std::mutex> hold(mutex);
  for (auto each = listeners.begin(); each != listeners.end();) {
    if (auto listener = each->lock()) {
      listener->post(names);
      ++each;
    } else {
      each = listeners.erase(each);
    }
  }
}

ChangeFeed::ChangeFeed(GDBusConnection *connection, std::shared_ptr<SnapshotAccess> snapshot)
    : connection_(connection) {
  shared_->snapshot = std::move(snapshot);
  if (shared_->snapshot == nullptr) return;
  // Read before the constructor returns: every change after it is told.
  const uint32_t word = shared_->snapshot->change_word();
  const uint64_t cursor = shared_->snapshot->commit_seq();
  std::thread(watch, shared_, cursor, word).detach();
}

ChangeFeed::~ChangeFeed() { shared_->stop.store(true); }

std::shared_ptr<ChangeListener> ChangeFeed::listen(GMainContext *context, ChangeHandler handler,
                                                   bool resync) {
  auto listener = std::make_shared<ChangeListener>(context, std::move(handler));
  listener->snapshot_ = shared_->snapshot;
  listener->connection_ = connection_;
  // GDBus calls back in the thread-default context of the subscriber.
  g_main_context_push_thread_default(context);
  // No destroy notify: GDBus would call it in an idle of @context, which a
  // blocking wait's context never gets to run. GDBus calls back only while
  // the subscription exists, and close() ends it in this same context.
  listener->subscription_ = g_dbus_connection_signal_subscribe(
      connection_.get(), kBusName, kStoreInterfaceName, kChangedSignal, kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, ChangeListener::on_changed_signal, listener.get(), nullptr);
  // Without auto-start: a store made while the service is away does not
  // start it. A service that does not know the method, or refuses it, just
  // leaves the protected names out; either way the answer ends the window.
  auto *asked = resync ? new std::weak_ptr<ChangeListener>(listener) : nullptr;
  g_dbus_connection_call(
      connection_.get(), kBusName, kObjectPath, kStoreInterfaceName, "WatchProtected", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      asked == nullptr ? nullptr
                       : +[](GObject *source, GAsyncResult *result, gpointer data) {
                           std::unique_ptr<std::weak_ptr<ChangeListener>> weak(
                               static_cast<std::weak_ptr<ChangeListener> *>(data));
                           GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                           if (reply != nullptr) g_variant_unref(reply);
                           if (auto listener = weak->lock()) listener->post(nullptr);
                         },
      asked);
  g_main_context_pop_thread_default(context);
  if (shared_->snapshot != nullptr) {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    shared_->listeners.push_back(listener);
  }
  return listener;
}

void ChangeFeed::watch(const std::shared_ptr<Shared> &shared, uint64_t cursor, uint32_t word) {
  SnapshotAccess &snapshot = *shared->snapshot;
  std::vector<std::string> names;
  while (!shared->stop.load()) {
    snapshot.wait(word, kWatchSliceMs);
    const uint32_t now = snapshot.change_word();
    if (now == word) continue;
    word = now;
    names.clear();
    SnapshotAccess::Changes read = snapshot.changes_since(&cursor, names);
    if (read == SnapshotAccess::Changes::kRetired || !snapshot.live()) {
      // The next generation continues the sequence, so its ring may still
      // tell what happened since the cursor.
      while (!snapshot.refresh() && !shared->stop.load())
        snapshot.wait(snapshot.change_word(), kRetiredRetryMs);
      if (shared->stop.load()) break;
      word = snapshot.change_word();
      SnapshotAccess::Changes rest = snapshot.changes_since(&cursor, names);
      if (read != SnapshotAccess::Changes::kFellBehind) read = rest;
    }
    if (read != SnapshotAccess::Changes::kComplete) {
      shared->publish(nullptr);
    } else if (!names.empty()) {
      shared->publish(&names);
    }
  }
}

}  // namespace kelvane::store
