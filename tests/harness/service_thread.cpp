/*
 * Gives a test a D-Bus peer living on another thread, and a bounded way to wait for events on the
 * test's own thread. The constructor blocks until the new thread has tried to connect; after that
 * the thread sits in its main loop, and run() hands it work one job at a time per caller.
 * own_name() calls the bus directly from the caller's thread. The destructor quits the loop and
 * joins, so the connection is closed on the thread that opened it.
 */
#include "service_thread.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "bus_choice.h"
#include "glib_ptr.h"
#include "private_bus.h"

namespace kelvane::test {

ServiceThread::ServiceThread(const std::string &address)
    : address_(address.empty() ? system_bus().address() : address) {
  std::mutex mutex;
  std::condition_variable ready;
  bool started = false;
  thread_ = std::thread([&] {
    g_main_context_push_thread_default(context_.get());
    GUniqueOutPtr<GError> error;
    connection_ = connect_to_address(address_, nullptr, error.out());
    if (error) g_printerr("service connection failed: %s\n", error->message);
    {
      // Notified under the lock: the constructor, and with it the
      // condition variable, may be gone as soon as the lock is free.
      std::lock_guard<std::mutex> lock(mutex);
      started = true;
      ready.notify_one();
    }
    g_main_loop_run(main_loop_.get());
    if (connection_) {
      g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
      connection_.reset();
    }
    // Dispatches what is still pending after the close, without blocking, so that those sources
    // can release what they hold before the context goes.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  });
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers a thread that notified before this wait began, as well as spurious
  // wakeups.
  ready.wait(lock, [&] { return started; });
  if (!connection_) throw std::runtime_error("the service could not connect to the bus");
}

ServiceThread::~ServiceThread() {
  g_main_loop_quit(main_loop_.get());
  thread_.join();
}

void ServiceThread::run(const std::function<void()> &work) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  struct Job {
    const std::function<void()> *work;
    std::mutex *mutex;
    std::condition_variable *done_cv;
    bool *done;
  } job{&work, &mutex, &done_cv, &done};
  // From another thread this queues the job on the service's loop. From the service thread itself
  // GLib runs it inline, so the flag is already set when the wait starts.
  g_main_context_invoke(
      context_.get(),
      [](gpointer data) -> gboolean {
        auto *job = static_cast<Job *>(data);
        (*job->work)();
        // Notified under the lock: the waiting caller returns, taking the
        // job and the condition variable with it, as soon as it can take
        // the lock and sees the flag.
        std::lock_guard<std::mutex> lock(*job->mutex);
        *job->done = true;
        job->done_cv->notify_one();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock<std::mutex> lock(mutex);
  done_cv.wait(lock, [&] { return done; });
}

void ServiceThread::own_name(const std::string &name) {
  GUniqueOutPtr<GError> error;
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, error.out()));
  if (!reply) throw std::runtime_error(std::string("RequestName failed: ") + error_message(error));
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  // 1 is the bus's reply for a primary owner; being queued behind another owner counts as failure.
  if (result != 1) throw std::runtime_error("could not become the primary owner of " + name);
}

namespace {

// Unset, non-numeric or out-of-range text gives 1: "3" yields 3, while "0", "abc" and "500" yield
// 1.
int time_factor() {
  const char *text = g_getenv("KELVANE_TEST_TIME_FACTOR");
  const gint64 factor = text != nullptr ? g_ascii_strtoll(text, nullptr, 10) : 1;
  return factor >= 1 && factor <= 100 ? static_cast<int>(factor) : 1;
}

}  // namespace

bool run_until(const std::function<bool()> &done, int timeout_ms) {
  timeout_ms *= time_factor();
  GRef<GMainContext> context = adopt_ref(g_main_context_ref_thread_default());
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  bool timed_out = false;
  // Wakes the blocking iteration below, which could otherwise sleep past the deadline when no
  // other event arrives.
  GRef<GSource> timer = adopt_ref(g_timeout_source_new(static_cast<guint>(timeout_ms)));
  g_source_set_callback(
      timer.get(),
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer.get(), context.get());
  while (!done() && !timed_out && g_get_monotonic_time() < deadline)
    g_main_context_iteration(context.get(), TRUE);
  // The callback points at a local flag, so the source must be gone before returning.
  g_source_destroy(timer.get());
  return done();
}

}  // namespace kelvane::test
