// The four method calls against a real service, through the starter and its
// completion on a main loop and through the blocking variant, on a plain
// GDBusProxy without a description and on the typed proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "call_cases.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "service.h"

namespace kelvane::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The order of the entries matters. An a{ss} is an array, and g_variant_equal compares arrays
// element by element, so the same pairs in another order do not compare equal. Callers list the
// entries in the order the reply is expected to hold them.
GRef<GVariant> dictionary(const std::vector<std::pair<const char *, const char *>> &entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto &[name, value] : entries) g_variant_builder_add(&builder, "{ss}", name, value);
  return GRef<GVariant>(g_variant_builder_end(&builder));
}

// Text for failure messages. A failed call may leave no variant, and g_variant_print does not
// accept NULL, hence the early return. With type annotation on, an empty dictionary prints as
// "@a{ss} {}", so a reply of the wrong type can be told from an empty one.
std::string print(GVariant *value) {
  if (value == nullptr) return "(none)";
  GUniquePtr<char> text(g_variant_print(value, TRUE));
  return text.get();
}

// A follow-up call on the same connection: once it is answered, the service
// has seen everything sent before it.
void round_trip(PolicyKitKelvane *proxy) {
  // Blocking, so the answer is in hand when this returns. The ASSERT leaves this helper alone: the
  // calling test carries on after a failed follow-up, though it is marked as failed.
  const Outcome outcome = call_synch_parameters(proxy, Mode::kSync);
  ASSERT_TRUE(outcome.ok) << outcome.message;
}

// Runs its tests once for each pairing of proxy kind and call mode. The bodies are the same for
// all pairings, so a difference between a plain and a typed proxy, or between the two modes, shows
// up as a failure in one instance.
class MethodCalls : public testing::TestWithParam<std::tuple<ProxyKind, Mode>> {
 protected:
  ProxyKind kind() const { return std::get<0>(GetParam()); }
  Mode mode() const { return std::get<1>(GetParam()); }
  GRef<PolicyKitKelvane> proxy(const char *path = kObjectPath) {
    // Called for its effect, with the result dropped: the service has to be there before a proxy
    // is made for one of its objects.
    service();
    return make_proxy(kind(), path);
  }
};

TEST_P(MethodCalls, ProxyCarriesTheDescriptionOnlyWhenTyped) {
  auto p = proxy();
  ASSERT_NE(p, nullptr);
  // The returned pointer is borrowed from the proxy and must not be released. The comparison is by
  // address: a typed proxy has to carry the very structure that
  // policy_kit_kelvane_interface_info() returns, not an equal copy, and a plain one has to carry
  // none.
  GDBusInterfaceInfo *info = g_dbus_proxy_get_interface_info(G_DBUS_PROXY(p.get()));
  EXPECT_EQ(info, kind() == ProxyKind::kTyped ? policy_kit_kelvane_interface_info() : nullptr);
}

TEST_P(MethodCalls, GetParameterReturnsTheValue) {
  auto p = proxy();
  const Outcome outcome = call_get_parameter(p.get(), "beta", mode());
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.text, "zwei ✓");
}

TEST_P(MethodCalls, GetParametersReturnsTheDictionary) {
  auto p = proxy();
  // The temporary vector lives until the end of the full expression. Its data() stays valid
  // through the call in both modes, because the helper returns a finished Outcome. The trailing
  // nullptr ends the array for the C side.
  const Outcome outcome = call_get_parameters(
      p.get(), std::vector<const char *>{"alpha", "missing", "delta", nullptr}.data(), mode());
  ASSERT_TRUE(outcome.ok) << outcome.message;
  ASSERT_TRUE(g_variant_is_of_type(outcome.values.get(), G_VARIANT_TYPE("a{ss}")));
  // "missing" is absent from the expected reply: GetParameters leaves out a name it does not know,
  // whereas GetParameter answers the same name with an UnknownParameter error, as the error_reply
  // row of kFailures expects.
  auto expected = dictionary({{"alpha", "one"}, {"delta", "line\nbreak\ttab"}});
  EXPECT_TRUE(g_variant_equal(outcome.values.get(), expected.get())) << print(outcome.values.get());
}

TEST_P(MethodCalls, GetParametersWithAnEmptyVectorSendsAnEmptyArray) {
  auto p = proxy();
  // An array holding just its terminator is a valid, empty request. It differs from a NULL vector,
  // which is refused before sending (see get_parameters_null_vector in kRefusals).
  const char *const none[] = {nullptr};
  const Outcome outcome = call_get_parameters(p.get(), none, mode());
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // The service answers an empty request with every parameter it holds.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  // Read from the live store instead of a fixed list, since other tests in this program add
  // entries such as "set-...", "foreign" and "kinds". It is read after the call, when the store
  // holds what the service answered from, and its iteration order must match that of the reply.
  for (const auto &[name, value] : service().store())
    g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  GRef<GVariant> expected = GRef<GVariant>(g_variant_builder_end(&builder));
  EXPECT_TRUE(g_variant_equal(outcome.values.get(), expected.get())) << print(outcome.values.get());
}

TEST_P(MethodCalls, SetParameterSendsNameAndValueAndReturnsTheInteger) {
  auto p = proxy();
  // The name differs for each parameter combination, so a value stored by an earlier instance
  // cannot make a later one pass when its own call stored nothing.
  const std::string name = std::string("set-") + proxy_kind_name(kind()) + "-" + mode_name(mode());
  const char value[] = "new ✓ value";
  const Outcome outcome = call_set_parameter(p.get(), name.c_str(), value, mode());
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // The service answers with the length in bytes, not in characters. "new ✓ value" has 11
  // characters, but the check mark takes three bytes in UTF-8, so the expected number is 13.
  EXPECT_EQ(outcome.number, static_cast<gint>(std::strlen(value)));
  // Looks into the service directly, which shows that name and value arrived unchanged and in the
  // right order; the returned number alone would not show that.
  EXPECT_EQ(service().store().at(name), value);
}

TEST_P(MethodCalls, SynchParametersReturnsTheInteger) {
  auto p = proxy();
  const Outcome outcome = call_synch_parameters(p.get(), mode());
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.number, FakeService::kSynchResult);
}

// The suffix may hold just letters, digits and underscores, and must be unique within the suite,
// or GoogleTest rejects it. Any new proxy kind or mode needs a name that keeps to this.
INSTANTIATE_TEST_SUITE_P(Calls, MethodCalls, all_proxies_and_modes(), [](const auto &info) {
  return std::string(proxy_kind_name(std::get<0>(info.param))) + "_" + mode_name(std::get<1>(info.param));
});

// The asynchronous starter reports a refusal through its callback, later,
// in the context that was the caller's thread-default.
class AsyncRefusal : public testing::TestWithParam<ProxyKind> {};

// After the context is pushed, this body uses EXPECT and no ASSERT. An early return would skip the
// pop at the end and leave the context as the thread's default for the tests that run afterwards.
TEST_P(AsyncRefusal, ArrivesThroughTheCallbackInTheCallersContext) {
  service();
  auto p = make_proxy(GetParam(), kObjectPath);
  GMainContext *context = g_main_context_new();
  // Pushed after the proxy is made and before the starter runs. A GTask takes the thread-default
  // context at the moment it is created and delivers its callback there, so pushing it any later
  // would send the callback to the former context.
  g_main_context_push_thread_default(context);
  struct Seen {
    bool called = false;
    GMainContext *context = nullptr;
    // Holds a reference of its own, because the result is lent to the callback for the duration of
    // the callback, while the completion is called on it further down.
    GRef<GAsyncResult> result;
  } seen;
  // The first nullptr is the name, the argument that gets refused; the second is the absent
  // cancellable.
  policy_kit_kelvane_call_get_parameter(
      p.get(), nullptr, nullptr,
      [](GObject *, GAsyncResult *res, gpointer data) {
        auto *seen = static_cast<Seen *>(data);
        seen->called = true;
        seen->context = g_main_context_get_thread_default();
        seen->result = GRef(res);
      },
      &seen);
  // Nothing has iterated the context yet, so a callback seen by now must have been run from inside
  // the starter. Callers rely on that not happening: they may still be setting up the state their
  // callback uses.
  EXPECT_FALSE(seen.called) << "the callback ran before the starter returned";
  EXPECT_TRUE(run_until([&] { return seen.called; }));
  EXPECT_EQ(seen.context, context);
  // Skipped when the callback never came; the EXPECT on run_until has already recorded that
  // failure, and the clean-up below still has to run.
  if (seen.result) {
    GUniqueOutPtr<GError> error;
    gchar *value = nullptr;
    EXPECT_FALSE(
        policy_kit_kelvane_call_get_parameter_finish(p.get(), &value, seen.result.get(), error.out()));
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
  }
  // The result is dropped while its context is still pushed. The pop must name the context on top
  // of the stack, and the unref then gives back the reference from g_main_context_new; push and
  // pop handle one of their own.
  seen.result.reset();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// Takes the proxy kind alone, without a mode: the blocking variant has no callback to observe.
INSTANTIATE_TEST_SUITE_P(Calls, AsyncRefusal, testing::Values(ProxyKind::kPlain, ProxyKind::kTyped),
                         [](const auto &info) { return std::string(proxy_kind_name(info.param)); });

// Failures: each leaves every out-argument as the caller left it.
struct FailureCase {
  const char *label;
  const char *path;
  // Makes one complete call, given a proxy, a mode and a cancellable, and returns its Outcome. A
  // row can thus use any of the four methods while the test body stays the same.
  Call call;
  bool cancelled;  // the call is made with a cancelled cancellable
  // The function that yields the error domain, not the domain itself: a quark is a number handed
  // out at run time, so the row stores the function and the test calls it when comparing.
  GQuark (*domain)();
  gint code;
  // The test expects an empty string in the Outcome where this is nullptr.
  const char *remote_error;  // nullptr: no D-Bus error name
  const char *message;
  // GIO qualifies the method with the interface name in the text of a
  // mismatched reply to an asynchronous call; the plain proxy follows it.
  bool qualified_when_async = false;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints a
// parameter. Without it a failing row would be shown as a dump of the raw bytes of the struct.
void PrintTo(const FailureCase &failure, std::ostream *os) { *os << failure.label; }

// The expected text: in an asynchronous call "Method “X”" reads
// "Method “com.zolt.PolicyKitKelvane.X”".
std::string expected_message(const FailureCase &failure, Mode mode) {
  std::string message = failure.message;
  if (failure.qualified_when_async && mode == Mode::kAsync) {
    const std::string prefix = "Method “";
    // The insertion point counts bytes. "Method " is seven bytes and the opening quotation mark
    // three, so the interface name goes in at offset 10, right after the mark. This holds just for
    // messages that begin with that prefix, so the flag belongs on such rows alone.
    message.insert(prefix.size(), std::string(kInterfaceName) + ".");
  }
  return message;
}

class Failures : public testing::TestWithParam<std::tuple<ProxyKind, Mode, FailureCase>> {};

TEST_P(Failures, ReportTheErrorAndLeaveOutputsUntouched) {
  const auto &[kind, mode, failure] = GetParam();
  service();
  auto proxy = make_proxy(kind, failure.path);
  ASSERT_NE(proxy, nullptr);
  // Passed to the call in every row, cancelled or not, so the rows that are not about cancelling
  // also run with a live cancellable.
  GRef<GCancellable> cancellable = adopt_ref(g_cancellable_new());
  // Cancelled before the call starts, which makes the outcome certain; cancelling during the call
  // would race with the reply.
  if (failure.cancelled) g_cancellable_cancel(cancellable.get());
  // Created after the proxy, so that what it collects comes from the call under test and not from
  // the set-up.
  LogCapture logs;
  const Outcome outcome = failure.call(proxy.get(), mode, cancellable.get());
  ASSERT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.outputs_untouched);
  // Error domains are bare numbers, so the name of the one received is added to the failure text.
  EXPECT_EQ(outcome.domain, failure.domain()) << g_quark_to_string(outcome.domain);
  EXPECT_EQ(outcome.code, failure.code);
  EXPECT_EQ(outcome.remote_error, failure.remote_error != nullptr ? failure.remote_error : "");
  EXPECT_EQ(outcome.message, expected_message(failure, mode));
  EXPECT_THAT(complaints(logs), IsEmpty());
}

constexpr char kUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";

// The remote error name decides the domain. GIO has an error code for the standard UnknownMethod
// name and reports it in the G_DBUS_ERROR domain; a name it has no mapping for, such as
// UnknownParameter, becomes G_IO_ERROR_DBUS_ERROR. In both cases the message keeps the
// "GDBus.Error:<name>: " prefix. Cancelled calls and mismatched replies are errors raised on the
// caller's side, so those rows have no remote name.
const FailureCase kFailures[] = {
    {"error_reply", kObjectPath, get_parameter("missing"), false, g_io_error_quark, G_IO_ERROR_DBUS_ERROR,
     "com.zolt.PolicyKitKelvane.Error.UnknownParameter",
     "GDBus.Error:com.zolt.PolicyKitKelvane.Error.UnknownParameter: No parameter named “missing”"},
    {"unknown_method_get_parameter", kUnhandledPath, get_parameter("alpha"), false, g_dbus_error_quark,
     G_DBUS_ERROR_UNKNOWN_METHOD, kUnknownMethod,
     "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: Method GetParameter is not implemented on "
     "interface "
     "com.zolt.PolicyKitKelvane"},
    {"unknown_method_get_parameters", kUnhandledPath, get_parameters({"alpha"}), false, g_dbus_error_quark,
     G_DBUS_ERROR_UNKNOWN_METHOD, kUnknownMethod,
     "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: Method GetParameters is not implemented on "
     "interface "
     "com.zolt.PolicyKitKelvane"},
    {"unknown_method_set_parameter", kUnhandledPath, set_parameter("alpha", "two"), false, g_dbus_error_quark,
     G_DBUS_ERROR_UNKNOWN_METHOD, kUnknownMethod,
     "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: Method SetParameter is not implemented on "
     "interface "
     "com.zolt.PolicyKitKelvane"},
    {"unknown_method_synch_parameters", kUnhandledPath, synch_parameters(), false, g_dbus_error_quark,
     G_DBUS_ERROR_UNKNOWN_METHOD, kUnknownMethod,
     "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: Method SynchParameters is not implemented on "
     "interface com.zolt.PolicyKitKelvane"},
    {"cancelled_get_parameter", kObjectPath, get_parameter("alpha"), true, g_io_error_quark,
     G_IO_ERROR_CANCELLED, nullptr, "Operation was cancelled"},
    {"cancelled_get_parameters", kObjectPath, get_parameters({"alpha"}), true, g_io_error_quark,
     G_IO_ERROR_CANCELLED, nullptr, "Operation was cancelled"},
    {"cancelled_set_parameter", kObjectPath, set_parameter("cancelled", "x"), true, g_io_error_quark,
     G_IO_ERROR_CANCELLED, nullptr, "Operation was cancelled"},
    {"cancelled_synch_parameters", kObjectPath, synch_parameters(), true, g_io_error_quark,
     G_IO_ERROR_CANCELLED, nullptr, "Operation was cancelled"},
    // A reply of the wrong type is GIO's error for a described proxy, on a
    // plain proxy too, and draws no critical.
    {"mismatched_get_parameter", kMismatchedPath, get_parameter("alpha"), false, g_io_error_quark,
     G_IO_ERROR_INVALID_ARGUMENT, nullptr, "Method “GetParameter” returned type “(i)”, but expected “(s)”",
     true},
    {"mismatched_get_parameters", kMismatchedPath, get_parameters({"alpha"}), false, g_io_error_quark,
     G_IO_ERROR_INVALID_ARGUMENT, nullptr,
     "Method “GetParameters” returned type “(as)”, but expected “(a{ss})”", true},
    {"mismatched_set_parameter", kMismatchedPath, set_parameter("alpha", "two"), false, g_io_error_quark,
     G_IO_ERROR_INVALID_ARGUMENT, nullptr, "Method “SetParameter” returned type “(s)”, but expected “(i)”",
     true},
    {"mismatched_synch_parameters", kMismatchedPath, synch_parameters(), false, g_io_error_quark,
     G_IO_ERROR_INVALID_ARGUMENT, nullptr, "Method “SynchParameters” returned type “(s)”, but expected “(i)”",
     true},
};

// Two proxy kinds, two modes and 13 rows make 52 instances; a new row adds four.
INSTANTIATE_TEST_SUITE_P(Calls, Failures,
                         testing::Combine(testing::Values(ProxyKind::kPlain, ProxyKind::kTyped),
                                          testing::Values(Mode::kAsync, Mode::kSync),
                                          testing::ValuesIn(kFailures)),
                         case_name<FailureCase>);

// Arguments that cannot be sent are refused before anything goes out.
struct RefusalCase {
  const char *label;
  Call call;
  // Domain and code are not part of the row, since every refusal is G_IO_ERROR_INVALID_ARGUMENT.
  // The text is the same in both modes, unlike that of a mismatched reply.
  const char *message;
};

void PrintTo(const RefusalCase &refusal, std::ostream *os) { *os << refusal.label; }

class Refusals : public testing::TestWithParam<std::tuple<ProxyKind, Mode, RefusalCase>> {};

TEST_P(Refusals, AreReportedAndNothingIsSent) {
  const auto &[kind, mode, refusal] = GetParam();
  auto proxy = make_proxy(kind, kObjectPath);
  ASSERT_NE(proxy, nullptr);
  // Read once the proxy exists, so that nothing its creation might send is counted against the
  // refused call.
  const int before = service().calls();
  LogCapture logs;
  const Outcome outcome = refusal.call(proxy.get(), mode, nullptr);
  ASSERT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.outputs_untouched);
  EXPECT_EQ(outcome.domain, G_IO_ERROR);
  EXPECT_EQ(outcome.code, G_IO_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(outcome.message, refusal.message);
  EXPECT_THAT(complaints(logs), IsEmpty());
  // Without this follow-up the count could be read before a wrongly sent call had reached the
  // service, and the test would pass by luck.
  round_trip(proxy.get());
  // With 7 calls before, the refused call must leave the count at 7 and the follow-up brings it to
  // 8; a count of 9 would mean that the refused call went out after all.
  EXPECT_EQ(service().calls(), before + 1) << "only the follow-up call reached the service";
}

// Each row has a single bad argument, so the message shows which check fired. The malformed
// strings differ in kind: a lead byte without its continuation, in mid-string or at the very end,
// and bytes that UTF-8 does not permit at all. Elements are counted from zero, so "Element 1" is
// the second of the three names.
const RefusalCase kRefusals[] = {
    {"get_parameter_null_name", get_parameter(nullptr), "The argument “name” is NULL"},
    {"get_parameter_bad_name", get_parameter("na\xc3\x28me"), "The argument “name” is not valid UTF-8"},
    {"get_parameters_null_vector", get_parameters_null(), "The argument “parameters” is NULL"},
    {"get_parameters_bad_element", get_parameters({"alpha", "be\xfft\xe4", "gamma"}),
     "Element 1 of the argument “parameters” is not valid UTF-8"},
    {"set_parameter_null_name", set_parameter(nullptr, "value"), "The argument “name” is NULL"},
    {"set_parameter_null_value", set_parameter("name", nullptr), "The argument “value” is NULL"},
    {"set_parameter_bad_name", set_parameter("\xed\xa0\x80", "value"),
     "The argument “name” is not valid UTF-8"},
    {"set_parameter_bad_value", set_parameter("name", "caf\xc3"), "The argument “value” is not valid UTF-8"},
};

INSTANTIATE_TEST_SUITE_P(Calls, Refusals,
                         testing::Combine(testing::Values(ProxyKind::kPlain, ProxyKind::kTyped),
                                          testing::Values(Mode::kAsync, Mode::kSync),
                                          testing::ValuesIn(kRefusals)),
                         case_name<RefusalCase>);

// A completion given a value that cannot be sent logs one critical naming
// itself and the problem, and the caller gets Failed at once.
struct UnsendableReplyCase {
  const char *label;
  // Has to be the method that the row's call invokes; otherwise the prepared answer is not used
  // and the call simply succeeds.
  Method method;
  Answer answer;  // what the service's handler completes the call with
  Call call;
  // Without the "CRITICAL: " prefix, which the test adds before comparing.
  const char *critical;
};

void PrintTo(const UnsendableReplyCase &reply, std::ostream *os) { *os << reply.label; }

class UnsendableReplies : public testing::TestWithParam<std::tuple<ProxyKind, Mode, UnsendableReplyCase>> {
 protected:
  // An answer set on the service outlasts the test that set it. The reset is in TearDown and not
  // at the end of the body, because TearDown also runs when an ASSERT has left the body early.
  void TearDown() override { service().reset(); }
};

TEST_P(UnsendableReplies, BecomeFailedWithOneCritical) {
  const auto &[kind, mode, reply] = GetParam();
  auto proxy = make_proxy(kind, kObjectPath);
  ASSERT_NE(proxy, nullptr);
  service().answer(reply.method, reply.answer);
  LogCapture logs;
  const Outcome outcome = reply.call(proxy.get(), mode, nullptr);
  ASSERT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.outputs_untouched);
  EXPECT_EQ(outcome.domain, G_DBUS_ERROR);
  EXPECT_EQ(outcome.code, G_DBUS_ERROR_FAILED);
  EXPECT_EQ(outcome.message,
            "GDBus.Error:org.freedesktop.DBus.Error.Failed: The service could not build its reply");
  // ElementsAre demands exactly this one entry, so a second critical, for instance from GLib being
  // handed the bad value further on, fails the test as well.
  EXPECT_THAT(complaints(logs), ElementsAre(std::string("CRITICAL: ") + reply.critical));
}

// SetParameter and SynchParameters have no rows: they return an integer, which can be neither
// NULL, nor badly encoded, nor of another type.
const UnsendableReplyCase kUnsendableReplies[] = {
    {"null_value", Method::kGetParameter, Answer::unsendable(), get_parameter("alpha"),
     "policy_kit_kelvane_complete_get_parameter: the value is NULL"},
    {"bad_value", Method::kGetParameter, Answer::text("ab\xff"), get_parameter("alpha"),
     "policy_kit_kelvane_complete_get_parameter: the value is not valid UTF-8"},
    {"null_values", Method::kGetParameters, Answer::unsendable(), get_parameters({"alpha"}),
     "policy_kit_kelvane_complete_get_parameters: the values are NULL"},
    {"wrong_type_values", Method::kGetParameters, Answer::values([] {
       const gchar *const names[] = {"alpha", nullptr};
       // The -1 says that the array is NULL-terminated. The strings are copied into the variant,
       // so the local array may go out of scope when the lambda returns.
       return g_variant_new_strv(names, -1);
     }),
     get_parameters({"alpha"}),
     "policy_kit_kelvane_complete_get_parameters: the values are of type “as”, not “a{ss}”"},
};

INSTANTIATE_TEST_SUITE_P(Calls, UnsendableReplies,
                         testing::Combine(testing::Values(ProxyKind::kPlain, ProxyKind::kTyped),
                                          testing::Values(Mode::kAsync, Mode::kSync),
                                          testing::ValuesIn(kUnsendableReplies)),
                         case_name<UnsendableReplyCase>);

// ---------------------------------------------------------------------------
// A completion given a result that is not its own: one from another proxy
// is a precondition failure, as in GIO's own completions; one from another
// method of this interface is an error that names the method that
// answered. Either way FALSE, and the out-argument keeps what it held.

GRef<GAsyncResult> wait_for(const std::function<void(GAsyncReadyCallback, gpointer)> &start) {
  // Its address travels as the user data, since a lambda passed as a C callback cannot capture
  // anything. The callback stores a reference of its own, which keeps the result alive for the
  // completion that the test runs later.
  GRef<GAsyncResult> result;
  start([](GObject *, GAsyncResult *res,
           gpointer data) { *static_cast<GRef<GAsyncResult> *>(data) = GRef(res); },
        &result);
  // On a timeout this records a failure and a null result is returned, so callers check for null
  // before they hand the result to a completion.
  EXPECT_TRUE(run_until([&] { return result != nullptr; }));
  return result;
}

using Starter = std::function<void(PolicyKitKelvane *, GAsyncReadyCallback, gpointer)>;
// Runs a completion; returns whether it returned TRUE and whether its
// out-argument still holds its mark.
using Finisher = std::function<std::pair<bool, bool>(PolicyKitKelvane *, GAsyncResult *, GError **)>;

// An out-argument that still holds this number counts as untouched. It must differ from any
// integer the service returns in these tests, or an overwrite would go unnoticed.
constexpr gint kIntegerMark = 4711;
// Recognised by its address, not by its text. It is an array and not a literal because the
// out-argument is a pointer to non-const gchar.
gchar string_mark[] = "mark";

// The finishers are copied into the tables below while the program's globals are being
// initialised, which happens in order of definition. Each one therefore has to stand above the
// table that uses it.
const Finisher finish_get_parameter = [](PolicyKitKelvane *proxy, GAsyncResult *res, GError **error) {
  gchar *out = string_mark;
  const bool ok = policy_kit_kelvane_call_get_parameter_finish(proxy, &out, res, error);
  const bool untouched = out == string_mark;
  // A replaced pointer is a string the caller now owns. The mark itself is static storage and must
  // not reach g_free.
  if (!untouched) g_free(out);
  return std::make_pair(ok, untouched);
};
const Finisher finish_set_parameter = [](PolicyKitKelvane *proxy, GAsyncResult *res, GError **error) {
  gint out = kIntegerMark;
  const bool ok = policy_kit_kelvane_call_set_parameter_finish(proxy, &out, res, error);
  return std::make_pair(ok, out == kIntegerMark);
};
const Finisher finish_synch_parameters = [](PolicyKitKelvane *proxy, GAsyncResult *res, GError **error) {
  gint out = kIntegerMark;
  const bool ok = policy_kit_kelvane_call_synch_parameters_finish(proxy, &out, res, error);
  return std::make_pair(ok, out == kIntegerMark);
};

struct ForeignResultCase {
  const char *label;
  // Picks the proxy that starts the call; the completion runs on the first proxy in either case.
  bool from_another_proxy;
  Starter start;
  Finisher finish;
  // Exactly one of this and critical is set, and the test chooses its branch by this one.
  const char *error;     // the error's message; NULL for a precondition failure
  const char *critical;  // the precondition's message; NULL for an error
};

void PrintTo(const ForeignResultCase &c, std::ostream *os) { *os << c.label; }

// SetParameter and SynchParameters both reply with “(i)”, so the type cannot tell them apart and
// the completion has to compare the method names. A GetParameter reply is “(s)” and is reported as
// a type mismatch instead, hence the different text in that row.
const ForeignResultCase kForeignResults[] = {
    {"SynchGivenSetParameter", false,
     [](PolicyKitKelvane *p, GAsyncReadyCallback cb, gpointer data) {
       policy_kit_kelvane_call_set_parameter(p, "foreign", "v", nullptr, cb, data);
     },
     finish_synch_parameters,
     "The result is of a call of “com.zolt.PolicyKitKelvane.SetParameter”, not of "
     "“com.zolt.PolicyKitKelvane.SynchParameters”",
     nullptr},
    {"SetGivenSynchParameters", false,
     [](PolicyKitKelvane *p, GAsyncReadyCallback cb, gpointer data) {
       policy_kit_kelvane_call_synch_parameters(p, nullptr, cb, data);
     },
     finish_set_parameter,
     "The result is of a call of “com.zolt.PolicyKitKelvane.SynchParameters”, not of "
     "“com.zolt.PolicyKitKelvane.SetParameter”",
     nullptr},
    {"SetGivenGetParameter", false,
     [](PolicyKitKelvane *p, GAsyncReadyCallback cb, gpointer data) {
       policy_kit_kelvane_call_get_parameter(p, "alpha", nullptr, cb, data);
     },
     finish_set_parameter,
     "Method “com.zolt.PolicyKitKelvane.GetParameter” returned type “(s)”, but expected “(i)”", nullptr},
    {"GetGivenAnotherProxysReply", true,
     [](PolicyKitKelvane *p, GAsyncReadyCallback cb, gpointer data) {
       policy_kit_kelvane_call_get_parameter(p, "alpha", nullptr, cb, data);
     },
     finish_get_parameter, nullptr,
     "policy_kit_kelvane_call_get_parameter_finish: assertion 'g_task_is_valid (res, proxy)' failed"},
    {"GetGivenAnotherProxysRefusal", true,
     [](PolicyKitKelvane *p, GAsyncReadyCallback cb, gpointer data) {
       // The NULL name makes the starter refuse, so this result carries an error and no reply. The
       // completion must still reject it for its proxy first, without handing out the error
       // inside.
       policy_kit_kelvane_call_get_parameter(p, nullptr, nullptr, cb, data);
     },
     finish_get_parameter, nullptr,
     "policy_kit_kelvane_call_get_parameter_finish: assertion 'g_task_is_valid (res, proxy)' failed"},
};

// No mode in the parameters: a completion takes the result of an asynchronous call, and the
// blocking variant has none.
class ForeignResults : public testing::TestWithParam<std::tuple<ProxyKind, ForeignResultCase>> {};

TEST_P(ForeignResults, AreCaughtAndLeaveTheOutputUntouched) {
  const auto &[kind, foreign] = GetParam();
  service();
  auto proxy = make_proxy(kind, kObjectPath);
  auto other = make_proxy(kind, kObjectPath);
  ASSERT_NE(proxy, nullptr);
  ASSERT_NE(other, nullptr);
  PolicyKitKelvane *source = foreign.from_another_proxy ? other.get() : proxy.get();
  GRef<GAsyncResult> result =
      wait_for([&](GAsyncReadyCallback callback, gpointer data) { foreign.start(source, callback, data); });
  ASSERT_NE(result, nullptr);
  // Starts after the result has arrived, so just what the completion logs is collected.
  LogCapture logs;
  GUniqueOutPtr<GError> error;
  const auto [ok, untouched] = foreign.finish(proxy.get(), result.get(), error.out());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(untouched);
  if (foreign.error) {
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
    EXPECT_STREQ(error->message, foreign.error);
    EXPECT_THAT(complaints(logs), IsEmpty());
  } else {
    // A failed precondition logs a critical and returns FALSE without setting the GError. Callers
    // that read error->message after every FALSE would crash here, which is why the two outcomes
    // are checked separately.
    EXPECT_FALSE(error);
    EXPECT_THAT(complaints(logs), ElementsAre(std::string("CRITICAL: ") + foreign.critical));
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ForeignResults,
                         testing::Combine(testing::Values(ProxyKind::kPlain, ProxyKind::kTyped),
                                          testing::ValuesIn(kForeignResults)),
                         [](const auto &info) {
                           return std::string(proxy_kind_name(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).label;
                         });

// ---------------------------------------------------------------------------
// Every kind of result, given to each of the four completions. A task that
// the caller made on the proxy is read by nobody: GIO would take what it
// returns for its own reply data.

enum class ResultKind {
  kTaskPointer,    // a task of the caller's returning a pointer
  kTaskBoolean,    // ... a boolean
  kTaskInteger,    // ... an integer
  kTaskError,      // ... an error
  kAnotherProxy,   // this method's result, from another proxy
  kAnotherMethod,  // another method's result, from this proxy
  // The one foreign kind that is accepted: the completions' tag check names g_dbus_proxy_call
  // beside their own starters, and such a result holds a reply of the right type.
  kProxyCall,      // the caller's own g_dbus_proxy_call() of this method
};

struct Completion {
  const char *label;
  // The completion's C name, with which GLib begins the text of a failed precondition.
  const char *function;
  const char *method;        // the D-Bus method
  // A function and not a stored variant, because g_dbus_proxy_call takes over the floating
  // reference; each instance needs a fresh one.
  GVariant *(*arguments)();  // its in-arguments, floating
  Starter start;             // its starter
  // Must start a method other than the one in method, or the kAnotherMethod case would be given a
  // result that is rightly accepted.
  Starter start_other;       // another method's starter
  Finisher finish;
};

void PrintTo(const Completion &c, std::ostream *os) { *os << c.label; }

const Finisher finish_get_parameters = [](PolicyKitKelvane *proxy, GAsyncResult *res, GError **error) {
  // The address merely serves as a mark. No variant lies behind it, so it may be compared but
  // never read, printed or unreferenced.
  GVariant *mark = reinterpret_cast<GVariant *>(string_mark);
  GVariant *out = mark;
  const bool ok = policy_kit_kelvane_call_get_parameters_finish(proxy, &out, res, error);
  const bool untouched = out == mark;
  if (!untouched) g_variant_unref(out);
  return std::make_pair(ok, untouched);
};

void start_get_parameter(PolicyKitKelvane *p, GAsyncReadyCallback cb, gpointer data) {
  policy_kit_kelvane_call_get_parameter(p, "alpha", nullptr, cb, data);
}
void start_get_parameters(PolicyKitKelvane *p, GAsyncReadyCallback cb, gpointer data) {
  // This array is gone when the function returns, while the call is still under way, so the
  // starter must have taken what it needs from it by then.
  const gchar *names[] = {"alpha", nullptr};
  policy_kit_kelvane_call_get_parameters(p, names, nullptr, cb, data);
}
void start_set_parameter(PolicyKitKelvane *p, GAsyncReadyCallback cb, gpointer data) {
  // Writes under a name of its own. "alpha" is expected to read "one" elsewhere and must not be
  // changed here.
  policy_kit_kelvane_call_set_parameter(p, "kinds", "v", nullptr, cb, data);
}
void start_synch_parameters(PolicyKitKelvane *p, GAsyncReadyCallback cb, gpointer data) {
  policy_kit_kelvane_call_synch_parameters(p, nullptr, cb, data);
}

// In each row the other method replies with a different type from the row's own, for example “(i)”
// against “(s)” for GetParameter. The pair with equal reply types, SetParameter and
// SynchParameters, is handled in kForeignResults.
const Completion kCompletions[] = {
    {"GetParameter", "policy_kit_kelvane_call_get_parameter_finish", "GetParameter",
     [] { return g_variant_new("(s)", "alpha"); }, start_get_parameter, start_set_parameter,
     finish_get_parameter},
    {"GetParameters", "policy_kit_kelvane_call_get_parameters_finish", "GetParameters",
     [] {
       const gchar *names[] = {"alpha", nullptr};
       // "^as" builds the array from a NULL-terminated vector and copies the strings, so names
       // need not outlive the call.
       return g_variant_new("(^as)", names);
     },
     start_get_parameters, start_get_parameter, finish_get_parameters},
    {"SetParameter", "policy_kit_kelvane_call_set_parameter_finish", "SetParameter",
     [] { return g_variant_new("(ss)", "kinds", "v"); }, start_set_parameter, start_get_parameters,
     finish_set_parameter},
    {"SynchParameters", "policy_kit_kelvane_call_synch_parameters_finish", "SynchParameters",
     [] { return g_variant_new("()"); }, start_synch_parameters, start_get_parameter,
     finish_synch_parameters},
};

const char *result_kind_name(ResultKind kind) {
  switch (kind) {
    case ResultKind::kTaskPointer:
      return "TaskPointer";
    case ResultKind::kTaskBoolean:
      return "TaskBoolean";
    case ResultKind::kTaskInteger:
      return "TaskInteger";
    case ResultKind::kTaskError:
      return "TaskError";
    case ResultKind::kAnotherProxy:
      return "AnotherProxy";
    case ResultKind::kAnotherMethod:
      return "AnotherMethod";
    case ResultKind::kProxyCall:
      return "ProxyCall";
  }
  // Reached just for a value outside the enumeration. With no default label a compiler can warn
  // about an enumerator that has no name here, and "?" would not be accepted in a test name.
  return "?";
}

// A result of @kind for @completion, made on @proxy (or on @other).
GRef<GAsyncResult> make_result(ResultKind kind, const Completion &completion, PolicyKitKelvane *proxy,
                               PolicyKitKelvane *other) {
  const auto task_returning = [&](const std::function<void(GTask *)> &fill) {
    return wait_for([&](GAsyncReadyCallback callback, gpointer data) {
      // The proxy is the task's source object, so the task passes g_task_is_valid for that proxy.
      // No source tag is set, and that is what gives it away to the completions. The local
      // reference can be dropped after fill, since a task that has returned stays alive until its
      // callback has run.
      auto task = adopt_ref(g_task_new(proxy, nullptr, callback, data));
      fill(task.get());
    });
  };
  switch (kind) {
    case ResultKind::kTaskPointer:
      return task_returning(
          [](GTask *task) { g_task_return_pointer(task, g_strdup("not a reply"), g_free); });
    case ResultKind::kTaskBoolean:
      return task_returning([](GTask *task) { g_task_return_boolean(task, TRUE); });
    case ResultKind::kTaskInteger:
      return task_returning([](GTask *task) { g_task_return_int(task, 0x5eed); });
    case ResultKind::kTaskError:
      return task_returning([](GTask *task) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "the caller's own failure");
      });
    case ResultKind::kAnotherProxy:
      return wait_for(
          [&](GAsyncReadyCallback callback, gpointer data) { completion.start(other, callback, data); });
    case ResultKind::kAnotherMethod:
      return wait_for([&](GAsyncReadyCallback callback, gpointer data) {
        completion.start_other(proxy, callback, data);
      });
    case ResultKind::kProxyCall:
      return wait_for([&](GAsyncReadyCallback callback, gpointer data) {
        // The method name has no interface in it, so GIO adds the proxy's own; the -1 selects the
        // proxy's default timeout.
        g_dbus_proxy_call(G_DBUS_PROXY(proxy), completion.method, completion.arguments(),
                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, callback, data);
      });
  }
  return nullptr;
}

class ResultKinds : public testing::TestWithParam<std::tuple<ProxyKind, ResultKind, Completion>> {};

TEST_P(ResultKinds, OnlyOwnResultsAreRead) {
  const auto &[proxy_kind, kind, completion] = GetParam();
  service();
  auto proxy = make_proxy(proxy_kind, kObjectPath);
  auto other = make_proxy(proxy_kind, kObjectPath);
  ASSERT_NE(proxy, nullptr);
  ASSERT_NE(other, nullptr);
  GRef<GAsyncResult> result = make_result(kind, completion, proxy.get(), other.get());
  ASSERT_NE(result, nullptr);
  LogCapture logs;
  GUniqueOutPtr<GError> error;
  const auto [ok, untouched] = completion.finish(proxy.get(), result.get(), error.out());
  // The cases mirror the order of the checks in a completion: first the proxy, then the tag, both
  // as preconditions with a critical, and after those the method, as an ordinary error.
  switch (kind) {
    case ResultKind::kProxyCall:
      EXPECT_TRUE(ok) << error_message(error);
      EXPECT_FALSE(untouched);
      EXPECT_THAT(complaints(logs), IsEmpty());
      break;
    case ResultKind::kAnotherMethod:
      EXPECT_FALSE(ok);
      EXPECT_TRUE(untouched);
      EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
          << error_message(error);
      EXPECT_THAT(complaints(logs), IsEmpty());
      break;
    case ResultKind::kAnotherProxy:
      EXPECT_FALSE(ok);
      EXPECT_TRUE(untouched);
      EXPECT_FALSE(error);
      EXPECT_THAT(complaints(logs), ElementsAre(std::string("CRITICAL: ") + completion.function +
                                                ": assertion 'g_task_is_valid (res, proxy)' failed"));
      break;
    // The four tasks made by the caller. The one that returned an error is no exception: its
    // failure is not passed on, and error stays unset as it does for the other three.
    default:
      EXPECT_FALSE(ok);
      EXPECT_TRUE(untouched);
      EXPECT_FALSE(error);
      EXPECT_THAT(complaints(logs),
                  ElementsAre(std::string("CRITICAL: ") + completion.function +
                              ": assertion 'g_async_result_is_tagged (res, policy_kit_kelvane_call_*) || "
                              "g_async_result_is_tagged (res, g_dbus_proxy_call)' failed"));
      break;
  }
}

// Two proxy kinds, seven result kinds and four completions make 56 instances.
INSTANTIATE_TEST_SUITE_P(Calls, ResultKinds,
                         testing::Combine(testing::Values(ProxyKind::kPlain, ProxyKind::kTyped),
                                          testing::Values(ResultKind::kTaskPointer, ResultKind::kTaskBoolean,
                                                          ResultKind::kTaskInteger, ResultKind::kTaskError,
                                                          ResultKind::kAnotherProxy,
                                                          ResultKind::kAnotherMethod, ResultKind::kProxyCall),
                                          testing::ValuesIn(kCompletions)),
                         [](const auto &info) {
                           // The name puts the completion before the result kind, the reverse of
                           // their order in the tuple, so the indices run 0, 2, 1.
                           return std::string(proxy_kind_name(std::get<0>(info.param))) + "_" +
                                  std::get<2>(info.param).label + "_" +
                                  result_kind_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace kelvane::test
