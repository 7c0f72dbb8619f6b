// The four one-shot calls against a real service on the private bus: their
// results, their log lines, what they leave behind and what they never send.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client_checks.h"
#include "fake_service.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "parameter_client.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

// The tests share the service behind this accessor, so its store, reply mode and call count carry
// over from one test to the next. Each test therefore sets the ones it relies on before it calls
// the library.
FakeService &service() { return program_instance<FakeService>(); }

// How the service answers every call in a case.
enum class ReplyMode {
  kNormal,     // serve the parameter store
  kError,      // the Denied error
  kWrongType,  // a body of the wrong type
  kAbsent,     // the service's name has no owner
};

// Settles who owns the bus name first and the answers second. Tests also call this while the name
// is already owned, so own_name() has to accept that. kAbsent installs the normal answers: no call
// sent to the name reaches the service then, so they only matter once the name is back.
void use(ReplyMode mode) {
  if (mode == ReplyMode::kAbsent) {
    service().release_name();
  } else {
    service().own_name();
  }
  switch (mode) {
    case ReplyMode::kNormal:
    case ReplyMode::kAbsent:
      service().answer_all(Answer::serve());
      break;
    case ReplyMode::kError:
      service().answer_all(Answer::fail(FakeService::kDeniedError, FakeService::kDeniedMessage));
      break;
    case ReplyMode::kWrongType:
      service().answer_all(Answer::wrong_type());
      break;
  }
}

using Names = std::vector<const gchar *>;  // NULL-terminated by the caller

// Results in printable form.
std::string show(gchar *value) {
  // Takes over the string the library returned and frees it on return, after the result has been
  // copied out. A NULL becomes the text "NULL", so no test may store that word as a value and
  // expect to tell the two apart.
  GUniquePtr<char> owned(value);
  return value != nullptr ? std::string(value) : "NULL";
}

// The overload is picked by the return type of the library function, so each call below prints its
// result without naming a converter. It takes over the caller's reference.
std::string show(GVariant *values) {
  if (values == nullptr) return "NULL";
  GRef<GVariant> owned = adopt_ref(values);
  // An unexpected type is turned into text rather than reported here, so the comparison in the
  // test fails and shows which type came back.
  if (!g_variant_is_of_type(values, G_VARIANT_TYPE("a{ss}")))
    return std::string("a dictionary of type ") + g_variant_get_type_string(values);
  // TRUE asks for type annotations, which GLib needs to describe an empty container: an empty
  // dictionary prints as "@a{ss} {}", while one with entries prints plainly as "{'a': '1'}".
  GUniquePtr<char> text(g_variant_print(values, TRUE));
  return text.get();
}

std::string show(gint value) { return std::to_string(value); }

// A library call that is prepared now and made later. The cases are built before the first test
// runs, so the call itself has to wait in a closure until the test has set up the service and the
// log capture.
struct Call {
  std::string label;
  std::function<std::string()> run;
};

// The closure keeps the pointer and not a copy of the text, so the text must live until run() is
// done; string literals do. A std::string could not carry the NULL name that the refusal cases
// pass.
Call get_param(const gchar *name) {
  return {"get_param", [=] { return show(policykit_kelvane_get_param(name)); }};
}

// The vector is copied into the closure, so the array outlives the case that built it. It must end
// in nullptr: {nullptr} is an empty list, whereas a vector without the terminator would be read
// past its end.
Call get_params(Names names) {
  return {"get_params", [=] { return show(policykit_kelvane_get_params(names.data())); }};
}

// A NULL array is a different input from an empty list and no Names value stands for it reliably,
// hence a maker of its own.
Call get_params_null() {
  return {"get_params", [] { return show(policykit_kelvane_get_params(nullptr)); }};
}

// Either pointer may be NULL or hold invalid UTF-8, and both are passed on untouched. A value
// built at run time, as in the size tests, must outlive the call.
Call set_param(const gchar *name, const gchar *value) {
  return {"set_param", [=] { return show(policykit_kelvane_set_param(name, value)); }};
}

Call sync_parameters() {
  return {"sync_parameters", [] { return show(policykit_kelvane_sync_parameters()); }};
}

// Runs @call as a caller with its own thread-default main context would,
// and checks, without iterating anything, what the library itself would
// leave behind: a live proxy, a handler on the shared connection's "closed"
// signal, work queued in the caller's context. (The connection's reference
// count cannot tell: GIO's worker thread takes one of its own while it
// hands over a message, for as long as a loaded machine lets it.)
std::string run_checked(const Call &call) {
  // Held throughout, so the connection examined after the call is the same shared one that was
  // examined before it.
  GRef<GDBusConnection> connection = system_connection();
  // These are EXPECT checks because the ASSERT forms need a function returning void. The call
  // therefore runs, and its result is returned, even when a check has failed.
  EXPECT_EQ(live_proxies(), 0u) << "a proxy was alive before " << call.label;
  EXPECT_FALSE(has_closed_handler(connection.get()))
      << "a \"closed\" handler was connected before " << call.label;
  // The context is new and empty, so whatever is pending in it afterwards was put there by the
  // call.
  GRef<GMainContext> caller_context = adopt_ref(g_main_context_new());
  g_main_context_push_thread_default(caller_context.get());
  std::string result = call.run();
  // Push and pop have to pair up on the same thread. The pop comes before the checks, so nothing
  // they do can attach work to the caller's context.
  g_main_context_pop_thread_default(caller_context.get());
  EXPECT_EQ(live_proxies(), 0u) << call.label << " left a proxy alive";
  EXPECT_FALSE(has_closed_handler(connection.get()))
      << call.label << " left a handler on the connection's \"closed\" signal";
  EXPECT_FALSE(g_main_context_pending(caller_context.get()))
      << call.label << " left work in the caller's context";
  return result;
}

// The checks above must be able to fail.
TEST(ResourceChecks, SeeALiveProxyAndAClosedHandler) {
  ASSERT_EQ(live_proxies(), 0u);
  GRef<GDBusConnection> connection = system_connection();
  ASSERT_FALSE(has_closed_handler(connection.get()));
  GUniqueOutPtr<GError> error;
  // Neither properties nor signals are needed: the proxy only has to exist to be counted.
  GRef<GDBusProxy> proxy =
      adopt_ref(g_dbus_proxy_new_sync(connection.get(),
                                      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                                   G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
                                      nullptr, kBusName, kObjectPath, kInterfaceName, nullptr, error.out()));
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(live_proxies(), 1u);
  // Drops the last reference. The count must fall at once, with no main loop turning, because
  // run_checked() reads it that way too.
  proxy.reset();
  EXPECT_EQ(live_proxies(), 0u);
  // The plus sign turns the lambda into a plain function pointer, which is what G_CALLBACK can
  // cast. The handler ignores the signal's arguments.
  const gulong handler = g_signal_connect(connection.get(), "closed", G_CALLBACK(+[] {}), nullptr);
  EXPECT_TRUE(has_closed_handler(connection.get()));
  g_signal_handler_disconnect(connection.get(), handler);
  EXPECT_FALSE(has_closed_handler(connection.get()));
}

// ---------------------------------------------------------------------------
// Success paths

struct SuccessCase {
  // Becomes the suffix of the test's name, so it has to be unique within its instantiation and
  // made of plain letters and digits.
  std::string name;
  Store before;
  Call call;
  std::string result;
  // The complete store expected afterwards. For calls that only read it equals the store before,
  // which proves that they changed nothing.
  Store after;
};

// Without this, GoogleTest would describe a parameter by dumping its raw bytes. It is found
// through the namespace of its argument, so it has to stay beside the struct.
void PrintTo(const SuccessCase &c, std::ostream *os) { *os << c.name; }

class Success : public testing::TestWithParam<SuccessCase> {};

TEST_P(Success, ReturnsTheServiceResultAndLogsNothing) {
  const SuccessCase &c = GetParam();
  use(ReplyMode::kNormal);
  service().set_store(c.before);
  // Created after the setup, so it holds only lines written from here on and the empty list
  // expected below speaks for the call alone.
  LogCapture capture;
  EXPECT_EQ(run_checked(c.call), c.result);
  EXPECT_EQ(reported_messages(capture), std::vector<std::string>{});
  EXPECT_EQ(service().store(), c.after);
}

// Three entries, of which the GetParams case asks for two, so a reply that ignored the requested
// names would show.
const Store kColors{{"color", "blue"}, {"size", "3"}, {"shape", "round"}};

// Results of set_param count bytes, not characters: "green" gives 5, and "fast ✓" gives 8, five
// ASCII bytes plus three for the check mark. GetParams asks for size before color and expects
// color first, so the order is the service's and not the request's. An unknown name is left out of
// the dictionary and is no error.
INSTANTIATE_TEST_SUITE_P(
    OneShotCalls, Success,
    testing::Values(
        SuccessCase{"GetParam", kColors, get_param("color"), "blue", kColors},
        SuccessCase{
            "GetParamUtf8", {{"größe", "groß ✓"}}, get_param("größe"), "groß ✓", {{"größe", "groß ✓"}}},
        SuccessCase{"GetParamEmptyValue", {{"empty", ""}}, get_param("empty"), "", {{"empty", ""}}},
        SuccessCase{"GetParams", kColors, get_params({"size", "color", nullptr}),
                    "{'color': 'blue', 'size': '3'}", kColors},
        SuccessCase{"GetParamsUnknownName", kColors, get_params({"weight", nullptr}), "@a{ss} {}", kColors},
        // An empty list: the service answers with its whole store.
        SuccessCase{"GetParamsEmptyVectorEmptyStore", {}, get_params({nullptr}), "@a{ss} {}", {}},
        SuccessCase{"GetParamsEmptyVector",
                    {{"a", "1"}, {"b", "2"}},
                    get_params({nullptr}),
                    "{'a': '1', 'b': '2'}",
                    Store{{"a", "1"}, {"b", "2"}}},
        SuccessCase{"SetParam", kColors, set_param("color", "green"), "5",
                    Store{{"color", "green"}, {"size", "3"}, {"shape", "round"}}},
        SuccessCase{"SetParamNew", {}, set_param("mode", "fast ✓"), "8", Store{{"mode", "fast ✓"}}},
        SuccessCase{"SyncParameters", kColors, sync_parameters(), "17", kColors}),
    [](const auto &info) { return info.param.name; });

// With one entry in the store, asking for "a" and asking for everything give the same dictionary,
// so only the recorded names can tell them apart. The first call leaves {"a"} there, which makes
// the empty list seen afterwards the work of the second call.
TEST(GetParamsEmptyVector, SendsAnEmptyList) {
  use(ReplyMode::kNormal);
  service().set_store({{"a", "1"}});
  EXPECT_EQ(run_checked(get_params({"a", nullptr})), "{'a': '1'}");
  EXPECT_EQ(service().last_names(), std::vector<std::string>{"a"});
  EXPECT_EQ(run_checked(get_params({nullptr})), "{'a': '1'}");
  EXPECT_EQ(service().last_names(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Failures: exactly one critical line, a NULL or 0 result, and the value of
// set_param in no line.

constexpr const char *kSecret = "hunter2-secret";
// GIO puts "GDBus.Error:", the error's name and a colon in front of the message of a remote error.
// The rest has to agree with the Denied name and message the service sends.
constexpr const char *kErrorText = "GDBus.Error:com.zolt.PolicyKitKelvane.Error.Denied: Access denied";

// Describes one failing call. The expected line is compared byte for byte, including the space
// that follows "parameters" where the other three calls have a colon.
struct FailureCase {
  std::string name;
  ReplyMode mode;
  Call call;
  std::string result;
  std::string line;
  bool sent;  // whether the call reaches the service
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failure : public testing::TestWithParam<FailureCase> {
 protected:
  // Runs even when an ASSERT has left the test early, so the bus name is owned and calls are
  // served again for the tests that follow.
  void TearDown() override { use(ReplyMode::kNormal); }
};

TEST_P(Failure, LogsOneLineAndReturnsNothing) {
  const FailureCase &c = GetParam();
  service().set_store({{"color", "blue"}});
  use(c.mode);
  // Reset last, right before the call, so that the count below covers this call and the later one
  // and nothing from the setup.
  service().reset_calls();
  LogCapture capture;
  EXPECT_EQ(run_checked(c.call), c.result);
  const auto lines = reported_lines(capture);
  // Has to stop the test, since the checks below read lines[0].
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(reported_messages(capture));
  EXPECT_EQ(lines[0].domain, "");
  EXPECT_EQ(lines[0].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_EQ(lines[0].message, c.line);
  // The comparison above would pass if the expected line itself spelled out the value; this check
  // would not.
  EXPECT_EQ(lines[0].message.find(kSecret), std::string::npos);

  // A later call is ordered after anything this one sent on the shared
  // connection, so the count then tells whether this one went out.
  use(ReplyMode::kNormal);
  capture.clear();
  EXPECT_EQ(run_checked(sync_parameters()), "17");
  // The sync call always counts as one, so a call that reached the service makes two and one that
  // was refused or found no owner leaves one.
  EXPECT_EQ(service().calls(), c.sent ? 2 : 1);
  // Holds for every case: a set_param that failed must not have stored anything either.
  EXPECT_EQ(service().store(), (Store{{"color", "blue"}}));
  EXPECT_EQ(reported_messages(capture), std::vector<std::string>{});
}

// The set_param case passes the secret as its value, so its line may show the name and the error
// and nothing else.
INSTANTIATE_TEST_SUITE_P(
    ErrorReply, Failure,
    testing::Values(FailureCase{"GetParam", ReplyMode::kError, get_param("color"), "NULL",
                                std::string("Failed to get kelvane parameter color:") + kErrorText, true},
                    FailureCase{"GetParams", ReplyMode::kError, get_params({"color", nullptr}), "NULL",
                                std::string("Failed to get kelvane parameters ") + kErrorText, true},
                    FailureCase{"SetParam", ReplyMode::kError, set_param("color", kSecret), "0",
                                std::string("Failed to set kelvane parameter color:") + kErrorText, true},
                    FailureCase{"SyncParameters", ReplyMode::kError, sync_parameters(), "0",
                                std::string("Failed to synch kelvane parameters:") + kErrorText, true}),
    [](const auto &info) { return info.param.name; });

// The text after the prefix is GIO's own, curly quotes included, and GIO translates it, so these
// cases depend on an untranslated locale. The first type is what the service's wrong answer
// carries, the second what the method declares. The service has answered, hence sent is true.
INSTANTIATE_TEST_SUITE_P(
    WrongReplyType, Failure,
    testing::Values(
        FailureCase{"GetParam", ReplyMode::kWrongType, get_param("color"), "NULL",
                    "Failed to get kelvane parameter color:Method “GetParameter” returned type “(i)”, but "
                    "expected “(s)”",
                    true},
        FailureCase{"GetParams", ReplyMode::kWrongType, get_params({"color", nullptr}), "NULL",
                    "Failed to get kelvane parameters Method “GetParameters” returned type “(as)”, but "
                    "expected “(a{ss})”",
                    true},
        FailureCase{"SetParam", ReplyMode::kWrongType, set_param("color", kSecret), "0",
                    "Failed to set kelvane parameter color:Method “SetParameter” returned type “(s)”, but "
                    "expected “(i)”",
                    true},
        FailureCase{"SyncParameters", ReplyMode::kWrongType, sync_parameters(), "0",
                    "Failed to synch kelvane parameters:Method “SynchParameters” returned type “(b)”, but "
                    "expected “(i)”",
                    true}),
    [](const auto &info) { return info.param.name; });

// The proxy is still built (GIO asks the bus to start the service and goes
// on without it); the call itself fails.
constexpr const char *kNoServiceText =
    "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name com.zolt.PolicyKitKelvane was not "
    "provided by any .service files";

// The bus daemon answers these calls itself because the name has no owner. The service never sees
// them, so sent is false although a message did leave the process.
INSTANTIATE_TEST_SUITE_P(
    NoService, Failure,
    testing::Values(FailureCase{"GetParam", ReplyMode::kAbsent, get_param("color"), "NULL",
                                std::string("Failed to get kelvane parameter color:") + kNoServiceText,
                                false},
                    FailureCase{"GetParams", ReplyMode::kAbsent, get_params({"color", nullptr}), "NULL",
                                std::string("Failed to get kelvane parameters ") + kNoServiceText, false},
                    FailureCase{"SetParam", ReplyMode::kAbsent, set_param("color", kSecret), "0",
                                std::string("Failed to set kelvane parameter color:") + kNoServiceText,
                                false},
                    FailureCase{"SyncParameters", ReplyMode::kAbsent, sync_parameters(), "0",
                                std::string("Failed to synch kelvane parameters:") + kNoServiceText, false}),
    [](const auto &info) { return info.param.name; });

// The service is in normal mode and would answer, so a failure here can only come from the
// client's own checks. In "\xc3(" the first byte announces a two-byte character and the
// parenthesis cannot continue it; it sits at index 1, and the line says "Element 1" because
// elements count from zero. A bad name appears in the line as given, a bad value does not.
INSTANTIATE_TEST_SUITE_P(
    RefusedArgument, Failure,
    testing::Values(
        FailureCase{"GetParamNullName", ReplyMode::kNormal, get_param(nullptr), "NULL",
                    "Failed to get kelvane parameter (null):The argument “name” is NULL", false},
        FailureCase{"GetParamInvalidName", ReplyMode::kNormal, get_param("col\xffor"), "NULL",
                    "Failed to get kelvane parameter col\xffor:The argument “name” is not valid UTF-8",
                    false},
        FailureCase{"GetParamsNullVector", ReplyMode::kNormal, get_params_null(), "NULL",
                    "Failed to get kelvane parameters The argument “parameters” is NULL", false},
        FailureCase{
            "GetParamsInvalidElement", ReplyMode::kNormal, get_params({"color", "\xc3(", nullptr}), "NULL",
            "Failed to get kelvane parameters Element 1 of the argument “parameters” is not valid UTF-8",
            false},
        FailureCase{"SetParamNullName", ReplyMode::kNormal, set_param(nullptr, kSecret), "0",
                    "Failed to set kelvane parameter (null):The argument “name” is NULL", false},
        FailureCase{"SetParamInvalidName", ReplyMode::kNormal, set_param("\xfe", kSecret), "0",
                    "Failed to set kelvane parameter \xfe:The argument “name” is not valid UTF-8", false},
        FailureCase{"SetParamNullValue", ReplyMode::kNormal, set_param("color", nullptr), "0",
                    "Failed to set kelvane parameter color:The argument “value” is NULL", false},
        FailureCase{"SetParamInvalidValue", ReplyMode::kNormal, set_param("color", "hunter2-secret\xff"), "0",
                    "Failed to set kelvane parameter color:The argument “value” is not valid UTF-8", false}),
    [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// No system bus at all: the process must never have looked the bus up, so
// the calls run in a fresh copy of this program whose bus address names a
// socket that does not exist. The child prints what it saw; the parent
// checks it.

constexpr const char *kChildBusVariable = "KELVANE_TEST_CHILD_BUS_ADDRESS";
// Sets the child's findings apart from what GoogleTest itself prints on the same stdout.
constexpr const char *kChildMark = "@@ ";

// One call of each kind that would succeed on a working bus. The parent's list of expected lines
// follows this order, so the two change together.
std::vector<Call> valid_calls() {
  return {get_param("color"), get_params({"color", nullptr}), set_param("color", kSecret), sync_parameters()};
}

// Compares the whole flag word, so a level combined with any further flag falls through to
// "debug".
std::string level_name(GLogLevelFlags level) {
  switch (level) {
    case G_LOG_LEVEL_ERROR:
      return "error";
    case G_LOG_LEVEL_CRITICAL:
      return "critical";
    case G_LOG_LEVEL_WARNING:
      return "warning";
    case G_LOG_LEVEL_MESSAGE:
      return "message";
    case G_LOG_LEVEL_INFO:
      return "info";
    default:
      return "debug";
  }
}

TEST(NoSystemBusChild, RunsTheCalls) {
  const gchar *address = g_getenv(kChildBusVariable);
  // In an ordinary run of the whole program the variable is unset and the test steps aside; only
  // the copy started by the parent goes further.
  if (address == nullptr) GTEST_SKIP() << "the child half of NoSystemBus.EachCallLogsBothLines";
  // Has to come before the first call, which is when GIO looks the bus up.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);
  for (const Call &call : valid_calls()) {
    // A fresh capture for each call keeps its lines together below its own result.
    LogCapture capture;
    // Runs the call directly: run_checked() would first ask for the system bus connection, and
    // there is none here.
    const std::string result = call.run();
    std::printf("%s%s = %s\n", kChildMark, call.label.c_str(), result.c_str());
    for (const auto &line : reported_lines(capture))
      std::printf("%s%s [%s] %s\n", kChildMark, level_name(line.level).c_str(), line.domain.c_str(),
                  line.message.c_str());
  }
  std::printf("%sproxies %u\n", kChildMark, live_proxies());
  std::fflush(stdout);
}

TEST(NoSystemBus, EachCallLogsBothLines) {
  GUniquePtr<char> self(g_file_read_link("/proc/self/exe", nullptr));
  ASSERT_NE(self, nullptr);
  // g_environ_setenv() takes over the list and may move it, so only the returned pointer may be
  // used and freed. The variable goes into this copy alone; the parent's environment stays as it
  // was.
  gchar **environment = g_environ_setenv(g_get_environ(), kChildBusVariable,
                                         "unix:path=/nonexistent/kelvane-test/system_bus_socket", TRUE);
  // The filter limits the copy to the child's test, so it cannot start a further copy of itself.
  const gchar *argv[] = {self.get(), "--gtest_filter=NoSystemBusChild.*", nullptr};
  gchar *out = nullptr;
  gchar *err = nullptr;
  gint status = 0;
  GUniqueOutPtr<GError> error;
  // Blocks until the child has exited and collects both of its streams.
  const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar **>(argv), environment, G_SPAWN_DEFAULT,
                                        nullptr, nullptr, &out, &err, &status, error.out());
  g_strfreev(environment);
  // Takes ownership before the first ASSERT, so an early return frees both buffers.
  GUniquePtr<char> out_owned(out), err_owned(err);
  ASSERT_TRUE(spawned) << error->message;
  // A failed test makes the child exit with a nonzero status, which is reported here along with
  // its output.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out << err;

  std::vector<std::string> seen;
  gchar **lines = g_strsplit(out, "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++)
    if (g_str_has_prefix(*line, kChildMark)) seen.emplace_back(*line + std::strlen(kChildMark));
  g_strfreev(lines);

  // Three lines for each of the four calls, the result first because the child prints it before
  // the captured log lines, and then the proxy count: 13 in all.
  std::vector<std::string> expected;
  for (const auto &[label, result] : std::vector<std::pair<std::string, std::string>>{
           {"get_param", "NULL"}, {"get_params", "NULL"}, {"set_param", "0"}, {"sync_parameters", "0"}}) {
    expected.push_back(label + " = " + result);
    expected.push_back("critical [] Failed to get policykit_kelvane proxy");
    expected.push_back("critical [] Failed to create a policykit_kelvane proxy");
  }
  expected.push_back("proxies 0");
  EXPECT_EQ(seen, expected) << err;
}

// ---------------------------------------------------------------------------
// Many threads at once

TEST(Concurrency, EightThreadsGetCorrectResults) {
  use(ReplyMode::kNormal);
  service().set_store({});
  // The proxy and handler checks are process-wide and would see the other threads' calls, so they
  // are made before the threads start and after they are joined, and the threads call the library
  // without run_checked().
  ASSERT_EQ(live_proxies(), 0u);
  GRef<GDBusConnection> connection = system_connection();
  ASSERT_FALSE(has_closed_handler(connection.get()));
  LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::atomic<int> correct{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value because the loop goes on changing it. The counter may
    // be captured by reference, since every thread is joined before it goes out of scope.
    threads.emplace_back([t, &correct] {
      const std::string name = "thread" + std::to_string(t);
      for (int r = 0; r < kRounds; r++) {
        // Each thread writes only its own name, so it knows what it must read back however the
        // calls interleave. Thread 3 in round 7 stores "value 3.7" and expects set_param to return
        // 9.
        const std::string value = "value " + std::to_string(t) + "." + std::to_string(r);
        int ok = 0;
        ok += policykit_kelvane_set_param(name.c_str(), value.c_str()) == static_cast<gint>(value.size());
        ok += show(policykit_kelvane_get_param(name.c_str())) == value;
        const gchar *names[] = {name.c_str(), nullptr};
        ok += show(policykit_kelvane_get_params(names)) == "{'" + name + "': '" + value + "'}";
        ok += policykit_kelvane_sync_parameters() == FakeService::kSynchResult;
        // A round counts only when all four calls were right, so a full score is 8 * 15 = 120.
        if (ok == 4) correct++;
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(correct, kThreads * kRounds);
  EXPECT_EQ(reported_messages(capture), std::vector<std::string>{});
  // Later rounds overwrite the same name, which leaves one entry for each thread.
  EXPECT_EQ(service().store().size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(live_proxies(), 0u);
  EXPECT_FALSE(has_closed_handler(connection.get()));
}

// ---------------------------------------------------------------------------
// Message size: a call the bus would answer by dropping the shared
// connection (and, through exit-on-close, killing this process) is refused
// before it is sent.

constexpr gsize kBusLimit = kMaxMessageSize;

// The parameter is the length of the value in bytes, without the rest of the message.
class OversizedValue : public testing::TestWithParam<gsize> {};

TEST_P(OversizedValue, IsRefusedAndTheConnectionSurvives) {
  use(ReplyMode::kNormal);
  service().set_store({{"color", "blue"}});
  service().reset_calls();
  GRef<GDBusConnection> connection = system_connection();
  const std::string value(GetParam(), 'x');
  LogCapture capture;
  EXPECT_EQ(run_checked(set_param("big", value.c_str())), "0");
  const auto lines = reported_messages(capture);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  // The match refers into lines[0], so that string has to stay alive and unchanged while the match
  // is read.
  ASSERT_TRUE(
      std::regex_match(lines[0], match,
                       std::regex("Failed to set kelvane parameter big:The call of “SetParameter” would "
                                  "need a message of ([0-9]+) bytes, more than the bus limit of "
                                  "33554432 bytes")))
      << lines[0];
  // The size reported is that of the whole message, so it must exceed the value's length.
  EXPECT_GT(std::stoull(match[1].str()), GetParam());
  EXPECT_EQ(reported_lines(capture)[0].level, G_LOG_LEVEL_CRITICAL);

  // Let the default main context run a round trip on the shared
  // connection: a dropped connection would be closed by then.
  bool answered = false;
  // Addressed to the bus daemon and not to the service, so it does not disturb the call count
  // checked below.
  g_dbus_connection_call(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject *source, GAsyncResult *res, gpointer flag) {
        GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        *static_cast<bool *>(flag) = reply != nullptr;
        if (reply != nullptr) g_variant_unref(reply);
      },
      &answered);
  // The flag stays false on an error reply as well, so passing this takes a real answer over the
  // connection.
  EXPECT_TRUE(run_until([&] { return answered; }));
  EXPECT_FALSE(g_dbus_connection_is_closed(connection.get()));
  capture.clear();
  EXPECT_EQ(run_checked(set_param("small", "ok")), "2");
  // Only the small call has arrived since the reset; the big one never did.
  EXPECT_EQ(service().calls(), 1);
  EXPECT_EQ(service().store(), (Store{{"color", "blue"}, {"small", "ok"}}));
  EXPECT_EQ(reported_messages(capture), std::vector<std::string>{});
}

// The first value is over the limit by itself. The second would fit, but the header and the name
// push the message over: with the limit of 33554432 bytes the value has 33554332, and 100 bytes do
// not hold the rest.
INSTANTIATE_TEST_SUITE_P(OneShotCalls, OversizedValue, testing::Values(kBusLimit + 1, kBusLimit - 100),
                         [](const auto &info) { return "Bytes" + std::to_string(info.param); });

TEST(LargeValue, UnderTheLimitRoundTrips) {
  use(ReplyMode::kNormal);
  service().set_store({});
  // 30 * 2^20 is 31457280 bytes, which leaves 2 MiB below the limit for the rest of the message.
  const std::string value(30u << 20, 'v');
  LogCapture capture;
  EXPECT_EQ(run_checked(set_param("large", value.c_str())), std::to_string(value.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 30 MiB.
  EXPECT_TRUE(run_checked(get_param("large")) == value);
  EXPECT_EQ(reported_messages(capture), std::vector<std::string>{});
  // Does not leave the large value in the store that later tests share.
  service().set_store({});
}

}  // namespace
}  // namespace kelvane::test
