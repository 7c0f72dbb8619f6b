#include "parameter_service.h"

#include <utility>

#include "dbus_handler.h"

namespace kelvane::service {
namespace {

// The audit trail: who changed which parameter, and how. The value is
// never logged: parameters may hold secrets.
void log_change(const char *method, const std::string &name, const CallerCredentials &caller) {
  const std::string uid = std::to_string(caller.uid);
  const std::string pid = caller.pid ? std::to_string(*caller.pid) : "";
  const std::string text = std::string("Accepted ") + method + " of “" + display_name(name) + "” from uid " +
                           uid + (caller.pid ? " (pid " + pid + ")" : "");
  const GLogField fields[] = {
      {"MESSAGE", text.c_str(), -1},
      // LOG_INFO, as g_info() would set it.
      {"PRIORITY", "6", -1},
      {"GLIB_DOMAIN", G_LOG_DOMAIN, -1},
      {"KELVANE_METHOD", method, -1},
      {"KELVANE_PARAMETER", name.c_str(), -1},
      {"KELVANE_UID", uid.c_str(), -1},
      {"KELVANE_PID", pid.c_str(), -1},
  };
  g_log_structured_array(G_LOG_LEVEL_INFO, fields, G_N_ELEMENTS(fields) - (caller.pid ? 0 : 1));
}

// The policy the authorizer decides from.
AccessPolicyPtr access_policy(const ServiceSettings &settings) {
  auto policy = std::make_shared<AccessPolicy>();
  policy->writers = {settings.writers, settings.writer_group_names, settings.polkit};
  policy->rules = settings.rules;
  return policy;
}

}  // namespace

ParameterService::ParameterService(ParameterStore &store, ServiceSettings settings)
    : store_(store),
      settings_(std::move(settings)),
      authorizer_(access_policy(settings_)),
      writer_(store_, settings_.write_delay),
      skeleton_(adopt_ref(policy_kit_kelvane_skeleton_new())),
      object_(adopt_ref(object_skeleton_new(kObjectPath))),
      manager_(adopt_ref(g_dbus_object_manager_server_new(kManagerPath))) {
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
  authorizer_.resume();
  g_dbus_object_manager_server_set_connection(manager_.get(), connection);
}

void ParameterService::unexport() {
  authorizer_.stop();
  g_dbus_object_manager_server_set_connection(manager_.get(), nullptr);
}

void ParameterService::reconfigure(ServiceSettings settings) {
  settings_ = std::move(settings);
  authorizer_.set_policy(access_policy(settings_));
  writer_.set_delay(settings_.write_delay);
}

void ParameterService::get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                     const gchar *name) {
  auto answer = [this, object, invocation, name = std::string(name)](const CallerCredentials &) {
    const std::string *value = store_.find(name);
    if (value == nullptr)
      throw DBusError(kUnknownParameterError, "No parameter named “" + display_name(name) + "”");
    policy_kit_kelvane_complete_get_parameter(object, invocation, value->c_str());
  };
  // Public parameters are answered at once: reading them never waits for
  // the bus or polkit.
  if (authorizer_.readable_by_everyone(name)) {
    answer(CallerCredentials{});
    return;
  }
  authorizer_.authorize_read(invocation, "GetParameter", name, std::move(answer));
}

void ParameterService::get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                      const gchar *const *names) {
  std::vector<std::string> asked;
  for (gsize i = 0; names != nullptr && names[i] != nullptr; i++) asked.emplace_back(names[i]);
  // Only names that exist can be read-protected values to hide.
  std::set<std::string> protected_names;
  if (asked.empty()) {
    for (const auto &[name, value] : store_.all())
      if (!authorizer_.readable_by_everyone(name)) protected_names.insert(name);
  } else {
    for (const auto &name : asked)
      if (!authorizer_.readable_by_everyone(name) && store_.find(name) != nullptr)
        protected_names.insert(name);
  }
  if (protected_names.empty()) {
    reply_parameters(object, invocation, asked, {});
    return;
  }
  authorizer_.filter_readable(
      invocation, "GetParameters", {protected_names.begin(), protected_names.end()},
      [this, object, invocation, asked = std::move(asked)](const std::set<std::string> &readable) {
        reply_parameters(object, invocation, asked, readable);
      });
}

// Every name of @names (all of the store when empty) that exists and that
// is public or in @protected_readable, each once.
void ParameterService::reply_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                        const std::vector<std::string> &names,
                                        const std::set<std::string> &protected_readable) {
  auto shown = [&](const std::string &name) {
    return protected_readable.count(name) != 0 || authorizer_.readable_by_everyone(name);
  };
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  if (names.empty()) {
    for (const auto &[name, value] : store_.all())
      if (shown(name)) g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  } else {
    // Each name once, even when asked for twice.
    ParameterMap found;
    for (const auto &name : names)
      if (const std::string *value = store_.find(name); value != nullptr && shown(name))
        found.emplace(name, *value);
    for (const auto &[name, value] : found)
      g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  }
  policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
}

void ParameterService::set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                     const gchar *name, const gchar *value) {
  authorizer_.authorize_change(
      invocation, "SetParameter", {name},
      [this, object, invocation, name = std::string(name),
       value = std::string(value)](const CallerCredentials &caller) {
        auto why = check_name(name);
        if (!why) why = check_value_size(name, value.size(), settings_.max_value_size);
        if (why) throw DBusError(G_DBUS_ERROR_INVALID_ARGS, *why);
        store_.set(name, value);
        log_change("SetParameter", name, caller);
        try {
          writer_.changed();
        } catch (const StoreError &error) {
          throw DBusError(
              G_DBUS_ERROR_FAILED,
              std::string("The change is kept in memory but could not be written: ") + error.what());
        }
        policy_kit_kelvane_complete_set_parameter(object, invocation, 1);
      });
}

void ParameterService::synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation) {
  authorizer_.authorize_synchronize(
      invocation, "SynchParameters", [this, object, invocation](const CallerCredentials &) {
        try {
          writer_.synchronise();
        } catch (const StoreError &error) {
          throw DBusError(G_DBUS_ERROR_FAILED,
                          std::string("Could not write the parameters: ") + error.what());
        }
        policy_kit_kelvane_complete_synch_parameters(object, invocation, 1);
      });
}

void ParameterService::sync_if_changed() { writer_.write_pending(); }

}  // namespace kelvane::service
