// Service-side completions: each sends the reply and releases the invocation.
//
// A reply that cannot be sent (a NULL or non-UTF-8 string, a dictionary of
// the wrong type, a message larger than the bus accepts) is answered with a
// D-Bus error instead, so that the caller is never left waiting.
#include "glib_ptr.h"
#include "message_limits.h"
#include <policykit_kelvane_generated_dbus.h>

namespace kelvane {
namespace {

void reply_failed(GDBusMethodInvocation *invocation, const gchar *function, const gchar *problem) {
  g_critical("%s: %s", function, problem);
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                             "The service could not build its reply");
}

void send_reply(GDBusMethodInvocation *invocation, GVariant *reply_floating) {
  GRef<GVariant> reply(reply_floating);
  if (!G_IS_DBUS_METHOD_INVOCATION(invocation)) {
    // GIO's precondition reports the misuse.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // Measured as the bus measures it: as this connection sends the reply, to
  // the caller. The bus checks the size before it adds the sender field.
  MessageFields fields;
  fields.destination = g_dbus_method_invocation_get_sender(invocation);
  fields.reply_serial = true;
  gsize size = 0;
  if (!message_fits(fields, reply.get(), kMaxMessageSize, &size)) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                          "The reply to “%s” would need a message of %" G_GSIZE_FORMAT
                                          " bytes, more than the bus limit of %" G_GSIZE_FORMAT " bytes",
                                          g_dbus_method_invocation_get_method_name(invocation), size,
                                          kMaxMessageSize);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, reply.get());
}

}  // namespace
}  // namespace kelvane

using namespace kelvane;

extern "C" {

void policy_kit_kelvane_complete_get_parameter(PolicyKitKelvane * /*object*/,
                                               GDBusMethodInvocation *invocation, const gchar *value) {
  constexpr const char kFunction[] = "policy_kit_kelvane_complete_get_parameter";
  if (value == nullptr) {
    reply_failed(invocation, kFunction, "the value is NULL");
    return;
  }
  if (!g_utf8_validate(value, -1, nullptr)) {
    reply_failed(invocation, kFunction, "the value is not valid UTF-8");
    return;
  }
  send_reply(invocation, g_variant_new("(s)", value));
}

void policy_kit_kelvane_complete_get_parameters(PolicyKitKelvane * /*object*/,
                                                GDBusMethodInvocation *invocation, GVariant *values) {
  constexpr const char kFunction[] = "policy_kit_kelvane_complete_get_parameters";
  if (values == nullptr) {
    reply_failed(invocation, kFunction, "the values are NULL");
    return;
  }
  // Take over a floating reference in every case, so that nothing leaks.
  GRef<GVariant> owned(values);
  if (!g_variant_is_of_type(values, G_VARIANT_TYPE("a{ss}"))) {
    GUniquePtr<char> problem(
        g_strdup_printf("the values are of type “%s”, not “a{ss}”", g_variant_get_type_string(values)));
    reply_failed(invocation, kFunction, problem.get());
    return;
  }
  send_reply(invocation, g_variant_new("(@a{ss})", values));
}

void policy_kit_kelvane_complete_set_parameter(PolicyKitKelvane * /*object*/,
                                               GDBusMethodInvocation *invocation, gint value) {
  send_reply(invocation, g_variant_new("(i)", value));
}

void policy_kit_kelvane_complete_synch_parameters(PolicyKitKelvane * /*object*/,
                                                  GDBusMethodInvocation *invocation, gint value) {
  send_reply(invocation, g_variant_new("(i)", value));
}

}  // extern "C"
