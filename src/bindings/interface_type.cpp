// The interface type PolicyKitKelvane and its four handler signals.
#include "interface_type.h"

#include <policykit_kelvane_generated_dbus.h>

namespace {

// In the order of the description's methods.
enum HandlerSignal { kGetParameter, kGetParameters, kSetParameter, kSynchParameters, kSignalCount };
guint handler_signals[kSignalCount];

}  // namespace

// GLib's type macros name the interface structure <Type>Interface.
using PolicyKitKelvaneInterface = PolicyKitKelvaneIface;

G_DEFINE_INTERFACE(PolicyKitKelvane, policy_kit_kelvane, G_TYPE_OBJECT)

static void policy_kit_kelvane_default_init(PolicyKitKelvaneIface *iface) {
  const GType type = G_TYPE_FROM_INTERFACE(iface);

  // Emission stops at the first handler that returns TRUE: that handler has
  // taken the call and finishes it.
  handler_signals[kGetParameter] = g_signal_new(
      "handle-get-parameter", type, G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(PolicyKitKelvaneIface, handle_get_parameter), g_signal_accumulator_true_handled,
      nullptr, g_cclosure_marshal_generic, G_TYPE_BOOLEAN, 2, G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_STRING);
  handler_signals[kGetParameters] = g_signal_new(
      "handle-get-parameters", type, G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(PolicyKitKelvaneIface, handle_get_parameters), g_signal_accumulator_true_handled,
      nullptr, g_cclosure_marshal_generic, G_TYPE_BOOLEAN, 2, G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_STRV);
  handler_signals[kSetParameter] =
      g_signal_new("handle-set-parameter", type, G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(PolicyKitKelvaneIface, handle_set_parameter),
                   g_signal_accumulator_true_handled, nullptr, g_cclosure_marshal_generic, G_TYPE_BOOLEAN, 3,
                   G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_STRING, G_TYPE_STRING);
  handler_signals[kSynchParameters] = g_signal_new(
      "handle-synch-parameters", type, G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(PolicyKitKelvaneIface, handle_synch_parameters), g_signal_accumulator_true_handled,
      nullptr, g_cclosure_marshal_generic, G_TYPE_BOOLEAN, 1, G_TYPE_DBUS_METHOD_INVOCATION);
}

namespace kelvane {

guint handler_signal_id(const MethodEntry &method) noexcept {
  GDBusMethodInfo *const *methods = interface_entry().parent_struct.methods;
  for (guint i = 0; i < kSignalCount; i++)
    if (methods[i] == &method.parent_struct) return handler_signals[i];
  // Not one of the description's own records: find it by name.
  return g_signal_lookup(method.handler_signal, policy_kit_kelvane_get_type());
}

}  // namespace kelvane
