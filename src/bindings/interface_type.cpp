// The interface type PolicyKitKelvane and its four handler signals.
#include "policykit_kelvane_generated_dbus.h"

// GLib's type macros name the interface structure <Type>Interface.
using PolicyKitKelvaneInterface = PolicyKitKelvaneIface;

G_DEFINE_INTERFACE(PolicyKitKelvane, policy_kit_kelvane, G_TYPE_OBJECT)

static void policy_kit_kelvane_default_init(PolicyKitKelvaneIface *iface) {
  const GType type = G_TYPE_FROM_INTERFACE(iface);

  // Emission stops at the first handler that returns TRUE: that handler has
  // taken the call and finishes it.
  g_signal_new("handle-get-parameter", type, G_SIGNAL_RUN_LAST,
               G_STRUCT_OFFSET(PolicyKitKelvaneIface, handle_get_parameter),
               g_signal_accumulator_true_handled, nullptr, g_cclosure_marshal_generic, G_TYPE_BOOLEAN, 2,
               G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_STRING);
  g_signal_new("handle-get-parameters", type, G_SIGNAL_RUN_LAST,
               G_STRUCT_OFFSET(PolicyKitKelvaneIface, handle_get_parameters),
               g_signal_accumulator_true_handled, nullptr, g_cclosure_marshal_generic, G_TYPE_BOOLEAN, 2,
               G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_STRV);
  g_signal_new("handle-set-parameter", type, G_SIGNAL_RUN_LAST,
               G_STRUCT_OFFSET(PolicyKitKelvaneIface, handle_set_parameter),
               g_signal_accumulator_true_handled, nullptr, g_cclosure_marshal_generic, G_TYPE_BOOLEAN, 3,
               G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_STRING, G_TYPE_STRING);
  g_signal_new("handle-synch-parameters", type, G_SIGNAL_RUN_LAST,
               G_STRUCT_OFFSET(PolicyKitKelvaneIface, handle_synch_parameters),
               g_signal_accumulator_true_handled, nullptr, g_cclosure_marshal_generic, G_TYPE_BOOLEAN, 1,
               G_TYPE_DBUS_METHOD_INVOCATION);
}
