// ObjectManagerClient: a GDBusObjectManagerClient that builds ObjectProxy
// objects and typed proxies for com.zolt.PolicyKitKelvane.
#include "interface_entry.h"
#include "policykit_kelvane_generated_dbus.h"
#include "preconditions.h"

G_DEFINE_TYPE(ObjectManagerClient, object_manager_client, G_TYPE_DBUS_OBJECT_MANAGER_CLIENT)

static void object_manager_client_init(ObjectManagerClient * /*manager*/) {}

static void object_manager_client_class_init(ObjectManagerClientClass * /*klass*/) {}

namespace {

// Built once, never freed; only read afterwards.
GHashTable *interface_proxy_types() {
  static gsize once = 0;
  static GHashTable *table = nullptr;
  if (g_once_init_enter(&once)) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<gchar *>(kelvane::kInterfaceName),
                        GSIZE_TO_POINTER(policy_kit_kelvane_proxy_get_type()));
    g_once_init_leave(&once, 1);
  }
  return table;
}

gpointer proxy_type_func() { return reinterpret_cast<gpointer>(object_manager_client_get_proxy_type); }

}  // namespace

extern "C" {

GType object_manager_client_get_proxy_type(GDBusObjectManagerClient * /*manager*/,
                                           const gchar * /*object_path*/, const gchar *interface_name,
                                           gpointer /*user_data*/) {
  if (interface_name == nullptr) return TYPE_OBJECT_PROXY;
  gpointer found = g_hash_table_lookup(interface_proxy_types(), interface_name);
  return found != nullptr ? static_cast<GType>(GPOINTER_TO_SIZE(found)) : G_TYPE_DBUS_PROXY;
}

void object_manager_client_new(GDBusConnection *connection, GDBusObjectManagerClientFlags flags,
                               const gchar *name, const gchar *object_path, GCancellable *cancellable,
                               GAsyncReadyCallback callback, gpointer user_data) {
  if (!kelvane::connection_target_ok("object_manager_client_new", connection, name, object_path)) return;
  g_async_initable_new_async(TYPE_OBJECT_MANAGER_CLIENT, G_PRIORITY_DEFAULT, cancellable, callback, user_data,
                             "flags", flags, "name", name, "connection", connection, "object-path",
                             object_path, "get-proxy-type-func", proxy_type_func(), nullptr);
}

GDBusObjectManager *object_manager_client_new_finish(GAsyncResult *res, GError **error) {
  GObject *source = g_async_result_get_source_object(res);
  GObject *object = g_async_initable_new_finish(G_ASYNC_INITABLE(source), res, error);
  g_object_unref(source);
  return object != nullptr ? G_DBUS_OBJECT_MANAGER(object) : nullptr;
}

GDBusObjectManager *object_manager_client_new_sync(GDBusConnection *connection,
                                                   GDBusObjectManagerClientFlags flags, const gchar *name,
                                                   const gchar *object_path, GCancellable *cancellable,
                                                   GError **error) {
  if (!kelvane::connection_target_ok("object_manager_client_new_sync", connection, name, object_path))
    return nullptr;
  gpointer object = g_initable_new(TYPE_OBJECT_MANAGER_CLIENT, cancellable, error, "flags", flags, "name",
                                   name, "connection", connection, "object-path", object_path,
                                   "get-proxy-type-func", proxy_type_func(), nullptr);
  return object != nullptr ? G_DBUS_OBJECT_MANAGER(object) : nullptr;
}

void object_manager_client_new_for_bus(GBusType bus_type, GDBusObjectManagerClientFlags flags,
                                       const gchar *name, const gchar *object_path, GCancellable *cancellable,
                                       GAsyncReadyCallback callback, gpointer user_data) {
  if (!kelvane::bus_target_ok("object_manager_client_new_for_bus", name, object_path)) return;
  g_async_initable_new_async(TYPE_OBJECT_MANAGER_CLIENT, G_PRIORITY_DEFAULT, cancellable, callback, user_data,
                             "flags", flags, "name", name, "bus-type", bus_type, "object-path", object_path,
                             "get-proxy-type-func", proxy_type_func(), nullptr);
}

GDBusObjectManager *object_manager_client_new_for_bus_finish(GAsyncResult *res, GError **error) {
  return object_manager_client_new_finish(res, error);
}

GDBusObjectManager *object_manager_client_new_for_bus_sync(GBusType bus_type,
                                                           GDBusObjectManagerClientFlags flags,
                                                           const gchar *name, const gchar *object_path,
                                                           GCancellable *cancellable, GError **error) {
  if (!kelvane::bus_target_ok("object_manager_client_new_for_bus_sync", name, object_path)) return nullptr;
  gpointer object =
      g_initable_new(TYPE_OBJECT_MANAGER_CLIENT, cancellable, error, "flags", flags, "name", name, "bus-type",
                     bus_type, "object-path", object_path, "get-proxy-type-func", proxy_type_func(), nullptr);
  return object != nullptr ? G_DBUS_OBJECT_MANAGER(object) : nullptr;
}

}  // extern "C"
