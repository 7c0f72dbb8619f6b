/*
 * Helpers that let tests observe GDBus proxy lifetimes, connection references and captured log
 * output. Proxy counting works by replacing the constructed hook in the GDBusProxy class,
 * installed on the first live_proxies() call, so proxies built before that call are not counted.
 * The connection helpers read GObject state directly, and the log helpers filter a capture down to
 * lines above info level.
 */
#include "client_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace kelvane::test {
namespace {

std::atomic<guint> live_plain_proxies{0};
void (*gio_constructed)(GObject *) = nullptr;

void counting_constructed(GObject *object) {
  if (gio_constructed != nullptr) gio_constructed(object);
  // Subclass instances can reach this hook too, so only the exact type counts.
  if (G_OBJECT_TYPE(object) != G_TYPE_DBUS_PROXY) return;
  live_plain_proxies++;
  g_object_weak_ref(
      object, [](gpointer, GObject *) { live_plain_proxies--; }, nullptr);
}

void track_proxies() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The class stays referenced for the life of the process.
    auto *klass = static_cast<GObjectClass *>(g_type_class_ref(G_TYPE_DBUS_PROXY));
    // Saved before the overwrite, or the hook would call itself without end.
    gio_constructed = klass->constructed;
    klass->constructed = counting_constructed;
  });
}

}  // namespace

guint live_proxies() {
  track_proxies();
  return live_plain_proxies;
}

GRef<GDBusConnection> system_connection() {
  GUniqueOutPtr<GError> error;
  GRef<GDBusConnection> connection = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  // The failure is non-fatal, so the caller still receives a null connection.
  if (error) {
    ADD_FAILURE() << error->message;
  }
  return connection;
}

guint ref_count(GDBusConnection *connection) {
  return static_cast<guint>(g_atomic_int_get(reinterpret_cast<gint *>(&G_OBJECT(connection)->ref_count)));
}

guint settled_ref_count(GDBusConnection *connection, guint expected) {
  // The worker's reference lasts microseconds; the bound only catches a
  // reference that is really kept.
  const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (ref_count(connection) != expected && g_get_monotonic_time() < deadline) g_thread_yield();
  // Read afresh, so after a timeout the caller gets the mismatching count to assert on.
  return ref_count(connection);
}

bool has_closed_handler(GDBusConnection *connection) {
  // TRUE includes blocked handlers.
  return g_signal_has_handler_pending(connection, g_signal_lookup("closed", G_TYPE_DBUS_CONNECTION), 0, TRUE);
}

std::vector<LogLine> reported_lines(const LogCapture &capture) {
  std::vector<LogLine> out;
  for (auto &line : capture.lines())
    if ((line.level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) == 0) out.push_back(line);
  return out;
}

std::vector<std::string> reported_messages(const LogCapture &capture) {
  std::vector<std::string> out;
  for (auto &line : reported_lines(capture)) out.push_back(line.message);
  return out;
}

}  // namespace kelvane::test
