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
  context_ = g_main_context_new();
  main_loop_ = g_main_loop_new(context_, FALSE);
  std::mutex mutex;
  std::condition_variable ready;
  bool started = false;
  thread_ = std::thread([&] {
    g_main_context_push_thread_default(context_);
    GUniqueOutPtr<GError> error;
    connection_ = connect_to_address(address_, nullptr, error.out()).release();
    if (error) g_printerr("service connection failed: %s\n", error->message);
    {
      std::lock_guard<std::mutex> lock(mutex);
      started = true;
    }
    ready.notify_one();
    g_main_loop_run(main_loop_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_clear_object(&connection_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock<std::mutex> lock(mutex);
  ready.wait(lock, [&] { return started; });
  if (connection_ == nullptr) throw std::runtime_error("the service could not connect to the bus");
}

ServiceThread::~ServiceThread() {
  g_main_loop_quit(main_loop_);
  thread_.join();
  g_main_loop_unref(main_loop_);
  g_main_context_unref(context_);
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
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto *job = static_cast<Job *>(data);
        (*job->work)();
        {
          std::lock_guard<std::mutex> lock(*job->mutex);
          *job->done = true;
        }
        job->done_cv->notify_one();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock<std::mutex> lock(mutex);
  done_cv.wait(lock, [&] { return done; });
}

void ServiceThread::own_name(const std::string &name) {
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("RequestName failed: " + message);
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1) throw std::runtime_error("could not become the primary owner of " + name);
}

bool run_until(const std::function<bool()> &done, int timeout_ms) {
  GMainContext *context = g_main_context_ref_thread_default();
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  bool timed_out = false;
  GSource *timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer, context);
  while (!done() && !timed_out && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_unref(context);
  return done();
}

}  // namespace kelvane::test
