// ObjectManagerClient: a GDBusObjectManagerClient that builds ObjectProxy
// objects and typed proxies for com.zolt.PolicyKitKelvane.
//
// GIO's manager client and its proxies read the bodies of some signals
// with a fixed format and without checking their type: a peer that owns
// the watched name and sends one with another body makes GIO read garbage
// and crash. GIO also believes whatever the owner announces: objects
// outside the manager's path, or one object with so many interfaces that
// building a proxy for each blocks the host's loop for minutes. A filter on
// each connection that a manager uses drops such signals before GIO
// dispatches them; it is installed before the manager subscribes to
// anything and removed with the last manager on that connection. Only the
// type check applies to every signal on the connection (a body of another
// type is never well formed); the checks of what the owner announces apply
// to the signals of this library's managers alone, so that other managers
// and services on a shared connection are left as they are.
#include <cstring>
#include <utility>

#include "glib_ptr.h"
#include "interface_description.h"
#include <policykit_kelvane_generated_dbus.h>
#include "preconditions.h"

static void object_manager_client_initable_iface_init(GInitableIface *iface);

G_DEFINE_TYPE_WITH_CODE(ObjectManagerClient, object_manager_client, G_TYPE_DBUS_OBJECT_MANAGER_CLIENT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, object_manager_client_initable_iface_init))

namespace {

using kelvane::adopt_ref;
using kelvane::GRef;
using kelvane::GUniquePtr;

constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kBusInterface[] = "org.freedesktop.DBus";

// A real object has a handful of interfaces; GIO's cost per interface in
// one signal grows faster than linearly.
constexpr gsize kMaxInterfacesPerObject = 1024;

// The signature GIO requires of a signal it reads with a fixed format, or
// NULL for any other message.
const gchar *required_signature(GDBusMessage *message) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return nullptr;
  const gchar *interface = g_dbus_message_get_interface(message);
  const gchar *member = g_dbus_message_get_member(message);
  if (g_strcmp0(interface, kObjectManagerInterface) == 0) {
    if (g_strcmp0(member, "InterfacesAdded") == 0) return "oa{sa{sv}}";
    if (g_strcmp0(member, "InterfacesRemoved") == 0) return "oas";
  } else if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0) {
    if (g_strcmp0(member, "PropertiesChanged") == 0) return "sa{sv}as";
  } else if (g_strcmp0(interface, kBusInterface) == 0) {
    if (g_strcmp0(member, "NameOwnerChanged") == 0) return "sss";
    if (g_strcmp0(member, "NameLost") == 0 || g_strcmp0(member, "NameAcquired") == 0) return "s";
  }
  return nullptr;
}

// What the filter knows of one manager: where it watches, and the unique
// name whose signals GIO gives it. The owner follows the bus's
// NameOwnerChanged signals as the filter sees them, in the order GIO
// dispatches them, so that no signal of a new owner slips past unchecked.
struct Watched {
  GDBusConnection *connection;  // a key only; the manager holds the reference
  GUniquePtr<gchar> name;       // NULL on a peer-to-peer connection
  GUniquePtr<gchar> object_path;
  GUniquePtr<gchar> owner;   // NULL while the name has none
  bool owner_known = false;  // false until GIO has looked the owner up
  bool owner_seen = false;   // the filter has seen the name change owner
};

GMutex watched_mutex;
GList *watched = nullptr;  // of Watched, under watched_mutex

bool is_at_or_below(const gchar *path, const gchar *root) {
  if (g_strcmp0(root, "/") == 0) return true;
  const size_t length = strlen(root);
  return strncmp(path, root, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

void follow_owner(GDBusConnection *connection, GDBusMessage *message) {
  if (g_strcmp0(g_dbus_message_get_sender(message), kBusInterface) != 0) return;
  const gchar *name = nullptr;
  const gchar *new_owner = nullptr;
  g_variant_get(g_dbus_message_get_body(message), "(&s&s&s)", &name, nullptr, &new_owner);
  g_mutex_lock(&watched_mutex);
  for (GList *l = watched; l != nullptr; l = l->next) {
    auto *entry = static_cast<Watched *>(l->data);
    if (entry->connection != connection || g_strcmp0(entry->name.get(), name) != 0) continue;
    entry->owner.reset(new_owner[0] != '\0' ? g_strdup(new_owner) : nullptr);
    entry->owner_seen = true;
    entry->owner_known = true;
  }
  g_mutex_unlock(&watched_mutex);
}

// Whether one of this library's managers on @connection receives
// @message, an object-manager signal: sent by its name's owner at its path.
// Sets @root to that manager's path.
bool for_our_manager(GDBusConnection *connection, GDBusMessage *message, GUniquePtr<gchar> &root) {
  const gchar *sender = g_dbus_message_get_sender(message);
  const gchar *path = g_dbus_message_get_path(message);
  bool found = false;
  g_mutex_lock(&watched_mutex);
  for (GList *l = watched; l != nullptr && !found; l = l->next) {
    auto *entry = static_cast<Watched *>(l->data);
    if (entry->connection != connection || g_strcmp0(entry->object_path.get(), path) != 0) continue;
    // On a bus the owner is a unique name; on a peer-to-peer connection
    // neither the manager's name nor the message's sender is set. While
    // GIO is still looking the owner up, any sender could be it.
    const bool from_owner = entry->name == nullptr ? sender == nullptr
                            : !entry->owner_known
                                ? true
                                : sender != nullptr && g_strcmp0(entry->owner.get(), sender) == 0;
    if (from_owner) {
      root.reset(g_strdup(entry->object_path.get()));
      found = true;
    }
  }
  g_mutex_unlock(&watched_mutex);
  return found;
}

// Why a well-typed object-manager signal for @root's manager must not
// reach GIO, or NULL when it may. @reason is filled for the debug line.
bool announces_too_much(GDBusMessage *message, const gchar *root, GUniquePtr<gchar> &reason) {
  GVariant *body = g_dbus_message_get_body(message);
  const gchar *object_path = nullptr;
  g_variant_get_child(body, 0, "&o", &object_path);
  if (!is_at_or_below(object_path, root)) {
    reason.reset(g_strdup_printf("the object %s is outside the manager's path %s", object_path, root));
    return true;
  }
  if (g_strcmp0(g_dbus_message_get_member(message), "InterfacesAdded") != 0) return false;
  GRef<GVariant> interfaces = adopt_ref(g_variant_get_child_value(body, 1));
  const gsize n = g_variant_n_children(interfaces.get());
  if (n > kMaxInterfacesPerObject) {
    reason.reset(g_strdup_printf("the object %s has %" G_GSIZE_FORMAT
                                 " interfaces, more than %" G_GSIZE_FORMAT,
                                 object_path, n, kMaxInterfacesPerObject));
    return true;
  }
  return false;
}

// Runs in GIO's worker thread for every message, before dispatch.
GDBusMessage *filter_signals(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                             gpointer /*data*/) {
  if (!incoming) return message;
  const gchar *required = required_signature(message);
  if (required == nullptr) return message;
  const gchar *signature = g_dbus_message_get_signature(message);
  if (signature == nullptr) signature = "";
  if (g_strcmp0(signature, required) != 0) {
    g_debug("Dropped a malformed %s signal from %s at %s: its body is “(%s)”, not “(%s)”",
            g_dbus_message_get_member(message), g_dbus_message_get_sender(message),
            g_dbus_message_get_path(message), signature, required);
    g_object_unref(message);
    return nullptr;
  }
  if (g_strcmp0(g_dbus_message_get_interface(message), kBusInterface) == 0) {
    if (g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") == 0)
      follow_owner(connection, message);
    return message;
  }
  if (g_strcmp0(g_dbus_message_get_interface(message), kObjectManagerInterface) != 0) return message;
  GUniquePtr<gchar> root;
  GUniquePtr<gchar> reason;
  if (!for_our_manager(connection, message, root) || !announces_too_much(message, root.get(), reason))
    return message;
  g_debug("Dropped an %s signal from %s at %s: %s", g_dbus_message_get_member(message),
          g_dbus_message_get_sender(message), g_dbus_message_get_path(message), reason.get());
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
    filter->id = g_dbus_connection_add_filter(connection, filter_signals, nullptr, nullptr);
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
// (GIO's "bus-type" cannot be read back), the connection whose filter it
// uses once it has one, and its record in the filter's list. Freed with
// the manager.
struct FilterUse {
  GBusType bus_type = G_BUS_TYPE_NONE;
  GDBusConnection *connection = nullptr;
  Watched *entry = nullptr;
};

GQuark filter_use_quark() { return g_quark_from_static_string("kelvane-object-manager-filter-use"); }

void free_filter_use(gpointer data) {
  auto *use = static_cast<FilterUse *>(data);
  if (use->entry != nullptr) {
    g_mutex_lock(&watched_mutex);
    watched = g_list_remove(watched, use->entry);
    g_mutex_unlock(&watched_mutex);
    delete use->entry;
  }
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

// Enters the manager in the filter's list before GIO looks its name's
// owner up, so that the filter sees every change of owner from then on.
void watch_manager(FilterUse *use, GDBusObjectManagerClient *manager) {
  auto *entry = new Watched;
  entry->connection = use->connection;
  const gchar *name = g_dbus_object_manager_client_get_name(manager);
  entry->name.reset(g_strdup(name));
  entry->object_path.reset(g_strdup(g_dbus_object_manager_get_object_path(G_DBUS_OBJECT_MANAGER(manager))));
  // A unique name is its own owner.
  if (name != nullptr && name[0] == ':') {
    entry->owner.reset(g_strdup(name));
    entry->owner_known = true;
  }
  g_mutex_lock(&watched_mutex);
  watched = g_list_prepend(watched, entry);
  g_mutex_unlock(&watched_mutex);
  use->entry = entry;
}

// Takes the owner GIO found, unless the filter has seen a newer one.
void take_owner(FilterUse *use, GDBusObjectManagerClient *manager) {
  if (use->entry == nullptr) return;
  GUniquePtr<gchar> owner(g_dbus_object_manager_client_get_name_owner(manager));
  g_mutex_lock(&watched_mutex);
  if (!use->entry->owner_known) {
    use->entry->owner = std::move(owner);
    use->entry->owner_known = true;
  }
  g_mutex_unlock(&watched_mutex);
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
    if (use->connection != nullptr) {
      use_filter(use->connection);
      watch_manager(use, G_DBUS_OBJECT_MANAGER_CLIENT(initable));
    }
  }
  if (!parent_initable_iface->init(initable, cancellable, error)) return FALSE;
  take_owner(use, G_DBUS_OBJECT_MANAGER_CLIENT(initable));
  return TRUE;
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
