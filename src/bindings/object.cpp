// The Object interface: a D-Bus object that may carry com.zolt.PolicyKitKelvane.
#include "interface_description.h"
#include "object.h"
#include <policykit_kelvane_generated_dbus.h>
#include "preconditions.h"

// GLib's type macros name the interface structure <Type>Interface.
using ObjectInterface = ObjectIface;

// The prerequisites are added in the code block so that GObject comes
// before GDBusObject (the macro would add its own prerequisite last).
G_DEFINE_INTERFACE_WITH_CODE(Object, object, G_TYPE_INVALID,
                             g_type_interface_add_prerequisite(g_define_type_id, G_TYPE_OBJECT);
                             g_type_interface_add_prerequisite(g_define_type_id, G_TYPE_DBUS_OBJECT))

static void object_default_init(ObjectIface *iface) {
  // GObject keeps its property pool in its class, made by the class
  // initialisation; a caller may look at this interface before any object
  // exists, so make sure the pool is there. The reference is never dropped:
  // a static class is never finalised anyway.
  g_type_class_ref(G_TYPE_OBJECT);
  g_object_interface_install_property(
      iface, g_param_spec_object("policy-kit-kelvane", "policy-kit-kelvane", "policy-kit-kelvane",
                                 TYPE_POLICY_KIT_KELVANE,
                                 static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

namespace kelvane {

void notify_interface_changed(GDBusObject *object, GDBusInterface *interface) {
  GDBusInterfaceInfo *info = g_dbus_interface_get_info(interface);
  // Only this library's description is an InterfaceEntry; a plain GIO
  // record carries no hyphenated name and is not read past its end.
  if (info == nullptr || info != &interface_entry().parent_struct) return;
  g_object_notify(G_OBJECT(object), interface_entry().hyphenated_name);
}

GDBusInterface *lookup_interface(gpointer object) {
  return g_dbus_object_get_interface(G_DBUS_OBJECT(object), kInterfaceName);
}

}  // namespace kelvane

extern "C" {

PolicyKitKelvane *object_get_policy_kit_kelvane(Object *object) {
  // GIO's lookup has no precondition of its own and would crash.
  if (!kelvane::precondition(G_IS_DBUS_OBJECT(object), "object_get_policy_kit_kelvane",
                             "G_IS_DBUS_OBJECT (object)"))
    return nullptr;
  GDBusInterface *found = kelvane::lookup_interface(object);
  return found != nullptr ? POLICY_KIT_KELVANE(found) : nullptr;
}

PolicyKitKelvane *object_peek_policy_kit_kelvane(Object *object) {
  if (!kelvane::precondition(G_IS_DBUS_OBJECT(object), "object_peek_policy_kit_kelvane",
                             "G_IS_DBUS_OBJECT (object)"))
    return nullptr;
  GDBusInterface *found = kelvane::lookup_interface(object);
  if (found == nullptr) return nullptr;
  // The object keeps its own reference while it holds the interface.
  g_object_unref(found);
  return POLICY_KIT_KELVANE(found);
}

}  // extern "C"
