// A wait for a parameter's value: read once, then again whenever the
// change feed names it, in the caller's context, until the value is the
// one waited for, the time is up or the caller cancels.
#include <memory>
#include <optional>
#include <string>

#include "kelvane_names.h"
#include "service_calls.h"
#include "store_reads.h"
#include "store_state.h"

namespace kelvane::store {

namespace {

// Each wait is an object that owns its GTask and keeps itself alive through self_ until finish()
// lets go. Feed notices and the initial read meet in check(), which asks the snapshot first and
// the service only when the snapshot can't answer. Values from both go through settle(), while
// timeout, cancellation and failed reads go straight to finish(). At most one service read is in
// flight, and changes arriving meanwhile are folded into one further read. finish() acts once;
// later calls just free what they are given.
class WaitOperation {
 public:
  WaitOperation(GTask *task, const char *name, const char *value) : task_(task), name_(name) {
    if (value != nullptr) value_ = value;
  }
  ~WaitOperation() { g_object_unref(task_); }
  WaitOperation(const WaitOperation &) = delete;
  WaitOperation &operator=(const WaitOperation &) = delete;

  static void start(const std::shared_ptr<WaitOperation> &self, int timeout_ms);

 private:
  KelvaneStore *store() const { return KELVANE_STORE(g_task_get_source_object(task_)); }
  void check();
  void read_from_service();
  // @data is a heap-allocated shared_ptr that on_reply() owns and deletes.
  static void on_reply(GObject *source, GAsyncResult *result, gpointer data);
  // Whether @value ends the wait; if so, finishes with it.
  bool settle(const std::string &value);
  // Takes ownership of both @value and @error.
  void finish(char *value, GError *error);
  void arm_timeout();

  GTask *task_;
  // The operation holds itself until it finishes.
  std::shared_ptr<WaitOperation> self_;
  std::string name_;
  // Unset accepts whatever value is read first; an empty string is a value to wait for like
  // another.
  std::optional<std::string> value_;
  std::shared_ptr<ChangeListener> listener_;
  int timeout_ms_ = -1;
  GSource *timeout_ = nullptr;
  GSource *cancelled_ = nullptr;
  // Cancels a read in flight when the wait ends first.
  GRef<GCancellable> read_cancellable_ = adopt_ref(g_cancellable_new());
  bool reading_ = false;
  bool read_again_ = false;
  bool done_ = false;
};

void WaitOperation::start(const std::shared_ptr<WaitOperation> &self, int timeout_ms) {
  WaitOperation *op = self.get();
  op->self_ = self;
  GMainContext *context = g_task_get_context(op->task_);
  // The listener first: a change after it is heard, one before it is seen
  // by the first read.
  StoreState &state = store_state(op->store());
  // The callback holds a bare pointer, so finish() has to close the listener before the operation
  // can go.
  op->listener_ = state.feed->listen(
      context,
      [op](const std::vector<std::string> *names) {
        // Without a list there is nothing to compare, so the value is read regardless.
        if (names == nullptr) {
          op->check();
          return;
        }
        for (const std::string &name : *names)
          if (name == op->name_) {
            // check() may finish the wait and free op, so the loop must not look at op->name_
            // again.
            op->check();
            return;
          }
      },
      true);
  op->timeout_ms_ = timeout_ms;
  if (GCancellable *cancellable = g_task_get_cancellable(op->task_)) {
    op->cancelled_ = g_cancellable_source_new(cancellable);
    g_source_set_callback(op->cancelled_, G_SOURCE_FUNC(+[](GCancellable *, gpointer data) {
                            auto *wait = static_cast<WaitOperation *>(data);
                            wait->finish(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                                                      "The wait was cancelled"));
                            return G_SOURCE_REMOVE;
                          }),
                          op, nullptr);
    g_source_attach(op->cancelled_, context);
  }
  // This may finish the wait at once; op stays valid below because start_wait()'s temporary
  // shared_ptr lives until start() returns.
  op->check();
  if (!op->reading_) op->arm_timeout();
}

void WaitOperation::arm_timeout() {
  // A timer already running is left alone, so later replies don't extend the wait. A negative
  // timeout sets no limit.
  if (done_ || timeout_ms_ < 0 || timeout_ != nullptr) return;
  timeout_ = g_timeout_source_new(static_cast<guint>(timeout_ms_));
  g_source_set_callback(
      timeout_,
      [](gpointer data) {
        auto *wait = static_cast<WaitOperation *>(data);
        wait->finish(nullptr, g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                                          "“%s” did not take the value in time", wait->name_.c_str()));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(timeout_, g_task_get_context(task_));
}

void WaitOperation::check() {
  if (done_) return;
  // The reply on its way may predate this change, so on_reply() reads once more. Three changes
  // during one read still cost one extra read.
  if (reading_) {
    read_again_ = true;
    return;
  }
  std::string value;
  switch (read_from_snapshot(store_state(store()).snapshot.get(), name_, value)) {
    case SnapshotAnswer::kFound:
      settle(value);
      return;
    // A parameter that doesn't exist yet may still appear, so the wait goes on.
    case SnapshotAnswer::kUnknown:
      return;
    default:
      read_from_service();
  }
}

void WaitOperation::read_from_service() {
  reading_ = true;
  read_again_ = false;
  // The call gets its own shared_ptr, so the operation outlives finish() until the reply is in.
  // self_ is still set here, since check() stops once done_ is true.
  call_service(store_state(store()).connection.get(), kInterfaceName, "GetParameter",
               g_variant_new("(s)", name_.c_str()), "(s)", read_cancellable_.get(), on_reply,
               new std::shared_ptr<WaitOperation>(self_));
}

void WaitOperation::on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<std::shared_ptr<WaitOperation>> hold(static_cast<std::shared_ptr<WaitOperation> *>(data));
  WaitOperation &self = **hold;
  GError *error = nullptr;
  GVariant *reply = call_service_finish(G_DBUS_CONNECTION(source), result, &error);
  // Cleared before anything below calls check(), which would otherwise only set read_again_.
  self.reading_ = false;
  if (self.done_) {
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
    return;
  }
  if (reply != nullptr) {
    const gchar *value = nullptr;
    // "&s" borrows the string from the reply, so settle() has to run before the unref.
    g_variant_get(reply, "(&s)", &value);
    const bool settled = self.settle(value);
    g_variant_unref(reply);
    if (settled) return;
  } else if (g_error_matches(error, KELVANE_STORE_ERROR, KELVANE_STORE_ERROR_UNKNOWN_PARAMETER)) {
    g_error_free(error);
  } else {
    self.finish(nullptr, error);
    return;
  }
  // The time runs from the first answer: a wait of 0 still reads once.
  self.arm_timeout();
  if (self.read_again_) self.check();
}

bool WaitOperation::settle(const std::string &value) {
  // Waiting for "on", a read of "off" returns false and the wait continues.
  if (value_ && *value_ != value) return false;
  finish(g_strndup(value.data(), value.size()), nullptr);
  return true;
}

void WaitOperation::finish(char *value, GError *error) {
  if (done_) {
    g_free(value);
    if (error != nullptr) g_error_free(error);
    return;
  }
  // Set before the cleanup, so that a call arriving from here on finds the wait over.
  done_ = true;
  listener_->close();
  for (GSource **source : {&timeout_, &cancelled_})
    if (*source != nullptr) {
      g_source_destroy(*source);
      g_source_unref(*source);
      *source = nullptr;
    }
  // A cancelled read still reaches on_reply(), which sees done_ and frees the result.
  g_cancellable_cancel(read_cancellable_.get());
  // Let go at the end of this call, or when a read in flight comes back.
  std::shared_ptr<WaitOperation> keep = std::move(self_);
  if (error != nullptr)
    g_task_return_error(task_, error);
  else
    g_task_return_pointer(task_, value, g_free);
}

}  // namespace

void start_wait(KelvaneStore *store, const char *name, const char *value, int timeout_ms,
                GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  // The operation takes over this reference and drops it in its destructor; the task in turn keeps
  // the store alive.
  GTask *task = g_task_new(store, cancellable, callback, user_data);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(kelvane_store_wait_async));
  WaitOperation::start(std::make_shared<WaitOperation>(task, name, value), timeout_ms);
}

}  // namespace kelvane::store
