// ObjectSkeleton: the service-side object onto which a skeleton is set
// before it is exported through an object manager server.
#include "interface_description.h"
#include "object.h"
#include "preconditions.h"
#include <policykit_kelvane_generated_dbus.h>

namespace {

void object_skeleton_object_iface_init(ObjectIface * /*iface*/) {}

// Replaces just the two signal handlers; the path and interface lookups stay those of
// GDBusObjectSkeleton, whose table GObject copies before this runs.
void object_skeleton_dbus_object_iface_init(GDBusObjectIface *iface) {
  iface->interface_added = kelvane::notify_interface_changed;
  iface->interface_removed = kelvane::notify_interface_changed;
}

}  // namespace

G_DEFINE_TYPE_WITH_CODE(ObjectSkeleton, object_skeleton, G_TYPE_DBUS_OBJECT_SKELETON,
                        G_IMPLEMENT_INTERFACE(TYPE_OBJECT, object_skeleton_object_iface_init)
                            G_IMPLEMENT_INTERFACE(G_TYPE_DBUS_OBJECT, object_skeleton_dbus_object_iface_init))

namespace {

void object_skeleton_set_property(GObject *gobject, guint prop_id, const GValue *value, GParamSpec *pspec) {
  if (prop_id != kelvane::kPolicyKitKelvaneProperty) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(gobject, prop_id, pspec);
    return;
  }
  GDBusObjectSkeleton *skeleton = G_DBUS_OBJECT_SKELETON(gobject);
  gpointer interface = g_value_get_object(value);
  if (interface == nullptr) {
    // Null means "take the interface away". Removal goes by name because the caller supplies no
    // instance, and it does nothing when none is set.
    g_dbus_object_skeleton_remove_interface_by_name(skeleton, kelvane::kInterfaceName);
    return;
  }
  // A wrong type is reported and, as before, added all the same.
  if (!IS_POLICY_KIT_KELVANE(interface))
    g_warn_message(nullptr, __FILE__, __LINE__, "object_skeleton_set_property",
                   "IS_POLICY_KIT_KELVANE (interface)");
  // The object takes its own reference, and GIO first removes an interface of the same name.
  // Setting A and then B therefore leaves only B.
  g_dbus_object_skeleton_add_interface(skeleton, G_DBUS_INTERFACE_SKELETON(interface));
}

void object_skeleton_get_property(GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec) {
  if (prop_id == kelvane::kPolicyKitKelvaneProperty) {
    // Hands the looked-up reference to the value, which drops it when unset; an extra unref here
    // would release it twice.
    g_value_take_object(value, kelvane::lookup_interface(gobject));
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(gobject, prop_id, pspec);
}

}  // namespace

static void object_skeleton_init(ObjectSkeleton * /*object*/) {}

static void object_skeleton_class_init(ObjectSkeletonClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  gobject_class->set_property = object_skeleton_set_property;
  gobject_class->get_property = object_skeleton_get_property;
  // Without this override the class would not implement the property its interface requires, and
  // neither accessor would be reached for it.
  g_object_class_override_property(gobject_class, kelvane::kPolicyKitKelvaneProperty, "policy-kit-kelvane");
}

extern "C" {

// Needs only a path, as the connection comes later with the export. An invalid path is logged and
// gives null; otherwise the caller owns the new reference.
ObjectSkeleton *object_skeleton_new(const gchar *object_path) {
  if (!kelvane::precondition(g_variant_is_object_path(object_path), "object_skeleton_new",
                             "g_variant_is_object_path (object_path)"))
    return nullptr;
  return OBJECT_SKELETON(g_object_new(TYPE_OBJECT_SKELETON, "g-object-path", object_path, nullptr));
}

// Goes through the property system, so the work happens in object_skeleton_set_property: null
// removes the interface, anything else is added. The caller keeps its own reference.
void object_skeleton_set_policy_kit_kelvane(ObjectSkeleton *object, PolicyKitKelvane *interface_) {
  g_object_set(G_OBJECT(object), "policy-kit-kelvane", interface_, nullptr);
}

}  // extern "C"
