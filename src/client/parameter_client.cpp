// The four one-shot calls. Each builds a fresh plain proxy on the shared
// system bus connection, makes one blocking call, releases everything and
// logs any failure at critical level.
#include <parameter_client.h>

#include "glib_ptr.h"
#include <policykit_kelvane_generated_dbus.h>
#include "service_proxy.h"

namespace kelvane {
namespace {

// The method calls only need a GDBusProxy; a plain proxy does not implement
// the interface type, so it is passed without the checked cast.
PolicyKitKelvane *as_kelvane(GDBusProxy *proxy) { return reinterpret_cast<PolicyKitKelvane *>(proxy); }

const gchar *printable(const gchar *text) { return text != nullptr ? text : "(null)"; }

// Runs @call with the service proxy inside a private main context; returns
// false when no proxy could be had (both lines already logged).
// The two lines of a failed set-up are fixed; the cause is not part of them.
template <typename Call>
bool with_service_proxy(Call &&call) {
  PrivateContextScope scope;
  ServiceProxy service;
  GUniqueOutPtr<GError> cause;
  if (!get_service_proxy(service, cause.out())) {
    g_log(nullptr, G_LOG_LEVEL_CRITICAL, "Failed to get policykit_kelvane proxy");
    g_log(nullptr, G_LOG_LEVEL_CRITICAL, "Failed to create a policykit_kelvane proxy");
    return false;
  }
  call(as_kelvane(service.proxy.get()));
  release_service_proxy(service);
  return true;
}

}  // namespace
}  // namespace kelvane

using namespace kelvane;

extern "C" {

gchar *policykit_kelvane_get_param(const gchar *name) {
  gchar *result = nullptr;
  with_service_proxy([&](PolicyKitKelvane *proxy) {
    GUniqueOutPtr<GError> error;
    if (!policy_kit_kelvane_call_get_parameter_sync(proxy, name, &result, nullptr, error.out()))
      g_log(nullptr, G_LOG_LEVEL_CRITICAL, "Failed to get kelvane parameter %s:%s", printable(name),
            error_message(error));
  });
  return result;
}

GVariant *policykit_kelvane_get_params(const gchar *const *names) {
  GVariant *result = nullptr;
  with_service_proxy([&](PolicyKitKelvane *proxy) {
    GUniqueOutPtr<GError> error;
    if (!policy_kit_kelvane_call_get_parameters_sync(proxy, names, &result, nullptr, error.out()))
      g_log(nullptr, G_LOG_LEVEL_CRITICAL, "Failed to get kelvane parameters %s", error_message(error));
  });
  return result;
}

gint policykit_kelvane_set_param(const gchar *name, const gchar *value) {
  gint result = 0;
  with_service_proxy([&](PolicyKitKelvane *proxy) {
    GUniqueOutPtr<GError> error;
    // The value is never logged: it may be a secret.
    if (!policy_kit_kelvane_call_set_parameter_sync(proxy, name, value, &result, nullptr, error.out()))
      g_log(nullptr, G_LOG_LEVEL_CRITICAL, "Failed to set kelvane parameter %s:%s", printable(name),
            error_message(error));
  });
  return result;
}

gint policykit_kelvane_sync_parameters(void) {
  gint result = 0;
  with_service_proxy([&](PolicyKitKelvane *proxy) {
    GUniqueOutPtr<GError> error;
    if (!policy_kit_kelvane_call_synch_parameters_sync(proxy, &result, nullptr, error.out()))
      g_log(nullptr, G_LOG_LEVEL_CRITICAL, "Failed to synch kelvane parameters:%s", error_message(error));
  });
  return result;
}

}  // extern "C"
