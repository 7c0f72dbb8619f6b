#include "parameter_service.h"

#include <utility>

namespace kelvane::service {
namespace {

// Answers a call whose handler failed unexpectedly (out of memory).
void return_internal_error(GDBusMethodInvocation *invocation) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                "The service could not handle the call");
}

}  // namespace

ParameterService::ParameterService(ParameterStore &store, ServiceSettings settings)
    : store_(store),
      settings_(std::move(settings)),
      skeleton_(policy_kit_kelvane_skeleton_new()),
      object_(object_skeleton_new(kServiceObjectPath)),
      manager_(g_dbus_object_manager_server_new(kManagerPath)),
      stopping_(g_cancellable_new(), [](GCancellable *c) { g_object_unref(c); }) {
  g_signal_connect(skeleton_.get(), "handle-get-parameter", G_CALLBACK(on_get_parameter), this);
  g_signal_connect(skeleton_.get(), "handle-get-parameters", G_CALLBACK(on_get_parameters), this);
  g_signal_connect(skeleton_.get(), "handle-set-parameter", G_CALLBACK(on_set_parameter), this);
  g_signal_connect(skeleton_.get(), "handle-synch-parameters", G_CALLBACK(on_synch_parameters), this);
  object_skeleton_set_policy_kit_kelvane(object_.get(), skeleton_.get());
  g_dbus_object_manager_server_export(manager_.get(), G_DBUS_OBJECT_SKELETON(object_.get()));
}

ParameterService::~ParameterService() {
  unexport();
  g_signal_handlers_disconnect_by_data(skeleton_.get(), this);
}

void ParameterService::export_on(GDBusConnection *connection) {
  if (g_cancellable_is_cancelled(stopping_.get()))
    stopping_.reset(g_cancellable_new(), [](GCancellable *c) { g_object_unref(c); });
  g_dbus_object_manager_server_set_connection(manager_.get(), connection);
}

void ParameterService::unexport() {
  g_cancellable_cancel(stopping_.get());
  g_dbus_object_manager_server_set_connection(manager_.get(), nullptr);
}

std::string ParameterService::refusal_text() const {
  if (settings_.writer_group_name.empty()) return "Only root may change parameters";
  return "Only root and members of the group “" + settings_.writer_group_name + "” may change parameters";
}

void ParameterService::authorize_write(GDBusMethodInvocation *invocation, const std::string &what,
                                       std::function<void()> then) {
  auto stopping = stopping_;
  lookup_caller(invocation, stopping.get(),
                [this, invocation, what, stopping, then = std::move(then)](
                    std::optional<CallerCredentials> caller, const std::string &why) {
                  if (g_cancellable_is_cancelled(stopping.get())) {
                    g_dbus_method_invocation_return_error_literal(
                        invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "The service is stopping");
                    return;
                  }
                  try {
                    if (!caller) {
                      g_message("Refused %s: could not identify the caller (%s)", what.c_str(), why.c_str());
                      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                            G_DBUS_ERROR_ACCESS_DENIED,
                                                            "Could not identify the caller: %s", why.c_str());
                      return;
                    }
                    if (!settings_.writers.allows(*caller)) {
                      g_message("Refused %s from uid %u", what.c_str(), caller->uid);
                      g_dbus_method_invocation_return_error_literal(
                          invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, refusal_text().c_str());
                      return;
                    }
                    then();
                  } catch (...) {
                    return_internal_error(invocation);
                  }
                });
}

gboolean ParameterService::on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                            const gchar *name, gpointer self) noexcept {
  auto *service = static_cast<ParameterService *>(self);
  try {
    if (const std::string *value = service->store_.find(name)) {
      policy_kit_kelvane_complete_get_parameter(object, invocation, value->c_str());
    } else {
      std::string message = "No parameter named “" + display_name(name) + "”";
      g_dbus_method_invocation_return_dbus_error(invocation, kUnknownParameterError, message.c_str());
    }
  } catch (...) {
    return_internal_error(invocation);
  }
  return TRUE;
}

gboolean ParameterService::on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                             const gchar *const *names, gpointer self) noexcept {
  auto *service = static_cast<ParameterService *>(self);
  try {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    if (names == nullptr || names[0] == nullptr) {
      for (const auto &[name, value] : service->store_.all())
        g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
    } else {
      // Each name once, even when asked for twice.
      ParameterMap found;
      for (gsize i = 0; names[i] != nullptr; i++)
        if (const std::string *value = service->store_.find(names[i])) found.emplace(names[i], *value);
      for (const auto &[name, value] : found)
        g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
    }
    policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
  } catch (...) {
    return_internal_error(invocation);
  }
  return TRUE;
}

gboolean ParameterService::on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                            const gchar *name, const gchar *value, gpointer self) noexcept {
  auto *service = static_cast<ParameterService *>(self);
  try {
    std::string what = "SetParameter of “" + display_name(name) + "”";
    service->authorize_write(
        invocation, what,
        [service, object, invocation, name = std::string(name), value = std::string(value)] {
          auto why = check_name(name);
          if (!why) why = check_value_size(name, value.size(), service->settings_.max_value_size);
          if (why) {
            g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                          why->c_str());
            return;
          }
          service->store_.set(name, value);
          policy_kit_kelvane_complete_set_parameter(object, invocation, 1);
        });
  } catch (...) {
    return_internal_error(invocation);
  }
  return TRUE;
}

gboolean ParameterService::on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                               gpointer self) noexcept {
  auto *service = static_cast<ParameterService *>(self);
  try {
    service->authorize_write(invocation, "SynchParameters", [service, object, invocation] {
      ScopedError error;
      if (!service->sync(error.out())) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                              "Could not write the parameters: %s", error.message());
        return;
      }
      policy_kit_kelvane_complete_synch_parameters(object, invocation, 1);
    });
  } catch (...) {
    return_internal_error(invocation);
  }
  return TRUE;
}

bool ParameterService::sync(GError **error) {
  ScopedError local;
  if (!store_.sync(local.out())) {
    g_warning("Could not synchronise the parameters to “%s”: %s", store_.path().c_str(), local.message());
    g_propagate_error(error, g_error_copy(local.get()));
    return false;
  }
  g_message("Synchronised %zu parameters to “%s”", store_.store_count(), store_.path().c_str());
  return true;
}

bool ParameterService::sync_if_changed(GError **error) {
  if (!store_.has_unsynchronised_changes()) return true;
  return sync(error);
}

}  // namespace kelvane::service
