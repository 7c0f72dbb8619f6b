// ObjectProxy: the client-side object, made by the object manager client.
#include "object.h"
#include "preconditions.h"
#include <policykit_kelvane_generated_dbus.h>

namespace {

void object_proxy_object_iface_init(ObjectIface * /*iface*/) {}

void object_proxy_dbus_object_iface_init(GDBusObjectIface *iface) {
  // Both signals run one handler, so an interface that appears and one that goes away are treated
  // alike. Entries not set here keep GDBusObjectProxy's functions, because GObject starts a
  // re-implemented interface from a copy of the parent's table.
  iface->interface_added = kelvane::notify_interface_changed;
  iface->interface_removed = kelvane::notify_interface_changed;
}

}  // namespace

G_DEFINE_TYPE_WITH_CODE(ObjectProxy, object_proxy, G_TYPE_DBUS_OBJECT_PROXY,
                        G_IMPLEMENT_INTERFACE(TYPE_OBJECT, object_proxy_object_iface_init)
                            G_IMPLEMENT_INTERFACE(G_TYPE_DBUS_OBJECT, object_proxy_dbus_object_iface_init))

namespace {

// The client side offers no way to set the interface: every id, the known one included, ends in a
// logged warning and changes nothing.
void object_proxy_set_property(GObject *gobject, guint prop_id, const GValue * /*value*/, GParamSpec *pspec) {
  G_OBJECT_WARN_INVALID_PROPERTY_ID(gobject, prop_id, pspec);
}

void object_proxy_get_property(GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec) {
  if (prop_id == kelvane::kPolicyKitKelvaneProperty) {
    // The value takes over the reference without adding one, so lookup_interface has to return a
    // reference of its own, or null for an empty value.
    g_value_take_object(value, kelvane::lookup_interface(gobject));
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(gobject, prop_id, pspec);
}

}  // namespace

static void object_proxy_init(ObjectProxy * /*object*/) {}

static void object_proxy_class_init(ObjectProxyClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  gobject_class->set_property = object_proxy_set_property;
  gobject_class->get_property = object_proxy_get_property;
  // Ties the property that the interface declares to the id tested in the getter; the name must
  // match the declared one.
  g_object_class_override_property(gobject_class, kelvane::kPolicyKitKelvaneProperty, "policy-kit-kelvane");
}

// The checks stop at the first failure, so a bad connection logs one message and the path is not
// looked at. "/a/b" passes, "a/b" and "/a/" give null.
extern "C" ObjectProxy *object_proxy_new(GDBusConnection *connection, const gchar *object_path) {
  if (!kelvane::precondition(G_IS_DBUS_CONNECTION(connection), "object_proxy_new",
                             "G_IS_DBUS_CONNECTION (connection)") ||
      !kelvane::precondition(g_variant_is_object_path(object_path), "object_proxy_new",
                             "g_variant_is_object_path (object_path)"))
    return nullptr;
  return OBJECT_PROXY(
      g_object_new(TYPE_OBJECT_PROXY, "g-connection", connection, "g-object-path", object_path, nullptr));
}
