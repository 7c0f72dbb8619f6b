#include "service_proxy.h"

#include <utility>

#include "kelvane_names.h"

namespace kelvane {
namespace {

// The innermost scope of this thread, and the context it is draining (NULL
// outside a drain).
thread_local PrivateContextScope *current_scope = nullptr;
thread_local GMainContext *draining_context = nullptr;

// Connected before GIO's class handler, which runs last and is skipped
// once the emission is stopped.
void stop_closed_in_drain(GDBusConnection *connection, gboolean /*remote_peer_vanished*/, GError * /*error*/,
                          gpointer /*data*/) {
  if (draining_context != nullptr && g_main_context_get_thread_default() == draining_context)
    g_signal_stop_emission_by_name(connection, "closed");
}

}  // namespace

bool get_service_proxy(ServiceProxy &service, GError **error) {
  auto connection = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!connection) return false;
  PrivateContextScope::guard_current(connection.get());
  auto proxy = adopt_ref(g_dbus_proxy_new_sync(connection.get(), G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName,
                                               kObjectPath, kInterfaceName, nullptr, error));
  if (!proxy) return false;
  service.connection = std::move(connection);
  service.proxy = std::move(proxy);
  return true;
}

void release_service_proxy(ServiceProxy &service) {
  service.proxy = nullptr;
  service.connection = nullptr;
}

PrivateContextScope::PrivateContextScope() noexcept : context_(g_main_context_new()), outer_(current_scope) {
  g_weak_ref_init(&guarded_, nullptr);
  g_main_context_push_thread_default(context_);
  current_scope = this;
}

void PrivateContextScope::guard_current(GDBusConnection *connection) noexcept {
  PrivateContextScope *scope = current_scope;
  if (scope == nullptr || scope->closed_handler_ != 0) return;
  scope->closed_handler_ = g_signal_connect(connection, "closed", G_CALLBACK(stop_closed_in_drain), nullptr);
  g_weak_ref_set(&scope->guarded_, connection);
}

PrivateContextScope::~PrivateContextScope() {
  GMainContext *outer_drain = draining_context;
  draining_context = context_;
  while (g_main_context_iteration(context_, FALSE)) {
  }
  draining_context = outer_drain;
  // The connection may be gone already; if not, it keeps no trace of the
  // scope. Released while the scope is still the thread-default, as the
  // drain would have released it.
  if (closed_handler_ != 0) {
    if (auto *connection = static_cast<GDBusConnection *>(g_weak_ref_get(&guarded_))) {
      g_signal_handler_disconnect(connection, closed_handler_);
      g_object_unref(connection);
    }
  }
  g_weak_ref_clear(&guarded_);
  current_scope = outer_;
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

}  // namespace kelvane
