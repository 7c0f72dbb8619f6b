// ObjectManagerClient: a GDBusObjectManagerClient that builds ObjectProxy
// objects and typed proxies for com.zolt.PolicyKitKelvane.
//
// GIO's manager client reads the bodies of the InterfacesAdded and
// InterfacesRemoved signals without checking their type: a peer that owns
// the watched name and sends one with another body makes it read garbage
// and crash. A filter on each connection that a manager uses drops such
// signals before GIO dispatches them; it is installed before the manager
// subscribes to anything and removed with the last manager on that
// connection.
#include "glib_ptr.h"
#include "interface_description.h"
#include <policykit_kelvane_generated_dbus.h>
#include "preconditions.h"

static void object_manager_client_initable_iface_init(GInitableIface *iface);

G_DEFINE_TYPE_WITH_CODE(ObjectManagerClient, object_manager_client, G_TYPE_DBUS_OBJECT_MANAGER_CLIENT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, object_manager_client_initable_iface_init))

namespace {

constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";

// The signature a signal of the object-manager protocol must carry, or NULL
// for any other message.
const gchar *required_signature(GDBusMessage *message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
      g_strcmp0(g_dbus_message_get_interface(message), kObjectManagerInterface) != 0)
    return nullptr;
  const gchar *member = g_dbus_message_get_member(message);
  if (g_strcmp0(member, "InterfacesAdded") == 0) return "oa{sa{sv}}";
  if (g_strcmp0(member, "InterfacesRemoved") == 0) return "oas";
  return nullptr;
}

// Runs in GIO's worker thread for every message, before dispatch.
GDBusMessage *drop_malformed_signals(GDBusConnection * /*connection*/, GDBusMessage *message,
                                     gboolean incoming, gpointer /*data*/) {
  if (!incoming) return message;
  const gchar *required = required_signature(message);
  const gchar *signature = g_dbus_message_get_signature(message);
  if (signature == nullptr) signature = "";
  if (required == nullptr || g_strcmp0(signature, required) == 0) return message;
  g_debug("Dropped a malformed %s signal from %s at %s: its body is “(%s)”, not “(%s)”",
          g_dbus_message_get_member(message), g_dbus_message_get_sender(message),
          g_dbus_message_get_path(message), signature, required);
  g_object_unref(message);
  return nullptr;
}

// One filter per connection, shared by the managers that use it.
struct ConnectionFilter {
  guint id;
  guint users;
};

constexpr char kConnectionFilterKey[] = "kelvane-object-manager-filter";
GMutex filters_mutex;

void use_filter(GDBusConnection *connection) {
  g_mutex_lock(&filters_mutex);
  auto *filter =
      static_cast<ConnectionFilter *>(g_object_get_data(G_OBJECT(connection), kConnectionFilterKey));
  if (filter == nullptr) {
    filter = g_new0(ConnectionFilter, 1);
    filter->id = g_dbus_connection_add_filter(connection, drop_malformed_signals, nullptr, nullptr);
    g_object_set_data_full(G_OBJECT(connection), kConnectionFilterKey, filter, g_free);
  }
  filter->users++;
  g_mutex_unlock(&filters_mutex);
}

void release_filter(GDBusConnection *connection) {
  g_mutex_lock(&filters_mutex);
  auto *filter =
      static_cast<ConnectionFilter *>(g_object_get_data(G_OBJECT(connection), kConnectionFilterKey));
  if (filter != nullptr && --filter->users == 0) {
    g_dbus_connection_remove_filter(connection, filter->id);
    g_object_set_data(G_OBJECT(connection), kConnectionFilterKey, nullptr);
  }
  g_mutex_unlock(&filters_mutex);
}

// What a manager keeps about its filter: the bus type it was built for
// (GIO's "bus-type" cannot be read back), and the connection whose filter
// it uses once it has one. Freed with the manager.
struct FilterUse {
  GBusType bus_type = G_BUS_TYPE_NONE;
  GDBusConnection *connection = nullptr;
};

GQuark filter_use_quark() { return g_quark_from_static_string("kelvane-object-manager-filter-use"); }

void free_filter_use(gpointer data) {
  auto *use = static_cast<FilterUse *>(data);
  if (use->connection != nullptr) {
    release_filter(use->connection);
    g_object_unref(use->connection);
  }
  delete use;
}

FilterUse *filter_use(GObject *manager) {
  auto *use = static_cast<FilterUse *>(g_object_get_qdata(manager, filter_use_quark()));
  if (use == nullptr) {
    use = new FilterUse;
    g_object_set_qdata_full(manager, filter_use_quark(), use, free_filter_use);
  }
  return use;
}

GInitableIface *parent_initable_iface = nullptr;

// Puts the manager's connection under the filter before GIO's
// initialisation subscribes to its signals. A manager built for a bus type
// gets the same shared connection that GIO's initialisation then takes.
gboolean initable_init(GInitable *initable, GCancellable *cancellable, GError **error) {
  FilterUse *use = filter_use(G_OBJECT(initable));
  if (use->connection == nullptr) {
    GDBusConnection *connection =
        g_dbus_object_manager_client_get_connection(G_DBUS_OBJECT_MANAGER_CLIENT(initable));
    if (connection != nullptr) {
      use->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    } else if (use->bus_type != G_BUS_TYPE_NONE) {
      // A failure here is GIO's to report in a moment, as it always has.
      use->connection = g_bus_get_sync(use->bus_type, cancellable, nullptr);
    }
    if (use->connection != nullptr) use_filter(use->connection);
  }
  return parent_initable_iface->init(initable, cancellable, error);
}

GObject *constructor(GType type, guint n_properties, GObjectConstructParam *properties) {
  GBusType bus_type = G_BUS_TYPE_NONE;
  for (guint i = 0; i < n_properties; i++)
    if (g_strcmp0(g_param_spec_get_name(properties[i].pspec), "bus-type") == 0)
      bus_type = static_cast<GBusType>(g_value_get_enum(properties[i].value));
  GObject *manager =
      G_OBJECT_CLASS(object_manager_client_parent_class)->constructor(type, n_properties, properties);
  filter_use(manager)->bus_type = bus_type;
  return manager;
}

}  // namespace

static void object_manager_client_init(ObjectManagerClient * /*manager*/) {}

static void object_manager_client_class_init(ObjectManagerClientClass *klass) {
  G_OBJECT_CLASS(klass)->constructor = constructor;
}

static void object_manager_client_initable_iface_init(GInitableIface *iface) {
  parent_initable_iface = static_cast<GInitableIface *>(g_type_interface_peek_parent(iface));
  iface->init = initable_init;
}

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
  auto source = kelvane::adopt_ref(g_async_result_get_source_object(res));
  GObject *object = g_async_initable_new_finish(G_ASYNC_INITABLE(source.get()), res, error);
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
