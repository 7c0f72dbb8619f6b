/*
 * Serves the parameter interface from a thread of its own, with a store in memory and replies that
 * can be switched to errors, wrong types or no service at all. Handlers and accessors both reach
 * the store and the last requested names on that thread, the accessors through thread_.run(), so
 * neither needs a lock. The mode and the call count are used across threads and have to be atomic.
 * Each handler first lets answer_abnormally() take the call and serves it only if that declines.
 */
#include "parameter_service.h"

#include <stdexcept>

#include "interface_description.h"

namespace kelvane::test {

ParameterService::ParameterService() {
  thread_.run([this] {
    // GIO runs filters on its worker thread. Added before the name is owned, it misses no call
    // made to that name.
    filter_id_ = g_dbus_connection_add_filter(thread_.connection(), count_calls, this, nullptr);
    skeleton_ = policy_kit_kelvane_skeleton_new();
    g_signal_connect(skeleton_, "handle-get-parameter", G_CALLBACK(on_get_parameter), this);
    g_signal_connect(skeleton_, "handle-get-parameters", G_CALLBACK(on_get_parameters), this);
    g_signal_connect(skeleton_, "handle-set-parameter", G_CALLBACK(on_set_parameter), this);
    g_signal_connect(skeleton_, "handle-synch-parameters", G_CALLBACK(on_synch_parameters), this);
    GError *error = nullptr;
    // GIO emits the handler signals in the context that was thread-default at export, so the
    // export has to happen on the service thread.
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton_), thread_.connection(),
                                          kObjectPath, &error)) {
      g_printerr("export failed: %s\n", error->message);
      g_error_free(error);
      // The null pointer carries the failure out of the closure to the check that follows it.
      g_clear_object(&skeleton_);
    }
  });
  if (skeleton_ == nullptr) throw std::runtime_error("the skeleton could not be exported");
  // Comes last, so a client that finds the name also finds the object.
  thread_.own_name(kBusName);
}

ParameterService::~ParameterService() {
  thread_.run([this] {
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton_));
    g_clear_object(&skeleton_);
    g_dbus_connection_remove_filter(thread_.connection(), filter_id_);
  });
}

// The exchange yields the old mode, so the name changes hands only when kAbsent is entered or
// left: going from kError to kWrongType leaves it alone.
void ParameterService::set_mode(ReplyMode mode) {
  const ReplyMode previous = mode_.exchange(mode);
  if (previous == ReplyMode::kAbsent && mode != ReplyMode::kAbsent) thread_.own_name(kBusName);
  if (previous != ReplyMode::kAbsent && mode == ReplyMode::kAbsent) {
    GError *error = nullptr;
    // Only the owning connection can release a name, hence the service's own. The call is
    // synchronous, so the bus has dealt with the release when this returns.
    GVariant *reply =
        g_dbus_connection_call_sync(thread_.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kBusName),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("ReleaseName failed: " + message);
    }
    g_variant_unref(reply);
  }
}

void ParameterService::set_store(const std::map<std::string, std::string> &store) {
  thread_.run([&] { store_ = store; });
}

// Copies on the service thread. The closure writes to a local by reference, which works because
// run() returns only once it has finished.
std::map<std::string, std::string> ParameterService::store() {
  std::map<std::string, std::string> copy;
  thread_.run([&] { copy = store_; });
  return copy;
}

std::vector<std::string> ParameterService::last_names() {
  std::vector<std::string> copy;
  thread_.run([&] { copy = last_names_; });
  return copy;
}

// Counts before the mode is looked at, so calls answered with an error or a wrong type count too.
// Returning the message passes it on; returning NULL would drop it.
GDBusMessage *ParameterService::count_calls(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                            gpointer self) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), kInterfaceName) == 0)
    static_cast<ParameterService *>(self)->calls_++;
  return message;
}

// True means that the invocation has been answered and used up, so the handler must not touch it
// again. The body is GVariant text: "(int32 5,)" becomes a reply of type (i).
bool ParameterService::answer_abnormally(GDBusMethodInvocation *invocation, const gchar *wrong_type_body) {
  switch (mode_.load()) {
    case ReplyMode::kNormal:
    case ReplyMode::kAbsent:
      return false;
    case ReplyMode::kError:
      g_dbus_method_invocation_return_dbus_error(invocation, kErrorName, kErrorMessage);
      return true;
    case ReplyMode::kWrongType: {
      // Sent by hand: the invocation itself would refuse a body that does
      // not match the method's description.
      GDBusMessage *reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
      g_dbus_message_set_body(reply, g_variant_new_parsed(wrong_type_body));
      g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                     G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
      // The usual return functions consume the invocation; a reply sent by hand does not, so its
      // reference is dropped here.
      g_object_unref(invocation);
      return true;
    }
  }
  return false;
}

// Returning TRUE tells the skeleton that the call is handled, also when the answer was an error.
gboolean ParameterService::on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                            const gchar *name, gpointer self) {
  auto *service = static_cast<ParameterService *>(self);
  if (service->answer_abnormally(invocation, "(int32 5,)")) return TRUE;
  auto found = service->store_.find(name);
  if (found == service->store_.end()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.zolt.PolicyKitKelvane.Error.UnknownParameter",
                                               name);
    return TRUE;
  }
  policy_kit_kelvane_complete_get_parameter(object, invocation, found->second.c_str());
  return TRUE;
}

gboolean ParameterService::on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                             const gchar *const *names, gpointer self) {
  auto *service = static_cast<ParameterService *>(self);
  if (service->answer_abnormally(invocation, "(['a'],)")) return TRUE;
  service->last_names_.assign(names, names + g_strv_length(const_cast<gchar **>(names)));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto &[name, value] : service->store_) {
    // An empty request selects every entry. The loop follows the map, so the reply is sorted by
    // name whatever order was asked for.
    bool asked = service->last_names_.empty();
    for (const auto &wanted : service->last_names_) asked = asked || wanted == name;
    if (asked) g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  }
  policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
  return TRUE;
}

gboolean ParameterService::on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                            const gchar *name, const gchar *value, gpointer self) {
  auto *service = static_cast<ParameterService *>(self);
  if (service->answer_abnormally(invocation, "('five',)")) return TRUE;
  std::string stored(value);
  // Taken before the move empties the string. It counts bytes, so "fast ✓" returns 8.
  const auto length = static_cast<gint>(stored.size());
  service->store_[name] = std::move(stored);
  policy_kit_kelvane_complete_set_parameter(object, invocation, length);
  return TRUE;
}

gboolean ParameterService::on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                               gpointer self) {
  auto *service = static_cast<ParameterService *>(self);
  if (service->answer_abnormally(invocation, "(true,)")) return TRUE;
  policy_kit_kelvane_complete_synch_parameters(object, invocation, kSynchResult);
  return TRUE;
}

}  // namespace kelvane::test
