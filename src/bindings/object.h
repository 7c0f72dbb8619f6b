// Shared by the Object implementations.
#pragma once

#include <gio/gio.h>

namespace kelvane {

// The property id of "policy-kit-kelvane" on ObjectProxy and ObjectSkeleton.
inline constexpr guint kPolicyKitKelvaneProperty = 1;

// The interface-added and interface-removed hook: announces the change on
// the "policy-kit-kelvane" property when the interface is this library's.
void notify_interface_changed(GDBusObject *object, GDBusInterface *interface);

// g_dbus_object_get_interface for com.zolt.PolicyKitKelvane: a new reference or NULL.
GDBusInterface *lookup_interface(gpointer object);

}  // namespace kelvane
