#include "parameter_service.h"

#include <utility>

#include "dbus_handler.h"

namespace kelvane::service {

ParameterService::ParameterService(ParameterStore &store, ServiceSettings settings)
    : store_(store),
      settings_(std::move(settings)),
      skeleton_(adopt_ref(policy_kit_kelvane_skeleton_new())),
      object_(adopt_ref(object_skeleton_new(kObjectPath))),
      manager_(adopt_ref(g_dbus_object_manager_server_new(kManagerPath))),
      stopping_(adopt_ref(g_cancellable_new())) {
  g_signal_connect(skeleton_.get(), "handle-get-parameter",
                   G_CALLBACK(Handler<&ParameterService::get_parameter>::signal), this);
  g_signal_connect(skeleton_.get(), "handle-get-parameters",
                   G_CALLBACK(Handler<&ParameterService::get_parameters>::signal), this);
  g_signal_connect(skeleton_.get(), "handle-set-parameter",
                   G_CALLBACK(Handler<&ParameterService::set_parameter>::signal), this);
  g_signal_connect(skeleton_.get(), "handle-synch-parameters",
                   G_CALLBACK(Handler<&ParameterService::synch_parameters>::signal), this);
  object_skeleton_set_policy_kit_kelvane(object_.get(), skeleton_.get());
  g_dbus_object_manager_server_export(manager_.get(), G_DBUS_OBJECT_SKELETON(object_.get()));
}

ParameterService::~ParameterService() {
  unexport();
  g_signal_handlers_disconnect_by_data(skeleton_.get(), this);
}

void ParameterService::export_on(GDBusConnection *connection) {
  if (g_cancellable_is_cancelled(stopping_.get())) stopping_ = adopt_ref(g_cancellable_new());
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
  lookup_caller(invocation, stopping_.get(),
                [this, invocation, what, stopping = stopping_, then = std::move(then)](
                    std::optional<CallerCredentials> caller, const std::string &why) {
                  answer_or_fail(invocation, [&] {
                    if (g_cancellable_is_cancelled(stopping.get()))
                      throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "The service is stopping");
                    if (!caller) {
                      g_message("Refused %s: could not identify the caller (%s)", what.c_str(), why.c_str());
                      throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "Could not identify the caller: " + why);
                    }
                    if (!settings_.writers.allows(*caller)) {
                      g_message("Refused %s from uid %u", what.c_str(), caller->uid);
                      throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, refusal_text());
                    }
                    then();
                  });
                });
}

void ParameterService::get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                     const gchar *name) {
  const std::string *value = store_.find(name);
  if (value == nullptr)
    throw DBusError(kUnknownParameterError, "No parameter named “" + display_name(name) + "”");
  policy_kit_kelvane_complete_get_parameter(object, invocation, value->c_str());
}

void ParameterService::get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                      const gchar *const *names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  if (names == nullptr || names[0] == nullptr) {
    for (const auto &[name, value] : store_.all())
      g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  } else {
    // Each name once, even when asked for twice.
    ParameterMap found;
    for (gsize i = 0; names[i] != nullptr; i++)
      if (const std::string *value = store_.find(names[i])) found.emplace(names[i], *value);
    for (const auto &[name, value] : found)
      g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  }
  policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
}

void ParameterService::set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                     const gchar *name, const gchar *value) {
  authorize_write(invocation, "SetParameter of “" + display_name(name) + "”",
                  [this, object, invocation, name = std::string(name), value = std::string(value)] {
                    auto why = check_name(name);
                    if (!why) why = check_value_size(name, value.size(), settings_.max_value_size);
                    if (why) throw DBusError(G_DBUS_ERROR_INVALID_ARGS, *why);
                    store_.set(name, value);
                    policy_kit_kelvane_complete_set_parameter(object, invocation, 1);
                  });
}

void ParameterService::synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation) {
  authorize_write(invocation, "SynchParameters", [this, object, invocation] {
    try {
      sync();
    } catch (const StoreError &error) {
      throw DBusError(G_DBUS_ERROR_FAILED, std::string("Could not write the parameters: ") + error.what());
    }
    policy_kit_kelvane_complete_synch_parameters(object, invocation, 1);
  });
}

void ParameterService::sync() {
  try {
    store_.sync();
  } catch (const StoreError &error) {
    g_warning("Could not synchronise the parameters to “%s”: %s", store_.path().c_str(), error.what());
    throw;
  }
  g_message("Synchronised %zu parameters to “%s”", store_.store_count(), store_.path().c_str());
}

void ParameterService::sync_if_changed() {
  if (store_.has_unsynchronised_changes()) sync();
}

}  // namespace kelvane::service
