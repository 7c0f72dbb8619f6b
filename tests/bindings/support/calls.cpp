/*
 * Carries out proxy calls in blocking or asynchronous form and folds whatever comes back into an
 * Outcome. Each call function presets its out-argument with a sentinel, then either uses the sync
 * variant or starts the call, iterates the main context until on_ready has stored the result, and
 * finishes it. The text, values and number helpers then take over the returned value, or copy the
 * error and compare the out-argument with its sentinel. Beside this path, raw messages can be sent
 * and printed without a proxy, and captured log lines filtered.
 */
#include "calls.h"

#include <gtest/gtest.h>

#include "kelvane_names.h"
#include "service.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

// What the caller leaves in the out-arguments; none is ever dereferenced.
char untouched_text[] = "untouched";
// Points one byte into the static array, so it is non-null, differs from the text sentinel and
// cannot equal the address of a real GVariant. It serves for pointer comparison alone.
GVariant *const kUntouchedValues = reinterpret_cast<GVariant *>(&untouched_text[1]);
// Compared only after a call has failed, so a service that successfully returns this very number
// is not mistaken for an untouched output.
constexpr gint kUntouchedNumber = 0x5eed;

struct Pending {
  GRef<GAsyncResult> result;
};

// GIO lends the result for the duration of the callback, while the finish function runs later,
// after wait() returns. Storing it in a GRef keeps it alive until then, and the non-null pointer
// is also what ends the wait.
void on_ready(GObject * /*source*/, GAsyncResult *res, gpointer data) {
  static_cast<Pending *>(data)->result = GRef(res);
}

// Iterates the thread-default main context until the call completes.
bool wait(Pending &pending) {
  return run_until([&] { return pending.result != nullptr; });
}

// Stands for a call whose callback did not arrive. The finish function is not run, so domain and
// code stay 0 and outputs_untouched stays false; the message tells this apart from a failure that
// set no error.
Outcome no_answer() {
  Outcome outcome;
  outcome.message = "the call did not complete";
  return outcome;
}

// Copies what it needs, since the caller's error is freed when the call function returns. A failed
// call without an error still yields an Outcome: ok is false, the message is empty and
// outputs_untouched is filled in.
Outcome failure(const GError *error, bool untouched) {
  Outcome outcome;
  outcome.outputs_untouched = untouched;
  if (!error) return outcome;
  outcome.domain = error->domain;
  outcome.code = error->code;
  outcome.message = error->message;
  // Gives null for an error raised locally, such as a cancellation, so remote_error then stays
  // empty. A non-null name is a fresh allocation, which the unique pointer frees.
  GUniquePtr<char> remote(g_dbus_error_get_remote_error(error));
  if (remote) outcome.remote_error = remote.get();
  return outcome;
}

// Owns the string on success alone: it is copied into the Outcome and then freed. On failure the
// pointer may still be the static sentinel, which must not reach g_free. The comparison is of
// addresses, not of characters.
Outcome text_outcome(gboolean ok, gchar *value, const GError *error) {
  if (!ok) return failure(error, value == untouched_text);
  EXPECT_FALSE(error);
  Outcome outcome;
  outcome.ok = true;
  outcome.text = value;
  g_free(value);
  return outcome;
}

Outcome values_outcome(gboolean ok, GVariant *values, const GError *error) {
  if (!ok) return failure(error, values == kUntouchedValues);
  EXPECT_FALSE(error);
  Outcome outcome;
  outcome.ok = true;
  // The successful call handed over a reference, so it is adopted; taking another one here would
  // leak the dictionary.
  outcome.values = adopt_ref(values);
  return outcome;
}

Outcome number_outcome(gboolean ok, gint value, const GError *error) {
  if (!ok) return failure(error, value == kUntouchedNumber);
  EXPECT_FALSE(error);
  Outcome outcome;
  outcome.ok = true;
  outcome.number = value;
  return outcome;
}

}  // namespace

const char *mode_name(Mode mode) { return mode == Mode::kAsync ? "async" : "sync"; }

const char *proxy_kind_name(ProxyKind kind) { return kind == ProxyKind::kPlain ? "plain" : "typed"; }

Outcome call_get_parameter(PolicyKitKelvane *proxy, const char *name, Mode mode, GCancellable *cancellable) {
  gchar *value = untouched_text;
  GUniqueOutPtr<GError> error;
  gboolean ok = FALSE;
  if (mode == Mode::kSync) {
    ok = policy_kit_kelvane_call_get_parameter_sync(proxy, name, &value, cancellable, error.out());
  } else {
    Pending pending;
    policy_kit_kelvane_call_get_parameter(proxy, name, cancellable, on_ready, &pending);
    // Has to return before the finish function, which needs a result that does not exist in this
    // case.
    if (!wait(pending)) return no_answer();
    ok = policy_kit_kelvane_call_get_parameter_finish(proxy, &value, pending.result.get(), error.out());
  }
  return text_outcome(ok, value, error.get());
}

// The names array must end with a null pointer, as it carries no length.
Outcome call_get_parameters(PolicyKitKelvane *proxy, const char *const *names, Mode mode,
                            GCancellable *cancellable) {
  GVariant *values = kUntouchedValues;
  GUniqueOutPtr<GError> error;
  gboolean ok = FALSE;
  if (mode == Mode::kSync) {
    ok = policy_kit_kelvane_call_get_parameters_sync(proxy, names, &values, cancellable, error.out());
  } else {
    Pending pending;
    policy_kit_kelvane_call_get_parameters(proxy, names, cancellable, on_ready, &pending);
    if (!wait(pending)) return no_answer();
    ok = policy_kit_kelvane_call_get_parameters_finish(proxy, &values, pending.result.get(), error.out());
  }
  return values_outcome(ok, values, error.get());
}

Outcome call_set_parameter(PolicyKitKelvane *proxy, const char *name, const char *value, Mode mode,
                           GCancellable *cancellable) {
  gint result = kUntouchedNumber;
  GUniqueOutPtr<GError> error;
  gboolean ok = FALSE;
  if (mode == Mode::kSync) {
    ok = policy_kit_kelvane_call_set_parameter_sync(proxy, name, value, &result, cancellable, error.out());
  } else {
    Pending pending;
    policy_kit_kelvane_call_set_parameter(proxy, name, value, cancellable, on_ready, &pending);
    if (!wait(pending)) return no_answer();
    ok = policy_kit_kelvane_call_set_parameter_finish(proxy, &result, pending.result.get(), error.out());
  }
  return number_outcome(ok, result, error.get());
}

Outcome call_synch_parameters(PolicyKitKelvane *proxy, Mode mode, GCancellable *cancellable) {
  gint result = kUntouchedNumber;
  GUniqueOutPtr<GError> error;
  gboolean ok = FALSE;
  if (mode == Mode::kSync) {
    ok = policy_kit_kelvane_call_synch_parameters_sync(proxy, &result, cancellable, error.out());
  } else {
    Pending pending;
    policy_kit_kelvane_call_synch_parameters(proxy, cancellable, on_ready, &pending);
    if (!wait(pending)) return no_answer();
    ok = policy_kit_kelvane_call_synch_parameters_finish(proxy, &result, pending.result.get(), error.out());
  }
  return number_outcome(ok, result, error.get());
}

// An error reply is still a reply: GDBus returns it as a message and leaves the GError unset, so
// the expectation below fails only when no reply was obtained, as on a timeout. A floating body is
// consumed by the message, and a null body sends a call without arguments. The timeout of -1
// selects the GDBus default.
GRef<GDBusMessage> send(const char *path, const char *interface, const char *method, GVariant *body) {
  GRef<GDBusConnection> bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  GRef<GDBusMessage> message = adopt_ref(g_dbus_message_new_method_call(kBusName, path, interface, method));
  if (body != nullptr) g_dbus_message_set_body(message.get(), body);
  GUniqueOutPtr<GError> error;
  GRef<GDBusMessage> reply = adopt_ref(g_dbus_connection_send_message_with_reply_sync(
      bus.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, error.out()));
  EXPECT_FALSE(error) << error_message(error);
  return reply;
}

std::string describe(GDBusMessage *reply) {
  if (reply == nullptr) return "(no reply)";
  GVariant *body = g_dbus_message_get_body(reply);
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    const gchar *text = nullptr;
    // The type is checked first because unpacking with a format that doesn't match is a
    // programming error in GLib. The "&s" form borrows the text from the body, so it isn't freed
    // and stays valid while the reply lives.
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)")))
      g_variant_get(body, "(&s)", &text);
    return std::string(g_dbus_message_get_error_name(reply)) + ": " + (text != nullptr ? text : "");
  }
  if (body == nullptr) return "()";
  // A reply holding the int32 5 prints as "(5,)"; a reply without any body has already been turned
  // into "()".
  GUniquePtr<char> printed(g_variant_print(body, TRUE));
  return printed.get();
}

std::vector<std::string> complaints(const LogCapture &logs) {
  std::vector<std::string> out;
  for (const LogLine &line : logs.lines()) {
    const char *level = nullptr;
    switch (line.level) {
      case G_LOG_LEVEL_ERROR:
        level = "ERROR";
        break;
      case G_LOG_LEVEL_CRITICAL:
        level = "CRITICAL";
        break;
      case G_LOG_LEVEL_WARNING:
        level = "WARNING";
        break;
      case G_LOG_LEVEL_MESSAGE:
        level = "MESSAGE";
        break;
      default:
        continue;
    }
    // The domain goes between level and text when there is one: a critical "x" from GLib-GIO
    // becomes "CRITICAL: GLib-GIO: x", and without a domain "CRITICAL: x".
    out.push_back(std::string(level) + ": " + (line.domain.empty() ? "" : line.domain + ": ") + line.message);
  }
  return out;
}

// The probe keeps at least one plain GObject alive while the count is read, so a result of 0 can
// only mean that instances are not being counted.
bool instance_counting_works() {
  GRef<GObject> probe = adopt_ref(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  return g_type_get_instance_count(G_TYPE_OBJECT) > 0;
}

GRef<PolicyKitKelvane> make_proxy(ProxyKind kind, const char *object_path) {
  // Called for its effect: the first use starts the service, which has to happen before a proxy is
  // built for its bus name.
  service();
  GUniqueOutPtr<GError> error;
  GRef<PolicyKitKelvane> proxy;
  if (kind == ProxyKind::kPlain) {
    // A plain GDBusProxy does not implement the interface type, so a checked GObject cast would
    // complain; this one merely relabels the pointer. The null after the flags is the interface
    // description, without which the proxy has no expected reply types to check against.
    proxy = adopt_ref(reinterpret_cast<PolicyKitKelvane *>(
        g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName,
                                      object_path, kInterfaceName, nullptr, error.out())));
  } else {
    proxy = adopt_ref(policy_kit_kelvane_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                                kBusName, object_path, nullptr, error.out()));
  }
  EXPECT_FALSE(error) << error_message(error);
  return proxy;
}

}  // namespace kelvane::test
