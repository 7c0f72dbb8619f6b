// Bad arguments to every public function of the library: NULL, invalid
// UTF-8, empty, very long and oversized strings, wrong objects. (The NULL
// and invalid UTF-8 strings that the method calls and the one-shot calls
// refuse are the bindings' and the client's tables: method_calls_test and
// parameter_client_test.) Nothing may
// crash; each case gives the documented error or GLib message, and a call
// whose arguments cannot be sent never reaches the service (the service
// counts what arrives, and a blocking call made afterwards orders the count).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_service.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "parameter_client.h"
#include "policykit_kelvane_generated_dbus.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

// Runs tables of bad-argument cases against the library and a fake service on the system bus, and
// compares what came back, what GLib logged and how many calls arrived. The functions ending in
// _cases build rows of Case; a row's run function makes its call and turns the result into text,
// so blocking, asynchronous and constructor calls are compared the same way. BadArguments resets
// answers and count, starts the log capture, runs the row, then checks text, messages and count.
// The cases share one service, connection and proxy, so the reset must come before the run.
constexpr gsize kBusLimit = kMaxMessageSize;

// The service, the shared system bus connection and a typed proxy for the
// service, without property loading so that its construction sends nothing
// to the service.
struct Shared {
  // Members are built in this order and destroyed in reverse. The proxy is made from the
  // connection, so it has to stay below it; that way it is also released before the connection and
  // the service.
  FakeService service;
  GRef<GDBusConnection> connection = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  GRef<PolicyKitKelvane> proxy = adopt_ref(policy_kit_kelvane_proxy_new_sync(
      connection.get(), G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, kBusName, kObjectPath, nullptr, nullptr));
};

// These three accessors go through the same Shared instance, so calls made with proxy() are
// counted by the service that service() returns.
FakeService &service() { return program_instance<Shared>().service; }
GDBusConnection *connection() { return program_instance<Shared>().connection.get(); }
PolicyKitKelvane *proxy() { return program_instance<Shared>().proxy.get(); }

// What the service answers whatever the arguments: GetParameter "value",
// GetParameters an empty dictionary, SetParameter and SynchParameters 1.
void answer_fixed() {
  // Completion cases replace the GetParameter or GetParameters answer for their own call, so the
  // test calls this again before each case to undo that.
  service().answer(Method::kGetParameter, Answer::text("value"));
  service().answer(Method::kGetParameters,
                   Answer::values([] { return g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0); }));
  service().answer(Method::kSetParameter, Answer::number(1));
  service().answer(Method::kSynchParameters, Answer::number(1));
}

// Strings of every awkward kind, made once.
const std::string &long_string() {
  // 1u << 20 is 1048576 bytes: long, yet expected to be sent and answered. The static keeps the
  // characters alive for the rest of the run, so a c_str() pointer taken from it stays valid while
  // a call is in progress.
  static const std::string text(1u << 20, 'l');
  return text;
}
const std::string &oversized_string() {
  // One byte more than the limit for a whole message, so the string cannot fit whatever else the
  // message holds.
  static const std::string text(kBusLimit + 1, 'o');
  return text;
}
const std::string &half_oversized_string() {
  // Fits alone, but two of them do not: with an even limit L, two copies take L + 2 bytes, with an
  // odd one L + 1. Cases that pass it twice therefore show that the arguments are measured
  // together and not one by one.
  static const std::string text(kBusLimit / 2 + 1, 'h');
  return text;
}
// The byte 0xff cannot occur in UTF-8. The hex escape ends at "m" because that is not a hex digit;
// a following letter from a to f would be read as part of the escape.
constexpr const char *kBadUtf8 = "na\xffme";

// ---------------------------------------------------------------------------
// How an outcome is written down

std::string failed(GQuark domain, gint code, const std::string &message) {
  // The common form of a failure, for example "FALSE g-dbus-error-quark:8 The call of ..." for
  // LimitsExceeded. The word and space in front are six characters, which constructed() cuts off
  // again, so the two must change together.
  return std::string("FALSE ") + g_quark_to_string(domain) + ":" + std::to_string(code) + " " + message;
}

// A GLib precondition returns FALSE and leaves the error unset, so a missing error is an expected
// outcome here and gets its own text.
std::string failed(const GError *error) {
  return error ? failed(error->domain, error->code, error->message) : "FALSE without an error";
}

// The start of LimitsExceeded's text; the byte count follows.
std::string too_large(const std::string &what) {
  // This is an error raised on the calling side, so it lacks the "GDBus.Error:" prefix that
  // reply_too_large() expects. Tables append "..." to it, which makes matches() compare just this
  // beginning.
  return failed(G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED, "The " + what + " would need a message of ");
}

std::string text_of(const gchar *text) {
  // Up to 64 bytes are shown in quotes, so that NULL, the empty string '' and the word 'NULL' stay
  // distinct. Longer text is given by its length: long_string() comes out as "1048576 bytes".
  if (text == nullptr) return "NULL";
  const gsize length = strlen(text);
  return length > 64 ? std::to_string(length) + " bytes" : "'" + std::string(text) + "'";
}

std::string text_of(GVariant *values) {
  // TRUE asks for type annotations, which is why an empty dictionary is written "@a{ss} {}" in the
  // tables. The limit of 64 applies to the printed text and not to the entries, so a dictionary
  // with one very long value becomes "1 entries". The argument must not be NULL.
  GUniquePtr<char> printed(g_variant_print(values, TRUE));
  return strlen(printed.get()) > 64 ? std::to_string(g_variant_n_children(values)) + " entries"
                                    : printed.get();
}

// Marks for out-arguments that must stay untouched on failure.
gchar string_mark[] = "untouched";
// The address itself is the mark: the failure path of outcome() compares pointers and does not
// read through them. It has to differ from NULL, because a function that sets its out-argument to
// NULL on failure must be noticed too.
GVariant *const variant_mark = reinterpret_cast<GVariant *>(&string_mark);
// A number the service is not set up to answer. SynchParametersNullOut also relies on it: with no
// out-argument passed, the local variable still holds it after success.
constexpr gint kIntegerMark = -12345;

// A finished call: "TRUE <result>" or the failure; a failure that wrote
// an out-argument says so.
template <typename Out>
std::string outcome(gboolean ok, Out out, Out mark, const GError *error) {
  // Nothing is freed on failure, since out should still be the mark. Both values are passed as
  // Out, so the array string_mark decays to gchar * and the const of the other marks drops away;
  // otherwise the template could not deduce one type.
  if (!ok) return out == mark ? failed(error) : failed(error) + " (an out-argument was written)";
  std::string text;
  if constexpr (std::is_same_v<Out, gchar *>) {
    // On success the caller owns the string or the variant, so the text is made first and the
    // value released after it. Callers must not use out again after this function.
    text = text_of(out);
    g_free(out);
  } else if constexpr (std::is_same_v<Out, GVariant *>) {
    text = text_of(out);
    g_variant_unref(out);
  } else {
    text = std::to_string(out);
  }
  return "TRUE " + text;
}

// ---------------------------------------------------------------------------
// The method calls, blocking and asynchronous

enum class Form { kSync, kAsync };

// Where a callback leaves its result. Slots live until the program ends,
// so that a callback that comes later than it should still finds its slot.
struct Slot {
  GRef<GAsyncResult> result;
};

Slot *new_slot() {
  // The vector holds pointers, so when it grows the Slot objects stay where they are. Storing Slot
  // by value would move them and leave an earlier callback with a dangling pointer.
  static std::vector<std::unique_ptr<Slot>> slots;
  slots.push_back(std::make_unique<Slot>());
  return slots.back().get();
}

void store_result(GObject *, GAsyncResult *res, gpointer slot) {
  // The callback merely borrows the result, and the finish function runs after the callback has
  // returned. The slot therefore keeps a reference of its own, made with GRef and not with
  // adopt_ref.
  static_cast<Slot *>(slot)->result = GRef(res);
}

// Runs an asynchronous call, then an asynchronous SynchParameters that the
// service answers after anything this call sent; the callback has run by
// then if it ever will. Returns what the finish function made of it, or
// "no callback".
std::string run_async(const std::function<void(GAsyncReadyCallback, gpointer)> &start,
                      const std::function<std::string(GAsyncResult *)> &finish) {
  // The functions passed as start and finish refer to local variables of the caller, such as out
  // and error. That holds because both are run before this function returns; neither may be stored
  // for later.
  Slot *slot = new_slot();
  start(store_result, slot);
  Slot *ordering = new_slot();
  // Sent on the same connection after the call under test, and D-Bus keeps the order of messages
  // from one sender. This call is the extra one in the service's count, so the test body makes no
  // further ordering call for a case with "Async" in its name.
  policy_kit_kelvane_call_synch_parameters(proxy(), nullptr, store_result, ordering);
  EXPECT_TRUE(run_until([&] { return ordering->result != nullptr; }));
  if (ordering->result != nullptr) {
    policy_kit_kelvane_call_synch_parameters_finish(proxy(), nullptr, ordering->result.get(), nullptr);
  }
  // A refused precondition returns before a task exists, so the slot stays empty. It is the
  // asynchronous counterpart of "FALSE without an error".
  if (slot->result == nullptr) return "no callback";
  return finish(slot->result.get());
}

// Both forms end in outcome() with the same marks, so a table row can expect the same text for a
// call that was sent, whether it blocked or not. The sibling functions below follow the same
// pattern for their own result types.
std::string get_parameter(Form form, PolicyKitKelvane *target, const gchar *name) {
  gchar *out = string_mark;
  GUniqueOutPtr<GError> error;
  if (form == Form::kSync) {
    const gboolean ok = policy_kit_kelvane_call_get_parameter_sync(target, name, &out, nullptr, error.out());
    return outcome(ok, out, string_mark, error.get());
  }
  return run_async(
      [&](GAsyncReadyCallback callback, gpointer data) {
        policy_kit_kelvane_call_get_parameter(target, name, nullptr, callback, data);
      },
      [&](GAsyncResult *res) {
        const gboolean ok = policy_kit_kelvane_call_get_parameter_finish(target, &out, res, error.out());
        return outcome(ok, out, string_mark, error.get());
      });
}

std::string get_parameters(Form form, PolicyKitKelvane *target, const gchar *const *names) {
  // In the asynchronous form the vector must stay valid until the call has been started; the
  // table's functions keep it in a local variable that outlives this whole call.
  GVariant *out = variant_mark;
  GUniqueOutPtr<GError> error;
  if (form == Form::kSync) {
    const gboolean ok =
        policy_kit_kelvane_call_get_parameters_sync(target, names, &out, nullptr, error.out());
    return outcome(ok, out, variant_mark, error.get());
  }
  return run_async(
      [&](GAsyncReadyCallback callback, gpointer data) {
        policy_kit_kelvane_call_get_parameters(target, names, nullptr, callback, data);
      },
      [&](GAsyncResult *res) {
        const gboolean ok = policy_kit_kelvane_call_get_parameters_finish(target, &out, res, error.out());
        return outcome(ok, out, variant_mark, error.get());
      });
}

std::string set_parameter(Form form, PolicyKitKelvane *target, const gchar *name, const gchar *value) {
  gint out = kIntegerMark;
  GUniqueOutPtr<GError> error;
  if (form == Form::kSync) {
    const gboolean ok =
        policy_kit_kelvane_call_set_parameter_sync(target, name, value, &out, nullptr, error.out());
    return outcome(ok, out, kIntegerMark, error.get());
  }
  return run_async(
      [&](GAsyncReadyCallback callback, gpointer data) {
        policy_kit_kelvane_call_set_parameter(target, name, value, nullptr, callback, data);
      },
      [&](GAsyncResult *res) {
        const gboolean ok = policy_kit_kelvane_call_set_parameter_finish(target, &out, res, error.out());
        return outcome(ok, out, kIntegerMark, error.get());
      });
}

// @out_wanted false: the caller passes NULL for the out-argument.
std::string synch_parameters(Form form, PolicyKitKelvane *target, bool out_wanted = true) {
  gint out = kIntegerMark;
  // out keeps its mark when the caller passes NULL, so a successful call without an out-argument
  // reads "TRUE -12345". That tells it apart from "TRUE 1", where the answer was stored.
  gint *out_pointer = out_wanted ? &out : nullptr;
  GUniqueOutPtr<GError> error;
  if (form == Form::kSync) {
    const gboolean ok =
        policy_kit_kelvane_call_synch_parameters_sync(target, out_pointer, nullptr, error.out());
    return outcome(ok, out, kIntegerMark, error.get());
  }
  return run_async(
      [&](GAsyncReadyCallback callback, gpointer data) {
        policy_kit_kelvane_call_synch_parameters(target, nullptr, callback, data);
      },
      [&](GAsyncResult *res) {
        const gboolean ok =
            policy_kit_kelvane_call_synch_parameters_finish(target, out_pointer, res, error.out());
        return outcome(ok, out, kIntegerMark, error.get());
      });
}

// ---------------------------------------------------------------------------
// The table

struct Case {
  std::string name;
  // Run inside the test, not when the table is built. Whatever it captures must therefore be held
  // by value or live as long as the program.
  std::function<std::string()> run;
  // The outcome, or its beginning when it ends in "...".
  std::string outcome;
  // GLib's messages at warning or critical level, in order.
  std::vector<std::string> messages;
  // Calls of the interface that reach the service.
  int sent;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it, a failure would print the raw bytes of the object.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// With "ab..." the size is 5, so the first 2 characters are compared and "abxyz" matches. A seen
// text shorter than the beginning does not match, because compare() takes what there is and finds
// the lengths unequal. Without the three dots the texts must be equal.
bool matches(const std::string &seen, const std::string &expected) {
  if (expected.size() >= 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
    return seen.compare(0, expected.size() - 3, expected, 0, expected.size() - 3) == 0;
  return seen == expected;
}

// The level is put in front of the text, so a warning that turns into a critical message fails the
// comparison too. Lines of other levels are left out and do not disturb the expected order.
std::vector<std::string> loud_messages(const LogCapture &capture) {
  std::vector<std::string> out;
  for (const LogLine &line : capture.lines()) {
    if (line.level == G_LOG_LEVEL_CRITICAL) out.push_back("critical: " + line.message);
    if (line.level == G_LOG_LEVEL_WARNING) out.push_back("warning: " + line.message);
  }
  return out;
}

// A GObject that is not a GDBusProxy.
PolicyKitKelvane *not_a_proxy() {
  // The skeleton has the PolicyKitKelvane interface, so it passes for that type, but it is not
  // derived from GDBusProxy. One instance is kept for the program and its reference is not given
  // up, so cases may pass it without owning it.
  static PolicyKitKelvane *skeleton = policy_kit_kelvane_skeleton_new();
  return skeleton;
}

std::vector<std::string> null_proxy_messages(const char *function) {
  // NULL passes GObject's cast macro silently, so just the precondition speaks; compare the two
  // lines that a wrong object gives.
  return {std::string("critical: ") + function + ": assertion 'G_IS_DBUS_PROXY (proxy)' failed"};
}

std::vector<std::string> not_a_proxy_messages(const char *function) {
  // The cast macro warns and hands the pointer on unchanged, and the precondition then refuses it.
  // The first line appears when GObject's cast checks are compiled in.
  return {"warning: invalid cast from 'PolicyKitKelvaneSkeleton' to 'GDBusProxy'",
          std::string("critical: ") + function + ": assertion 'G_IS_DBUS_PROXY (proxy)' failed"};
}

std::vector<Case> method_call_cases() {
  std::vector<Case> cases;
  // Each row added in this loop exists twice, once per form. The functions below capture form by
  // value because they run long after the loop has ended.
  for (Form form : {Form::kSync, Form::kAsync}) {
    const bool sync = form == Form::kSync;
    const std::string tag = sync ? "Sync" : "Async";
    // GIO's preconditions sit in its internal call functions.
    const char *gio_call = sync ? "g_dbus_proxy_call_sync_internal" : "g_dbus_proxy_call_internal";
    // A refused call shows up differently: the blocking form returns FALSE with no error, while
    // the asynchronous form returns nothing and its callback does not come.
    const std::string no_target = sync ? "FALSE without an error" : "no callback";
    // The tag completes the test's name and also steers the test body, which looks for "Async" in
    // it to decide whether the ordering call was already made. Renaming the tag would upset the
    // expected count.
    auto add = [&](const std::string &name, std::function<std::string()> run, std::string expected,
                   std::vector<std::string> messages, int sent) {
      cases.push_back({name + tag, std::move(run), std::move(expected), std::move(messages), sent});
    };

    // GetParameter
    add(
        "GetParameterNullProxy", [=] { return get_parameter(form, nullptr, "n"); }, no_target,
        null_proxy_messages(gio_call), 0);
    add(
        "GetParameterNotAProxy", [=] { return get_parameter(form, not_a_proxy(), "n"); }, no_target,
        not_a_proxy_messages(gio_call), 0);
    // An empty string is a valid D-Bus string, so the call is sent and counted; judging the name
    // is left to the service.
    add(
        "GetParameterEmptyName", [=] { return get_parameter(form, proxy(), ""); }, "TRUE 'value'", {}, 1);
    add(
        "GetParameterLongName", [=] { return get_parameter(form, proxy(), long_string().c_str()); },
        "TRUE 'value'", {}, 1);
    // The size is checked before sending: the error comes back at once and the service counts 0
    // calls. The expected text ends in "..." because the byte count that follows is not spelled
    // out.
    add(
        "GetParameterOversizedName", [=] { return get_parameter(form, proxy(), oversized_string().c_str()); },
        too_large("call of “GetParameter”") + "...", {}, 0);

    // GetParameters
    add(
        "GetParametersNullProxy",
        [=] {
          const gchar *names[] = {"n", nullptr};
          return get_parameters(form, nullptr, names);
        },
        no_target, null_proxy_messages(gio_call), 0);
    add(
        "GetParametersEmptyVector",
        [=] {
          // A vector holding just the terminator is an empty array and not a missing argument, so
          // the call is sent.
          const gchar *names[] = {nullptr};
          return get_parameters(form, proxy(), names);
        },
        "TRUE @a{ss} {}", {}, 1);
    add(
        "GetParametersEmptyName",
        [=] {
          const gchar *names[] = {"", nullptr};
          return get_parameters(form, proxy(), names);
        },
        "TRUE @a{ss} {}", {}, 1);
    add(
        "GetParametersLongVector",
        [=] {
          // Each "name" takes 12 bytes in the message: 4 for the length, 5 for the text with its
          // NUL and 3 of padding. The 100000 entries come to about 1.2 million bytes. The NULL
          // pushed afterwards ends the vector and must be there before data() is passed on.
          std::vector<const gchar *> names(100000, "name");
          names.push_back(nullptr);
          return get_parameters(form, proxy(), names.data());
        },
        "TRUE @a{ss} {}", {}, 1);
    add(
        "GetParametersOversizedVector",
        [=] {
          // Each name would fit alone; together they exceed the limit, so the whole vector has to
          // be measured.
          const gchar *names[] = {half_oversized_string().c_str(), half_oversized_string().c_str(), nullptr};
          return get_parameters(form, proxy(), names);
        },
        too_large("call of “GetParameters”") + "...", {}, 0);

    // SetParameter
    add(
        "SetParameterNullProxy", [=] { return set_parameter(form, nullptr, "n", "v"); }, no_target,
        null_proxy_messages(gio_call), 0);
    add(
        "SetParameterEmptyNameAndValue", [=] { return set_parameter(form, proxy(), "", ""); }, "TRUE 1", {},
        1);
    add(
        "SetParameterLongValue", [=] { return set_parameter(form, proxy(), "n", long_string().c_str()); },
        "TRUE 1", {}, 1);
    add(
        "SetParameterOversizedName",
        [=] { return set_parameter(form, proxy(), oversized_string().c_str(), "v"); },
        too_large("call of “SetParameter”") + "...", {}, 0);
    add(
        "SetParameterOversizedValue",
        [=] { return set_parameter(form, proxy(), "n", oversized_string().c_str()); },
        too_large("call of “SetParameter”") + "...", {}, 0);
    // Name and value are each within the limit, so checking them separately would let this call
    // through. Their sum is at least one byte too many.
    add(
        "SetParameterTogetherOversized",
        [=] {
          return set_parameter(form, proxy(), half_oversized_string().c_str(),
                               half_oversized_string().c_str());
        },
        too_large("call of “SetParameter”") + "...", {}, 0);

    // SynchParameters
    add(
        "SynchParametersNullProxy", [=] { return synch_parameters(form, nullptr); }, no_target,
        null_proxy_messages(gio_call), 0);
    add(
        "SynchParametersNotAProxy", [=] { return synch_parameters(form, not_a_proxy()); }, no_target,
        not_a_proxy_messages(gio_call), 0);
    // The answer 1 is dropped because there is nowhere to store it, and the text shows the mark
    // instead: "TRUE -12345". The call still counts as sent.
    add(
        "SynchParametersNullOut", [=] { return synch_parameters(form, proxy(), false); },
        "TRUE " + std::to_string(kIntegerMark), {}, 1);
  }

  // A completion given no result at all.
  const std::vector<std::string> null_result = {
      "critical: g_async_result_is_tagged: assertion 'G_IS_ASYNC_RESULT (res)' failed",
      "critical: g_dbus_proxy_call_finish_internal: assertion 'g_task_is_valid (res, proxy)' failed"};
  // The finish rows stand outside the loop, as a finish function has no blocking counterpart.
  // Their names carry no tag, so the test body makes the ordering call itself. The NULL result is
  // refused by two checks in turn, without an error and without touching the out-argument.
  cases.push_back({"GetParameterFinishNullResult",
                   [] {
                     gchar *out = string_mark;
                     GUniqueOutPtr<GError> error;
                     const gboolean ok =
                         policy_kit_kelvane_call_get_parameter_finish(proxy(), &out, nullptr, error.out());
                     return outcome(ok, out, string_mark, error.get());
                   },
                   "FALSE without an error", null_result, 0});
  cases.push_back({"GetParametersFinishNullResult",
                   [] {
                     GVariant *out = variant_mark;
                     GUniqueOutPtr<GError> error;
                     const gboolean ok =
                         policy_kit_kelvane_call_get_parameters_finish(proxy(), &out, nullptr, error.out());
                     return outcome(ok, out, variant_mark, error.get());
                   },
                   "FALSE without an error", null_result, 0});
  cases.push_back({"SetParameterFinishNullResult",
                   [] {
                     gint out = kIntegerMark;
                     GUniqueOutPtr<GError> error;
                     const gboolean ok =
                         policy_kit_kelvane_call_set_parameter_finish(proxy(), &out, nullptr, error.out());
                     return outcome(ok, out, kIntegerMark, error.get());
                   },
                   "FALSE without an error", null_result, 0});
  cases.push_back({"SynchParametersFinishNullResult",
                   [] {
                     gint out = kIntegerMark;
                     GUniqueOutPtr<GError> error;
                     const gboolean ok =
                         policy_kit_kelvane_call_synch_parameters_finish(proxy(), &out, nullptr, error.out());
                     return outcome(ok, out, kIntegerMark, error.get());
                   },
                   "FALSE without an error", null_result, 0});
  return cases;
}

// ---------------------------------------------------------------------------
// Constructors, object functions and completions

// A constructed object, or NULL with its error.
std::string constructed(gpointer object_owned, const GError *error) {
  // substr(6) removes "FALSE " from the common failure text, so "FALSE g-dbus-error-quark:8 x"
  // becomes "NULL g-dbus-error-quark:8 x".
  if (object_owned == nullptr) return error ? "NULL " + failed(error).substr(6) : "NULL without an error";
  // The type name is read before the reference is released, since that may be the last one. The
  // object must not be used after this call.
  const std::string type = G_OBJECT_TYPE_NAME(object_owned);
  g_object_unref(object_owned);
  return type;
}

// Three round trips to the bus, one after the other, on the shared
// connection.
void bus_round_trips() {
  // The calls go to the bus itself and not to the service, so they do not change the service's
  // count. Each waits for its reply, which gives a callback that was wrongly started time to be
  // queued.
  for (int i = 0; i < 3; i++) {
    GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
        connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    EXPECT_NE(reply, nullptr);
  }
  // The blocking calls above do not dispatch the default main context, so a queued callback would
  // still be waiting there. This loop runs what is ready and stops, without blocking, once nothing
  // is left.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs an asynchronous constructor on the thread-default main context. A
// constructor whose arguments are refused starts nothing: its callback must
// not have come after the refusal and a few bus round trips.
std::string construct_async(const std::function<void(GAsyncReadyCallback, gpointer)> &start,
                            const std::function<gpointer(GAsyncResult *, GError **)> &finish, bool refused) {
  Slot *slot = new_slot();
  start(store_result, slot);
  // Waiting for a callback that should not come would last until the time limit, so a refused
  // constructor gets a few round trips instead. If a callback does arrive, its result is finished
  // and described below, and that text no longer equals "no callback".
  if (refused) {
    bus_round_trips();
  } else {
    EXPECT_TRUE(run_until([&] { return slot->result != nullptr; }));
  }
  if (slot->result == nullptr) return "no callback";
  GUniqueOutPtr<GError> error;
  gpointer object = finish(slot->result.get(), error.out());
  return constructed(object, error.get());
}

constexpr GDBusProxyFlags kNoLoad = G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES;
// 304 characters, above the 255 that D-Bus allows for a name. Its characters and its two elements
// are otherwise valid, so the length is the sole reason to refuse it.
const std::string kLongBusName = "com." + std::string(300, 'x');

struct Target {
  std::string label;
  // A function and not a connection, because the tables are built before the tests run and should
  // not open the bus. Its address also serves as a test: constructor_cases compares it with
  // no_connection.
  GDBusConnection *(*connection)();  // NULL for the connection itself
  const gchar *name;
  const gchar *path;
  // Picks the assertion that constructor_cases expects. A row should have one bad argument; with
  // two, the message would depend on the order of the library's checks.
  bool bad_name;  // else the path is bad, or the connection is missing
};

GDBusConnection *no_connection() { return nullptr; }

std::vector<Target> bad_targets() {
  // The strings are literals, constants or the global kLongBusName, so the pointers stay valid
  // when a Target is copied into a case.
  return {{"NullConnection", no_connection, kBusName, kObjectPath, false},
          {"NullName", connection, nullptr, kObjectPath, true},
          {"EmptyName", connection, "", kObjectPath, true},
          {"BadUtf8Name", connection, "com.zolt.\xff", kObjectPath, true},
          {"InvalidName", connection, "not a bus name", kObjectPath, true},
          {"LongName", connection, kLongBusName.c_str(), kObjectPath, true},
          {"NullPath", connection, kBusName, nullptr, false},
          {"InvalidPath", connection, kBusName, "no/slash", false},
          {"BadUtf8Path", connection, kBusName, "/com/\xff", false}};
}

// One constructor: its C name, whether it takes a connection (else the
// system bus type), whether it is the asynchronous form, and how to run it.
struct Constructor {
  // Joined with a target's label to name the test, for example "ProxyNewSync" and "InvalidPath" to
  // "ProxyNewSyncInvalidPath". The labels avoid the word "Async", because constructors do not go
  // through run_async and need the ordering call of the test body.
  std::string label;
  std::string function;
  bool on_connection;
  bool async;
  std::function<std::string(const Target &)> run;
};

template <typename Start, typename Finish>
std::function<std::string(const Target &)> async_run(Start start, Finish finish) {
  // start and finish are copied into the returned function, which outlives this one. The inner
  // function may refer to them and to t, because construct_async calls it before returning. The
  // final true says that the targets are expected to be refused.
  return [=](const Target &t) {
    return construct_async([&](GAsyncReadyCallback callback, gpointer data) { start(t, callback, data); },
                           finish, true);
  };
}

std::vector<Constructor> constructors() {
  constexpr auto kManagerFlags = G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_DO_NOT_AUTO_START;
  // Each entry calls one constructor by its own name, with the same flags for its family. The
  // function string must equal the C name exactly, since GLib puts that name into the message.
  return {
      {"ProxyNewSync", "policy_kit_kelvane_proxy_new_sync", true, false,
       [](const Target &t) {
         GUniqueOutPtr<GError> error;
         gpointer object =
             policy_kit_kelvane_proxy_new_sync(t.connection(), kNoLoad, t.name, t.path, nullptr, error.out());
         return constructed(object, error.get());
       }},
      {"ProxyNew", "policy_kit_kelvane_proxy_new", true, true,
       async_run(
           [](const Target &t, GAsyncReadyCallback callback, gpointer data) {
             policy_kit_kelvane_proxy_new(t.connection(), kNoLoad, t.name, t.path, nullptr, callback, data);
           },
           [](GAsyncResult *res, GError **error) -> gpointer {
             return policy_kit_kelvane_proxy_new_finish(res, error);
           })},
      {"ProxyNewForBusSync", "policy_kit_kelvane_proxy_new_for_bus_sync", false, false,
       [](const Target &t) {
         GUniqueOutPtr<GError> error;
         gpointer object = policy_kit_kelvane_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, kNoLoad, t.name,
                                                                     t.path, nullptr, error.out());
         return constructed(object, error.get());
       }},
      {"ProxyNewForBus", "policy_kit_kelvane_proxy_new_for_bus", false, true,
       async_run(
           [](const Target &t, GAsyncReadyCallback callback, gpointer data) {
             policy_kit_kelvane_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, kNoLoad, t.name, t.path, nullptr,
                                                  callback, data);
           },
           [](GAsyncResult *res, GError **error) -> gpointer {
             return policy_kit_kelvane_proxy_new_for_bus_finish(res, error);
           })},
      {"ManagerNewSync", "object_manager_client_new_sync", true, false,
       [=](const Target &t) {
         GUniqueOutPtr<GError> error;
         gpointer object = object_manager_client_new_sync(t.connection(), kManagerFlags, t.name, t.path,
                                                          nullptr, error.out());
         return constructed(object, error.get());
       }},
      {"ManagerNew", "object_manager_client_new", true, true,
       async_run(
           [=](const Target &t, GAsyncReadyCallback callback, gpointer data) {
             object_manager_client_new(t.connection(), kManagerFlags, t.name, t.path, nullptr, callback,
                                       data);
           },
           [](GAsyncResult *res, GError **error) -> gpointer {
             return object_manager_client_new_finish(res, error);
           })},
      {"ManagerNewForBusSync", "object_manager_client_new_for_bus_sync", false, false,
       [=](const Target &t) {
         GUniqueOutPtr<GError> error;
         gpointer object = object_manager_client_new_for_bus_sync(G_BUS_TYPE_SYSTEM, kManagerFlags, t.name,
                                                                  t.path, nullptr, error.out());
         return constructed(object, error.get());
       }},
      {"ManagerNewForBus", "object_manager_client_new_for_bus", false, true,
       async_run(
           [=](const Target &t, GAsyncReadyCallback callback, gpointer data) {
             object_manager_client_new_for_bus(G_BUS_TYPE_SYSTEM, kManagerFlags, t.name, t.path, nullptr,
                                               callback, data);
           },
           [](GAsyncResult *res, GError **error) -> gpointer {
             return object_manager_client_new_for_bus_finish(res, error);
           })},
  };
}

std::vector<Case> constructor_cases() {
  std::vector<Case> cases;
  for (const Constructor &constructor : constructors()) {
    for (const Target &target : bad_targets()) {
      // The constructors for a bus type ignore the target's connection, so a missing one would
      // test nothing. This leaves 4 constructors with 9 targets and 4 with 8, or 68 cases.
      if (!constructor.on_connection && target.connection == no_connection) continue;
      std::string expression;
      if (target.connection == no_connection) {
        expression = "G_IS_DBUS_CONNECTION (connection)";
      } else if (!target.bad_name) {
        expression = "g_variant_is_object_path (object_path)";
      } else if (constructor.on_connection) {
        // GLib prints the source text of the failed condition, so this must repeat the library's
        // check word for word, with a line break there reduced to one space. Constructors on a
        // connection have a longer condition, because a connection without a unique name may go
        // without a bus name.
        expression =
            "(name == NULL && g_dbus_connection_get_unique_name (connection) == NULL) || g_dbus_is_name "
            "(name)";
      } else {
        expression = "g_dbus_is_name (name)";
      }
      // The function and the target are copied into the case, as the vectors they come from are
      // gone when the loops end.
      auto run = constructor.run;
      cases.push_back({constructor.label + target.label,
                       [run, target] { return run(target); },
                       constructor.async ? "no callback" : "NULL without an error",
                       {"critical: " + constructor.function + ": assertion '" + expression + "' failed"},
                       0});
    }
  }
  return cases;
}

// What a GetParameter or GetParameters call on the typed proxy gets back
// when the service's handler completes it with the answer set up first.
std::string completed_get_parameter(std::optional<std::string> answer) {
  // Replaces the answer that the test has just set through answer_fixed. The call then travels
  // over the bus, so the text shows what a client sees when the service completes the call with a
  // value that may be unusable.
  service().answer(Method::kGetParameter, Answer::text(std::move(answer)));
  return get_parameter(Form::kSync, proxy(), "n");
}

std::string completed_get_parameters(std::function<GVariant *()> answer) {
  // The answer is handed over as a function that makes the dictionary, not as a finished one. A
  // new GVariant is floating and is consumed by whoever takes it first, so one value could not
  // serve for repeated replies.
  service().answer(Method::kGetParameters, Answer::values(std::move(answer)));
  const gchar *names[] = {"n", nullptr};
  return get_parameters(Form::kSync, proxy(), names);
}

GVariant *dictionary_of(const std::string &value) {
  // The result of g_variant_builder_end is floating, so the caller hands it on without releasing
  // it. The value must be valid UTF-8, as GVariant strings require it.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "n", value.c_str());
  return g_variant_builder_end(&builder);
}

std::string not_built() {
  // The error comes from the service, so GIO puts "GDBus.Error:" and the D-Bus error name in front
  // of the message. The client still gets an error reply, and does not wait for one that could not
  // be built.
  return failed(G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                "GDBus.Error:org.freedesktop.DBus.Error.Failed: The service could not build its reply");
}

std::string reply_too_large(const char *method) {
  // The same limit as in too_large(), met on the way back: the service sends this error in place
  // of the reply, hence the prefix. The "..." is already included, so callers must not add it
  // again.
  return failed(G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                std::string("GDBus.Error:org.freedesktop.DBus.Error.LimitsExceeded: The reply to “") +
                    method + "” would need a message of ") +
         "...";
}

// For functions without a result to describe: reaching this text shows that the call came back.
std::string returned(const char *what) { return std::string("returned ") + what; }

// The adjoining literals join into one line ending in "(invocation)' failed". The four rows
// without an invocation expect it, as those completions end up in the same GIO function.
const std::string kNoInvocation =
    "critical: g_dbus_method_invocation_return_value_internal: assertion 'G_IS_DBUS_METHOD_INVOCATION "
    "(invocation)' "
    "failed";

std::vector<Case> completion_cases() {
  const char *get_parameter_fn = "critical: policy_kit_kelvane_complete_get_parameter: ";
  const char *get_parameters_fn = "critical: policy_kit_kelvane_complete_get_parameters: ";
  // Rows that go through the service expect 1 call even when they fail, because it is the reply
  // that goes wrong and not the call. The rows without an invocation touch no bus and expect 0.
  return {
      {"CompleteGetParameterNull",
       [] { return completed_get_parameter(std::nullopt); },
       not_built(),
       {std::string(get_parameter_fn) + "the value is NULL"},
       1},
      {"CompleteGetParameterBadUtf8",
       [] { return completed_get_parameter(kBadUtf8); },
       not_built(),
       {std::string(get_parameter_fn) + "the value is not valid UTF-8"},
       1},
      {"CompleteGetParameterEmpty", [] { return completed_get_parameter(""); }, "TRUE ''", {}, 1},
      {"CompleteGetParameterLong",
       [] { return completed_get_parameter(long_string()); },
       "TRUE " + std::to_string(long_string().size()) + " bytes",
       {},
       1},
      {"CompleteGetParameterOversized",
       [] { return completed_get_parameter(oversized_string()); },
       reply_too_large("GetParameter"),
       {},
       1},
      {"CompleteGetParametersNull",
       [] { return completed_get_parameters([] { return nullptr; }); },
       not_built(),
       {std::string(get_parameters_fn) + "the values are NULL"},
       1},
      {"CompleteGetParametersWrongType",
       [] {
         return completed_get_parameters([] {
           const gchar *strings[] = {"a", nullptr};
           // -1 says that the array ends at its NULL. The result is of type "as", a valid variant
           // of the wrong type, so the refusal comes from the type check and not from a broken
           // value.
           return g_variant_new_strv(strings, -1);
         });
       },
       not_built(),
       {std::string(get_parameters_fn) + "the values are of type “as”, not “a{ss}”"},
       1},
      {"CompleteGetParametersLong",
       [] { return completed_get_parameters([] { return dictionary_of(long_string()); }); },
       "TRUE 1 entries",
       {},
       1},
      {"CompleteGetParametersOversized",
       [] { return completed_get_parameters([] { return dictionary_of(oversized_string()); }); },
       reply_too_large("GetParameters"),
       {},
       1},
      // Completions given no invocation: GIO's precondition, and a
      // floating dictionary that is still taken over (the sanitizers and
      // valgrind see a leak otherwise).
      {"CompleteGetParameterNullInvocation",
       [] {
         policy_kit_kelvane_complete_get_parameter(nullptr, nullptr, "v");
         return returned("nothing");
       },
       returned("nothing"),
       {kNoInvocation},
       0},
      {"CompleteGetParametersNullInvocation",
       [] {
         policy_kit_kelvane_complete_get_parameters(nullptr, nullptr, dictionary_of("v"));
         return returned("nothing");
       },
       returned("nothing"),
       {kNoInvocation},
       0},
      {"CompleteSetParameterNullInvocation",
       [] {
         policy_kit_kelvane_complete_set_parameter(nullptr, nullptr, 1);
         return returned("nothing");
       },
       returned("nothing"),
       {kNoInvocation},
       0},
      {"CompleteSynchParametersNullInvocation",
       [] {
         policy_kit_kelvane_complete_synch_parameters(nullptr, nullptr, 1);
         return returned("nothing");
       },
       returned("nothing"),
       {kNoInvocation},
       0},
  };
}

// The object functions and the remaining entry points.
std::string type_of(gpointer object_owned) { return constructed(object_owned, nullptr); }

std::string critical(const char *function, const char *expression) {
  // The format of GLib's precondition messages, with the level in front as loud_messages() writes
  // it. The expression has to be the source text of the condition.
  return std::string("critical: ") + function + ": assertion '" + expression + "' failed";
}

// For a NULL path, GLib's path check complains about its own argument first, then returns FALSE
// and makes the caller's assertion fail. The NullPath rows below therefore list this line before
// the caller's.
const std::string kNullPathCheck = critical("g_variant_is_object_path", "string != NULL");

std::vector<Case> object_cases() {
  // Makes a fresh object each time, so an interface set by one case cannot show up in another.
  // Rows that need it capture this function by value, since the table outlives it.
  auto skeleton_object = [] { return adopt_ref(object_skeleton_new("/reliability/object")); };
  const std::string no_object = critical("object_get_policy_kit_kelvane", "G_IS_DBUS_OBJECT (object)");
  const std::string proxy_path = critical("object_proxy_new", "g_variant_is_object_path (object_path)");
  const std::string skeleton_path = critical("object_skeleton_new", "g_variant_is_object_path (object_path)");
  return {
      {"ObjectGetNull",
       [] { return type_of(object_get_policy_kit_kelvane(nullptr)); },
       "NULL without an error",
       {no_object},
       0},
      {"ObjectPeekNull",
       [] {
         // A peeked object is borrowed, so it is compared with NULL and not passed to type_of(),
         // which would release a reference that the caller does not own.
         return object_peek_policy_kit_kelvane(nullptr) == nullptr ? returned("NULL") : returned("an object");
       },
       returned("NULL"),
       {critical("object_peek_policy_kit_kelvane", "G_IS_DBUS_OBJECT (object)")},
       0},
      {"ObjectGetNotAnObject",
       [] { return type_of(object_get_policy_kit_kelvane(reinterpret_cast<Object *>(not_a_proxy()))); },
       "NULL without an error",
       {no_object},
       0},
      {"ObjectGetWithoutTheInterface",
       [=] {
         auto object = skeleton_object();
         return type_of(object_get_policy_kit_kelvane(OBJECT(object.get())));
       },
       "NULL without an error",
       {},
       0},
      {"ObjectProxyNewNullConnection",
       [] { return type_of(object_proxy_new(nullptr, "/a")); },
       "NULL without an error",
       {critical("object_proxy_new", "G_IS_DBUS_CONNECTION (connection)")},
       0},
      {"ObjectProxyNewNullPath",
       [] { return type_of(object_proxy_new(connection(), nullptr)); },
       "NULL without an error",
       {kNullPathCheck, proxy_path},
       0},
      {"ObjectProxyNewInvalidPath",
       [] { return type_of(object_proxy_new(connection(), "a/b")); },
       "NULL without an error",
       {proxy_path},
       0},
      {"ObjectProxyNewBadUtf8Path",
       [] { return type_of(object_proxy_new(connection(), "/\xff")); },
       "NULL without an error",
       {proxy_path},
       0},
      {"ObjectSkeletonNewNullPath",
       [] { return type_of(object_skeleton_new(nullptr)); },
       "NULL without an error",
       {kNullPathCheck, skeleton_path},
       0},
      {"ObjectSkeletonNewEmptyPath",
       [] { return type_of(object_skeleton_new("")); },
       "NULL without an error",
       {skeleton_path},
       0},
      {"ObjectSkeletonNewBadUtf8Path",
       [] { return type_of(object_skeleton_new("/\xff")); },
       "NULL without an error",
       {skeleton_path},
       0},
      {"ObjectSkeletonSetNullObject",
       [] {
         object_skeleton_set_policy_kit_kelvane(nullptr, not_a_proxy());
         return returned("nothing");
       },
       returned("nothing"),
       {critical("g_object_set", "G_IS_OBJECT (object)")},
       0},
      {"ObjectSkeletonSetNullInterface",
       [=] {
         auto object = skeleton_object();
         object_skeleton_set_policy_kit_kelvane(object.get(), nullptr);
         // Reading the interface back shows that NULL left the object without one and that this is
         // no error.
         return type_of(object_get_policy_kit_kelvane(OBJECT(object.get())));
       },
       "NULL without an error",
       {},
       0},
      {"ObjectSkeletonSetWrongInterface",
       [=] {
         auto object = skeleton_object();
         object_skeleton_set_policy_kit_kelvane(object.get(),
                                                reinterpret_cast<PolicyKitKelvane *>(connection()));
         // The connection is a GObject, but not one with the expected interface. GObject warns and
         // leaves the property as it was, so nothing is read back.
         return type_of(object_get_policy_kit_kelvane(OBJECT(object.get())));
       },
       "NULL without an error",
       {"warning: g_object_set_valist: invalid object type 'GDBusConnection' for value type "
        "'PolicyKitKelvane'"},
       0},
      {"ManagerProxyTypeNulls",
       [] {
         // Without an interface name the question is about the object itself, hence "ObjectProxy".
         return std::string(
             g_type_name(object_manager_client_get_proxy_type(nullptr, nullptr, nullptr, nullptr)));
       },
       "ObjectProxy",
       {},
       0},
      {"ManagerProxyTypeBadUtf8Interface",
       [] {
         // A name that the library does not know, valid UTF-8 or not, gets the general
         // "GDBusProxy" and no message.
         return std::string(
             g_type_name(object_manager_client_get_proxy_type(nullptr, nullptr, "\xff", nullptr)));
       },
       "GDBusProxy",
       {},
       0},
      // The class is not consulted: the interface has no properties.
      {"OverridePropertiesNullClass",
       [] { return returned(std::to_string(policy_kit_kelvane_override_properties(nullptr, 7)).c_str()); },
       returned("6"),
       {},
       0},
  };
}

// The one-shot calls: a NULL or 0 result and one critical line for what
// cannot be sent; what can be sent goes to the service.
std::string one_shot(gchar *value) {
  // Takes over the string and frees it on return; text_of reads it before that. NULL is fine here
  // and gives "result NULL".
  GUniquePtr<char> owned(value);
  return "result " + text_of(value);
}

std::string one_shot(GVariant *values) {
  // Checked first because text_of prints the variant and needs one. The overload owns the values
  // and releases them on return.
  if (values == nullptr) return "result NULL";
  GRef<GVariant> owned = adopt_ref(values);
  return "result " + text_of(values);
}

std::string one_shot(gint value) { return "result " + std::to_string(value); }

std::vector<Case> one_shot_cases() {
  // The one-shot calls hand back no GError, so a failure is seen in the result and in one critical
  // line. For the oversized value that line begins "Failed to set kelvane parameter n:The call of
  // “SetParameter” would need a message of ".
  const std::string set = "critical: Failed to set kelvane parameter ";
  const std::string limits = "The call of “";
  return {
      {"GetParamEmpty", [] { return one_shot(policykit_kelvane_get_param("")); }, "result 'value'", {}, 1},
      {"GetParamLong",
       [] { return one_shot(policykit_kelvane_get_param(long_string().c_str())); },
       "result 'value'",
       {},
       1},
      {"GetParamsEmpty",
       [] {
         const gchar *names[] = {nullptr};
         return one_shot(policykit_kelvane_get_params(names));
       },
       "result @a{ss} {}",
       {},
       1},
      {"SetParamEmpty", [] { return one_shot(policykit_kelvane_set_param("", "")); }, "result 1", {}, 1},
      {"SetParamOversized",
       [] { return one_shot(policykit_kelvane_set_param("n", oversized_string().c_str())); },
       "result 0",
       {set + "n:" + limits + "SetParameter” would need a message of ..."},
       0},
      {"SyncParameters", [] { return one_shot(policykit_kelvane_sync_parameters()); }, "result 1", {}, 1},
  };
}

// Holds no state of its own. What the cases share is in Shared, and what they change there is
// reset at the start of the test.
class BadArguments : public testing::TestWithParam<Case> {};

TEST_P(BadArguments, GiveTheDocumentedOutcomeAndSendOnlyWhatCanBeSent) {
  const Case &c = GetParam();
  // Makes sure that the shared objects exist before the count is reset and the capture starts, so
  // that setting them up is not blamed on the first case.
  proxy();
  answer_fixed();
  service().reset_calls();
  // Started right before the case, so the lines compared below belong to the case and not to the
  // preparation.
  LogCapture capture;
  const std::string seen = c.run();
  EXPECT_TRUE(matches(seen, c.outcome)) << "saw:      " << seen << "\nexpected: " << c.outcome;
  const std::vector<std::string> seen_messages = loud_messages(capture);
  EXPECT_EQ(seen_messages.size(), c.messages.size()) << testing::PrintToString(seen_messages);
  // The sizes were compared without stopping the test, so the loop ends at the shorter list. The
  // messages they share are still compared when one is missing or extra.
  for (size_t i = 0; i < seen_messages.size() && i < c.messages.size(); i++)
    EXPECT_TRUE(matches(seen_messages[i], c.messages[i])) << seen_messages[i];
  // Ordered after whatever the case sent (the asynchronous form has made
  // this call already).
  gint result = 0;
  // A message sent without waiting may still be on its way. This blocking call is delivered after
  // it on the same connection, so once it returns, the service has counted both. Asynchronous
  // method calls had theirs in run_async.
  if (c.name.find("Async") == std::string::npos) {
    EXPECT_TRUE(policy_kit_kelvane_call_synch_parameters_sync(proxy(), &result, nullptr, nullptr));
  }
  // The 1 is the ordering call. A refused call gives 0 + 1 = 1, a call that was sent gives 1 + 1 =
  // 2.
  EXPECT_EQ(service().calls(), c.sent + 1);
  // A bus drops a client that sends a message over its limit, so an open connection confirms that
  // nothing oversized went out. The later cases need the connection as well.
  EXPECT_FALSE(g_dbus_connection_is_closed(connection()));
}

// The generator runs while GoogleTest registers the tests, which is why the tables only describe
// calls. The last argument names each test after its case, so within one table the names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(MethodCalls, BadArguments, testing::ValuesIn(method_call_cases()),
                         [](const auto &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(OneShotCalls, BadArguments, testing::ValuesIn(one_shot_cases()),
                         [](const auto &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Completions, BadArguments, testing::ValuesIn(completion_cases()),
                         [](const auto &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Objects, BadArguments, testing::ValuesIn(object_cases()),
                         [](const auto &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Constructors, BadArguments, testing::ValuesIn(constructor_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace kelvane::test
