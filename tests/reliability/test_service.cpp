/*
 * Answers the parameter interface with canned replies from a service thread that owns the
 * connection. The constructor exports the skeleton and then takes the name; from then on each
 * method call passes the counting filter, reaches its handler, and is either parked by hold() or
 * completed at once from the stored answers. The setters, resume() and when_held() go through
 * thread_.run(), so the handlers and the test do not touch that state at the same time. Only the
 * two counters are atomic, which lets tests read them directly.
 */
#include "test_service.h"

#include <stdexcept>
#include <utility>

#include "glib_ptr.h"
#include "interface_description.h"

namespace kelvane::test {

namespace {
// The element type is spelled out because an array without children gives GVariant nothing to
// infer it from.
GVariant *empty_dictionary() { return g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0); }
}  // namespace

TestService::TestService() : get_parameter_answer_("value"), get_parameters_answer_(empty_dictionary) {
  thread_.run([this] {
    filter_id_ = g_dbus_connection_add_filter(thread_.connection(), count_calls, this, nullptr);
    skeleton_ = policy_kit_kelvane_skeleton_new();
    g_signal_connect(skeleton_, "handle-get-parameter", G_CALLBACK(on_get_parameter), this);
    g_signal_connect(skeleton_, "handle-get-parameters", G_CALLBACK(on_get_parameters), this);
    g_signal_connect(skeleton_, "handle-set-parameter", G_CALLBACK(on_set_parameter), this);
    g_signal_connect(skeleton_, "handle-synch-parameters", G_CALLBACK(on_synch_parameters), this);
    GError *error = nullptr;
    // Exporting comes before own_name(), so a caller that finds the name also finds the object.
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton_), thread_.connection(),
                                          kObjectPath, &error)) {
      g_printerr("export failed: %s\n", error->message);
      g_error_free(error);
      // A null skeleton_ carries the failure out of the lambda; the constructor throws on it in
      // the caller's thread.
      g_clear_object(&skeleton_);
    }
  });
  if (skeleton_ == nullptr) throw std::runtime_error("the skeleton could not be exported");
  thread_.own_name(kBusName);
}

TestService::~TestService() {
  // Held invocations are answered first, so no caller is left waiting for its timeout once the
  // skeleton is gone.
  resume();
  thread_.run([this] {
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton_));
    g_clear_object(&skeleton_);
    g_dbus_connection_remove_filter(thread_.connection(), filter_id_);
  });
}

// Goes out on the connection that owns the name, since the bus lets only the owner release it.
void TestService::release_name() {
  GVariantPtr reply(
      g_dbus_connection_call_sync(thread_.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kBusName),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (reply == nullptr) throw std::runtime_error("ReleaseName failed");
}

void TestService::own_name() { thread_.own_name(kBusName); }

void TestService::answer_get_parameter(std::optional<std::string> value) {
  thread_.run([&] { get_parameter_answer_ = std::move(value); });
}

void TestService::answer_get_parameters(std::function<GVariant *()> values) {
  thread_.run([&] { get_parameters_answer_ = std::move(values); });
}

void TestService::reset_answers() {
  answer_get_parameter("value");
  answer_get_parameters(empty_dictionary);
}

void TestService::hold_calls() {
  thread_.run([this] { holding_ = true; });
}

void TestService::resume() {
  thread_.run([this] {
    holding_ = false;
    // Returning an error consumes the invocation's reference, so held_ is cleared afterwards
    // without unreferencing anything.
    for (GDBusMethodInvocation *invocation : held_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "released");
    held_.clear();
    held_count_ = 0;
  });
}

void TestService::when_held(int count, std::function<void()> action) {
  thread_.run([&] {
    when_count_ = count;
    when_action_ = std::move(action);
  });
}

bool TestService::hold(GDBusMethodInvocation *invocation) {
  if (!holding_) return false;
  held_.push_back(invocation);
  held_count_++;
  // With a count of 2, the second held call runs the action and the third does not, as the
  // exchange has emptied it. The match is exact, so arm it before that many calls are held.
  if (when_action_ && held_count_ == when_count_) std::exchange(when_action_, nullptr)();
  return true;
}

GDBusMessage *TestService::count_calls(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                       gpointer self) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_interface(message), kInterfaceName) == 0)
    static_cast<TestService *>(self)->calls_++;
  // Passing the message on lets dispatch continue; returning null would drop the call.
  return message;
}

gboolean TestService::on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                       const gchar * /*name*/, gpointer self) {
  auto *service = static_cast<TestService *>(self);
  // TRUE marks the call as handled even while it is parked; FALSE would make GDBus answer it with
  // an error.
  if (service->hold(invocation)) return TRUE;
  const auto &answer = service->get_parameter_answer_;
  // Only a disengaged optional gives null; an empty string is sent as such.
  policy_kit_kelvane_complete_get_parameter(object, invocation, answer ? answer->c_str() : nullptr);
  return TRUE;
}

gboolean TestService::on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                        const gchar *const * /*names*/, gpointer self) {
  auto *service = static_cast<TestService *>(self);
  if (service->hold(invocation)) return TRUE;
  // The function runs per call because the completion consumes a floating variant.
  policy_kit_kelvane_complete_get_parameters(object, invocation, service->get_parameters_answer_());
  return TRUE;
}

gboolean TestService::on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                       const gchar * /*name*/, const gchar * /*value*/, gpointer self) {
  auto *service = static_cast<TestService *>(self);
  if (service->hold(invocation)) return TRUE;
  policy_kit_kelvane_complete_set_parameter(object, invocation, 1);
  return TRUE;
}

gboolean TestService::on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                                          gpointer self) {
  auto *service = static_cast<TestService *>(self);
  if (service->hold(invocation)) return TRUE;
  policy_kit_kelvane_complete_synch_parameters(object, invocation, 1);
  return TRUE;
}

}  // namespace kelvane::test
