// PolicyKitKelvaneProxy: a GDBusProxy that carries the interface
// description, so that GIO checks every reply against it.
#include <cstring>

#include "glib_ptr.h"
#include "interface_description.h"
#include <policykit_kelvane_generated_dbus.h>
#include "preconditions.h"

// GObject reserves this block zero-filled with each instance. A null GData is an empty list, so
// the cache needs no setup, and only its contents have to be released.
struct _PolicyKitKelvaneProxyPrivate {
  // Cached property values by the quark of their D-Bus name. The interface
  // declares no properties, so it stays empty: it is only pruned on
  // PropertiesChanged and cleared at finalisation.
  GData *property_cache;
};

namespace {

void policy_kit_kelvane_proxy_iface_init(PolicyKitKelvaneIface * /*iface*/) {}

}  // namespace

// Besides the type, the macro supplies the private-data getter used in the instance init and the
// parent class pointer used for chaining up. GDBusProxy brings the GInitable and GAsyncInitable
// support on which the constructors below depend.
G_DEFINE_TYPE_WITH_CODE(PolicyKitKelvaneProxy, policy_kit_kelvane_proxy, G_TYPE_DBUS_PROXY,
                        G_ADD_PRIVATE(PolicyKitKelvaneProxy)
                            G_IMPLEMENT_INTERFACE(TYPE_POLICY_KIT_KELVANE,
                                                  policy_kit_kelvane_proxy_iface_init))

namespace {

// The interface name is fixed: whatever a caller of g_object_new passes,
// the proxy speaks com.zolt.PolicyKitKelvane.
GObject *proxy_constructor(GType type, guint n_properties, GObjectConstructParam *properties) {
  // The name is construct-only, so it has to be replaced in the array before the parent
  // constructor applies it. GObject lists every construct property here, with its default if the
  // caller gave none, so an omitted name is filled in as well.
  for (guint i = 0; i < n_properties; i++) {
    if (std::strcmp(properties[i].pspec->name, "g-interface-name") == 0)
      g_value_set_static_string(properties[i].value, kelvane::kInterfaceName);
  }
  return G_OBJECT_CLASS(policy_kit_kelvane_proxy_parent_class)->constructor(type, n_properties, properties);
}

// Empties this class's own cache first, then chains up; without the parent call GDBusProxy's
// connection, name and cached state would leak.
void proxy_finalize(GObject *object) {
  PolicyKitKelvaneProxy *proxy = POLICY_KIT_KELVANE_PROXY(object);
  g_datalist_clear(&proxy->priv->property_cache);
  G_OBJECT_CLASS(policy_kit_kelvane_proxy_parent_class)->finalize(object);
}

// The interface has no properties: nothing to get or set.
void proxy_get_property(GObject * /*object*/, guint /*prop_id*/, GValue * /*value*/, GParamSpec * /*pspec*/) {
}
void proxy_set_property(GObject * /*object*/, guint /*prop_id*/, const GValue * /*value*/,
                        GParamSpec * /*pspec*/) {}

void proxy_g_signal(GDBusProxy * /*proxy*/, const gchar * /*sender_name*/, const gchar *signal_name,
                    GVariant * /*parameters*/) {
  // The description declares no signals: every incoming signal is ignored
  // here and stays visible through "g-signal".
  if (g_dbus_interface_info_lookup_signal(policy_kit_kelvane_interface_info(), signal_name) == nullptr)
    return;
}

void forget_cached_property(PolicyKitKelvaneProxy *proxy, const gchar *name) {
  GDBusPropertyInfo *info = g_dbus_interface_info_lookup_property(policy_kit_kelvane_interface_info(), name);
  // Looks the name up without interning it. Quarks are never freed, so names sent by the peer must
  // not create new ones. A result of 0 means the name was never interned, hence cannot be a key in
  // the cache.
  const GQuark quark = g_quark_try_string(name);
  if (quark != 0) g_datalist_id_remove_data(&proxy->priv->property_cache, quark);
  // A known property would be announced here; the interface has none.
  if (info != nullptr) g_object_notify(G_OBJECT(proxy), name);
}

// Handles both halves of a PropertiesChanged signal the same way: with "A" changed and "B"
// invalidated, the entry for A is dropped, then the one for B. New values are not stored.
void proxy_g_properties_changed(GDBusProxy *object, GVariant *changed_properties,
                                const gchar *const *invalidated_properties) {
  PolicyKitKelvaneProxy *proxy = POLICY_KIT_KELVANE_PROXY(object);
  kelvane::GUniqueOutPtr<GVariantIter> iter;
  const gchar *key = nullptr;
  kelvane::GUniqueOutPtr<GVariant> value;
  // The format yields a newly allocated iterator, which the holder must free. In the loop "&s"
  // lends the key from the variant, while "v" returns a new reference on each turn, so the value
  // holder has to release the previous one.
  g_variant_get(changed_properties, "a{sv}", iter.out());
  while (g_variant_iter_next(iter.get(), "{&sv}", &key, value.out())) forget_cached_property(proxy, key);
  // The invalidated names end with a null entry; a null array counts as empty.
  for (gsize n = 0; invalidated_properties != nullptr && invalidated_properties[n] != nullptr; n++)
    forget_cached_property(proxy, invalidated_properties[n]);
}

}  // namespace

static void policy_kit_kelvane_proxy_init(PolicyKitKelvaneProxy *proxy) {
  // Must be set before any cache access, since both finalisation and pruning go through this
  // pointer.
  proxy->priv =
      static_cast<PolicyKitKelvaneProxyPrivate *>(policy_kit_kelvane_proxy_get_instance_private(proxy));
  // Instance init runs before the construct properties are applied and before the proxy contacts
  // the bus, so the description is in place for the first reply.
  g_dbus_proxy_set_interface_info(G_DBUS_PROXY(proxy), policy_kit_kelvane_interface_info());
}

static void policy_kit_kelvane_proxy_class_init(PolicyKitKelvaneProxyClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  // Overrides the constructor itself, as later hooks would see the interface name already applied.
  gobject_class->constructor = proxy_constructor;
  gobject_class->finalize = proxy_finalize;
  // GObject sends a property to the class that installed it, so these empty accessors do not hide
  // GDBusProxy's own, such as "g-name".
  gobject_class->get_property = proxy_get_property;
  gobject_class->set_property = proxy_set_property;

  GDBusProxyClass *proxy_class = G_DBUS_PROXY_CLASS(klass);
  proxy_class->g_signal = proxy_g_signal;
  proxy_class->g_properties_changed = proxy_g_properties_changed;
}

extern "C" {

// A null name is accepted only on a connection without a unique name, that is, a peer-to-peer one.
// If a check fails, the function logs and returns without starting anything, so the callback never
// runs.
void policy_kit_kelvane_proxy_new(GDBusConnection *connection, GDBusProxyFlags flags, const gchar *name,
                                  const gchar *object_path, GCancellable *cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  if (!kelvane::connection_target_ok("policy_kit_kelvane_proxy_new", connection, name, object_path)) return;
  g_async_initable_new_async(TYPE_POLICY_KIT_KELVANE_PROXY, G_PRIORITY_DEFAULT, cancellable, callback,
                             user_data, "g-flags", flags, "g-name", name, "g-connection", connection,
                             "g-object-path", object_path, "g-interface-name", kelvane::kInterfaceName,
                             nullptr);
}

PolicyKitKelvane *policy_kit_kelvane_proxy_new_finish(GAsyncResult *res, GError **error) {
  // The source object is the proxy under construction and arrives with a reference, which the
  // holder drops on return. The finish call gives a separate one, passed on to the caller, or null
  // with the error set.
  auto source = kelvane::adopt_ref(g_async_result_get_source_object(res));
  GObject *object = g_async_initable_new_finish(G_ASYNC_INITABLE(source.get()), res, error);
  return object != nullptr ? POLICY_KIT_KELVANE(object) : nullptr;
}

// Blocks until initialisation ends. Null has two causes: a failed check, which is logged and
// leaves the error untouched, or a failed initialisation, which sets it. Callers should not read
// the error without testing it.
PolicyKitKelvane *policy_kit_kelvane_proxy_new_sync(GDBusConnection *connection, GDBusProxyFlags flags,
                                                    const gchar *name, const gchar *object_path,
                                                    GCancellable *cancellable, GError **error) {
  if (!kelvane::connection_target_ok("policy_kit_kelvane_proxy_new_sync", connection, name, object_path))
    return nullptr;
  GInitable *object = static_cast<GInitable *>(g_initable_new(
      TYPE_POLICY_KIT_KELVANE_PROXY, cancellable, error, "g-flags", flags, "g-name", name, "g-connection",
      connection, "g-object-path", object_path, "g-interface-name", kelvane::kInterfaceName, nullptr));
  return object != nullptr ? POLICY_KIT_KELVANE(object) : nullptr;
}

// Takes a bus type in place of a connection, which GDBusProxy then obtains during initialisation.
// A name is mandatory here, so null is refused, and a refused call never reaches the callback.
void policy_kit_kelvane_proxy_new_for_bus(GBusType bus_type, GDBusProxyFlags flags, const gchar *name,
                                          const gchar *object_path, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data) {
  if (!kelvane::bus_target_ok("policy_kit_kelvane_proxy_new_for_bus", name, object_path)) return;
  g_async_initable_new_async(TYPE_POLICY_KIT_KELVANE_PROXY, G_PRIORITY_DEFAULT, cancellable, callback,
                             user_data, "g-flags", flags, "g-name", name, "g-bus-type", bus_type,
                             "g-object-path", object_path, "g-interface-name", kelvane::kInterfaceName,
                             nullptr);
}

PolicyKitKelvane *policy_kit_kelvane_proxy_new_for_bus_finish(GAsyncResult *res, GError **error) {
  // Both asynchronous constructors start the same kind of operation, so one finish routine serves
  // them.
  return policy_kit_kelvane_proxy_new_finish(res, error);
}

// As in the connection variant, a failed check returns null without setting the error; failing to
// reach the bus does set it.
PolicyKitKelvane *policy_kit_kelvane_proxy_new_for_bus_sync(GBusType bus_type, GDBusProxyFlags flags,
                                                            const gchar *name, const gchar *object_path,
                                                            GCancellable *cancellable, GError **error) {
  if (!kelvane::bus_target_ok("policy_kit_kelvane_proxy_new_for_bus_sync", name, object_path)) return nullptr;
  GInitable *object = static_cast<GInitable *>(g_initable_new(
      TYPE_POLICY_KIT_KELVANE_PROXY, cancellable, error, "g-flags", flags, "g-name", name, "g-bus-type",
      bus_type, "g-object-path", object_path, "g-interface-name", kelvane::kInterfaceName, nullptr));
  return object != nullptr ? POLICY_KIT_KELVANE(object) : nullptr;
}

}  // extern "C"
