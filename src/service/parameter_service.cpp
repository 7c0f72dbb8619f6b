/*
 * Answers D-Bus calls on the parameters held in a ParameterStore. The skeleton's signals reach the
 * handler methods through Handler; reads answer at once from the store, while writes first look up
 * the caller and go on in a callback once the writers' policy allows it. An accepted change passes
 * through commit, which updates the store, logs, announces and then hands over to the writer.
 * Failures travel as DBusError exceptions. The cancellable stopping_ ties these together: each
 * lookup keeps the one current when it began, unexport cancels it, and export_on replaces a
 * cancelled one before serving again.
 */
#include "parameter_service.h"

#include <utility>

#include "dbus_handler.h"

namespace kelvane::service {
namespace {

// The audit trail: who changed which parameter, and how. The value is
// never logged: parameters may hold secrets.
void log_change(const char *method, const std::string &name, const CallerCredentials &caller,
                bool reset = false) {
  // The log fields hold bare pointers, so each formatted text needs a named string that lives
  // until the log call at the end.
  const std::string uid = std::to_string(caller.uid);
  const std::string pid = caller.pid ? std::to_string(*caller.pid) : "";
  const std::string text = std::string("Accepted ") + method + (reset ? " (reset)" : "") + " of “" +
                           display_name(name) + "” from uid " + uid +
                           (caller.pid ? " (pid " + pid + ")" : "");
  // A length of -1 marks a null-terminated string. The message carries the display form of the
  // name, the KELVANE_PARAMETER field the name unchanged.
  std::vector<GLogField> fields = {
      {"MESSAGE", text.c_str(), -1},
      // LOG_INFO, as g_info() would set it.
      {"PRIORITY", "6", -1},
      {"GLIB_DOMAIN", G_LOG_DOMAIN, -1},
      {"KELVANE_METHOD", method, -1},
      {"KELVANE_PARAMETER", name.c_str(), -1},
      {"KELVANE_UID", uid.c_str(), -1},
  };
  // An unknown process id leaves the field out altogether, so that no entry carries an empty one.
  if (caller.pid) fields.push_back({"KELVANE_PID", pid.c_str(), -1});
  if (reset) fields.push_back({"KELVANE_RESET", "1", -1});
  g_log_structured_array(G_LOG_LEVEL_INFO, fields.data(), fields.size());
}

}  // namespace

// The writer takes its delay from settings_, because the parameter has already been moved from;
// settings_ must therefore stay declared before writer_.
ParameterService::ParameterService(ParameterStore &store, ServiceSettings settings)
    : store_(store),
      settings_(std::move(settings)),
      writer_(store_, settings_.write_delay),
      skeleton_(adopt_ref(policy_kit_kelvane_skeleton_new())),
      object_(adopt_ref(object_skeleton_new(kObjectPath))),
      manager_(adopt_ref(g_dbus_object_manager_server_new(kManagerPath))),
      stopping_(adopt_ref(g_cancellable_new())),
      store_interface_(std::make_unique<StoreInterface>(*this)) {
  // The handlers receive a bare pointer to this object and hold no reference, which is why the
  // destructor has to disconnect them.
  g_signal_connect(skeleton_.get(), "handle-get-parameter",
                   G_CALLBACK(Handler<&ParameterService::get_parameter>::signal), this);
  g_signal_connect(skeleton_.get(), "handle-get-parameters",
                   G_CALLBACK(Handler<&ParameterService::get_parameters>::signal), this);
  g_signal_connect(skeleton_.get(), "handle-set-parameter",
                   G_CALLBACK(Handler<&ParameterService::set_parameter>::signal), this);
  g_signal_connect(skeleton_.get(), "handle-synch-parameters",
                   G_CALLBACK(Handler<&ParameterService::synch_parameters>::signal), this);
  // Both interfaces are put on the object before the manager exports it, so it never appears with
  // only one of them. Nothing reaches a bus until export_on supplies a connection.
  object_skeleton_set_policy_kit_kelvane(object_.get(), skeleton_.get());
  g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(object_.get()), store_interface_->skeleton());
  g_dbus_object_manager_server_export(manager_.get(), G_DBUS_OBJECT_SKELETON(object_.get()));
}

// The skeleton is reference counted and may outlive the service if someone else holds it;
// disconnecting keeps a late signal from calling into a destroyed object.
ParameterService::~ParameterService() {
  unexport();
  g_signal_handlers_disconnect_by_data(skeleton_.get(), this);
}

void ParameterService::export_on(GDBusConnection *connection) {
  // A new cancellable is made instead of resetting the old one: lookups begun before the stop
  // still hold the old one and must stay refused after a new export.
  if (g_cancellable_is_cancelled(stopping_.get())) stopping_ = adopt_ref(g_cancellable_new());
  g_dbus_object_manager_server_set_connection(manager_.get(), connection);
}

void ParameterService::unexport() {
  // Cancelled first, so that a lookup ending from here on sees the stop. Repeating the whole
  // method is harmless, as happens when the destructor follows an explicit unexport.
  g_cancellable_cancel(stopping_.get());
  g_dbus_object_manager_server_set_connection(manager_.get(), nullptr);
}

// A write still waiting for its caller's credentials is judged by the new settings, since the
// callbacks read settings_ only when they run.
void ParameterService::reconfigure(ServiceSettings settings) {
  settings_ = std::move(settings);
  writer_.set_delay(settings_.write_delay);
}

std::string ParameterService::refusal_text() const {
  // Accounts are not named to whoever asks; groups are what an
  // administrator hands out.
  std::string who = "root";
  // The joining words depend on whether groups follow. With users alone the text reads “root and
  // the writers named in the configuration”; with groups too it is “root, the writers named in the
  // configuration and members of the group …”.
  if (!settings_.writers.users().empty())
    who += settings_.writer_group_names.empty() ? " and the writers named in the configuration"
                                                : ", the writers named in the configuration";
  const auto &groups = settings_.writer_group_names;
  if (groups.empty()) return "Only " + who + " may change parameters";
  std::string named;
  for (gsize i = 0; i < groups.size(); i++) {
    // Only the last separator is “ or ”: for three groups, i = 1 adds a comma and i = 2 adds “ or
    // ”, giving “a”, “b” or “c”.
    if (i > 0) named += i + 1 == groups.size() ? " or " : ", ";
    named += "“";
    named += groups[i];
    named += "”";
  }
  return "Only " + who + " and members of the group" + (groups.size() > 1 ? "s " : " ") + named +
         " may change parameters";
}

// Runs @then only for an identified caller whom the writers' policy allows, while the service is
// still running. @then must answer the call, or throw before it has answered.
void ParameterService::authorize_write(GDBusMethodInvocation *invocation, const std::string &what,
                                       std::function<void(const CallerCredentials &)> then) {
  lookup_caller(invocation, stopping_.get(),
                [this, invocation, what, stopping = stopping_, then = std::move(then)](
                    std::optional<CallerCredentials> caller, const std::string &why) {
                  answer_or_fail(invocation, [&] {
                    // Tested through the captured copy before any member is touched: the
                    // destructor cancels it too, so a late callback stops here without using a
                    // service that is gone.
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
                    then(*caller);
                  });
                });
}

void ParameterService::get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                     const gchar *name) {
  // The pointer leads into the store, so it is used at once and not kept. An unknown name is an
  // error here, whereas get_parameters leaves it out.
  const std::string *value = store_.find(name);
  if (value == nullptr)
    throw DBusError(kUnknownParameterError, "No parameter named “" + display_name(name) + "”");
  policy_kit_kelvane_complete_get_parameter(object, invocation, value->c_str());
}

void ParameterService::get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                      const gchar *const *names) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  // An absent or empty list asks for everything. A list of names that are all unknown is a
  // different case and gets an empty dictionary.
  if (names == nullptr || names[0] == nullptr) {
    for (const auto &[name, value] : store_.all())
      g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  } else {
    // Each name once, even when asked for twice.
    ParameterMap found;
    // Asking for a, a and x when only a exists yields one entry: emplace ignores the repeat, and x
    // is skipped without an error.
    for (gsize i = 0; names[i] != nullptr; i++)
      if (const std::string *value = store_.find(names[i])) found.emplace(names[i], *value);
    for (const auto &[name, value] : found)
      g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  }
  policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
}

void ParameterService::set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                     const gchar *name, const gchar *value) {
  // The name and value are copied into the callback because it may run after this handler has
  // returned, when the pointers it was lent may no longer be valid.
  authorize_write(invocation, "SetParameter of “" + display_name(name) + "”",
                  [this, object, invocation, name = std::string(name),
                   value = std::string(value)](const CallerCredentials &caller) {
                    // The checks come after authorization, so a caller without the right to write
                    // is refused as such even for a bad name. The size is examined only if the
                    // name passed, and counts bytes.
                    auto why = check_name(name);
                    if (!why) why = check_value_size(name, value.size(), settings_.max_value_size);
                    if (why) throw DBusError(G_DBUS_ERROR_INVALID_ARGS, *why);
                    // One entry to set and none to reset. The success reply follows only if commit
                    // returns; if it throws, the caller gets the error.
                    commit("SetParameter", caller, ChangeSet{{{name, value}}, {}});
                    policy_kit_kelvane_complete_set_parameter(object, invocation, 1);
                  });
}

void ParameterService::synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation) {
  // Forcing a write needs the same right as changing a parameter, though nothing in the store's
  // values changes.
  authorize_write(invocation, "SynchParameters", [this, object, invocation](const CallerCredentials &) {
    try {
      writer_.synchronise();
    } catch (const StoreError &error) {
      throw DBusError(G_DBUS_ERROR_FAILED, std::string("Could not write the parameters: ") + error.what());
    }
    policy_kit_kelvane_complete_synch_parameters(object, invocation, 1);
  });
}

// StoreError passes through to the caller here, as there is no bus call to answer;
// synch_parameters turns it into a DBusError.
void ParameterService::sync_if_changed() { writer_.write_pending(); }

void ParameterService::set_defaults(ParameterMap defaults) {
  // A full copy, since the next step alters the store and the comparison needs the values from
  // before it.
  const ParameterMap before = store_.all();
  store_.set_defaults(std::move(defaults));
  store_interface_->emit_changed(changed_names(before, store_.all()));
}

// The call is accepted or refused as a whole. At present @names affects only the refusal, where
// the first one is quoted; an empty list gives the general text.
void ParameterService::authorize_changes(GDBusMethodInvocation *invocation, const std::string &method,
                                         std::vector<std::string> names,
                                         std::function<void(const CallerCredentials &)> then) {
  lookup_caller(
      invocation, stopping_.get(),
      [this, invocation, method, names = std::move(names), stopping = stopping_, then = std::move(then)](
          std::optional<CallerCredentials> caller, const std::string &why) {
        answer_or_fail(invocation, [&] {
          if (g_cancellable_is_cancelled(stopping.get()))
            throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "The service is stopping");
          if (!caller) {
            g_message("Refused %s: could not identify the caller (%s)", method.c_str(), why.c_str());
            throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "Could not identify the caller: " + why);
          }
          // The right to change is today the caller's, the same for
          // every name: the writers' check, made once. A rule per
          // parameter belongs in the loop, name by name.
          if (settings_.writers.allows(*caller)) {
            then(*caller);
            return;
          }
          const std::string first = names.empty() ? std::string() : display_name(names.front());
          // The joined text is a temporary that lives until the end of this statement, just long
          // enough for the log call to read it.
          g_message("Refused %s%s from uid %u", method.c_str(),
                    first.empty() ? "" : (" of “" + first + "”").c_str(), caller->uid);
          throw DBusError(
              G_DBUS_ERROR_ACCESS_DENIED,
              first.empty() ? refusal_text() : "Refused to change “" + first + "”: " + refusal_text());
        });
      });
}

// Asks only that the caller be identified, without consulting the writers' policy; what the caller
// gets to see is left to @then.
void ParameterService::authorize_reads(GDBusMethodInvocation *invocation,
                                       std::function<void(const CallerCredentials &)> then) {
  lookup_caller(invocation, stopping_.get(),
                [invocation, stopping = stopping_, then = std::move(then)](
                    std::optional<CallerCredentials> caller, const std::string &why) {
                  answer_or_fail(invocation, [&] {
                    if (g_cancellable_is_cancelled(stopping.get()))
                      throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "The service is stopping");
                    if (!caller)
                      throw DBusError(G_DBUS_ERROR_ACCESS_DENIED, "Could not identify the caller: " + why);
                    then(*caller);
                  });
                });
}

// Every value is readable by everyone today, as through GetParameter. Rules
// that protect a value from some callers answer here.
bool ParameterService::may_read(const CallerCredentials & /*caller*/, const std::string & /*name*/) const {
  return true;
}

void ParameterService::commit(const char *method, const CallerCredentials &caller, const ChangeSet &changes) {
  const std::vector<std::string> changed = apply_change_set(store_, changes);
  // One audit line per requested name, whether or not its value ended up different; the signal
  // below uses the list of changed names instead. A name missing from the set part is logged as a
  // reset.
  for (const std::string &name : changes.names())
    log_change(method, name, caller, changes.set.count(name) == 0);
  store_interface_->emit_changed(changed);
  if (!store_.has_unsynchronised_changes()) return;
  try {
    // By now the change is applied, logged and announced, so a failed write does not roll it back;
    // the error tells the caller that it holds in memory.
    writer_.changed();
  } catch (const StoreError &error) {
    throw DBusError(G_DBUS_ERROR_FAILED,
                    std::string("The change is kept in memory but could not be written: ") + error.what());
  }
}

}  // namespace kelvane::service
