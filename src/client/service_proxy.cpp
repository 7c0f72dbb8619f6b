#include "service_proxy.h"

#include "glib_ptr.h"
#include "interface_entry.h"

namespace kelvane {

gboolean get_service_proxy(GDBusConnection **connection, GDBusProxy **proxy) {
  ScopedError local_error;
  *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, local_error.out());
  *proxy = nullptr;
  if (*connection != nullptr) {
    *proxy = g_dbus_proxy_new_sync(*connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName, kObjectPath,
                                   kInterfaceName, nullptr, local_error.out());
  }
  if (*proxy == nullptr) {
    g_log(nullptr, G_LOG_LEVEL_CRITICAL, "Failed to get policykit_kelvane proxy");
    if (*connection != nullptr) g_object_unref(*connection);
    *connection = nullptr;
    return FALSE;
  }
  return TRUE;
}

void release_service_proxy(GDBusConnection **connection, GDBusProxy *proxy) {
  if (proxy != nullptr) g_object_unref(proxy);
  if (*connection != nullptr) g_object_unref(*connection);
  *connection = nullptr;
}

PrivateContextScope::PrivateContextScope() noexcept : context_(g_main_context_new()) {
  g_main_context_push_thread_default(context_);
}

PrivateContextScope::~PrivateContextScope() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

}  // namespace kelvane
