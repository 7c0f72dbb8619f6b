// Faults seen from the library: calls that the service never answers, a bus
// daemon that goes away, and the shared system bus connection, which the
// library must never close or give up whatever fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "glib_ptr.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "parameter_client.h"
#include "policykit_kelvane_generated_dbus.h"
#include "private_bus.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

FakeService &service() { return program_instance<FakeService>(); }

GRef<GDBusConnection> system_connection() {
  return adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
}

GRef<PolicyKitKelvane> typed_proxy() {
  service();
  GUniqueOutPtr<GError> error;
  auto proxy = adopt_ref(
      policy_kit_kelvane_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                                                kBusName, kObjectPath, nullptr, error.out()));
  EXPECT_NE(proxy, nullptr) << error->message;
  return proxy;
}

// One call of each method on @proxy, blocking or asynchronous; returns its
// error (NULL on success).
using Call = std::function<GUniquePtr<GError>(PolicyKitKelvane *)>;

struct NamedCall {
  std::string name;
  Call call;
};

GUniquePtr<GError> finish_async(const std::function<void(GAsyncReadyCallback, gpointer)> &start,
                                const std::function<gboolean(GAsyncResult *, GError **)> &finish) {
  struct Slot {
    GRef<GAsyncResult> result;
  } slot;
  start([](GObject *, GAsyncResult *res, gpointer data) { static_cast<Slot *>(data)->result = GRef(res); },
        &slot);
  EXPECT_TRUE(run_until([&] { return slot.result != nullptr; }, 30000));
  GUniqueOutPtr<GError> error;
  if (slot.result != nullptr && finish(slot.result.get(), error.out())) return nullptr;
  return GUniquePtr<GError>(error.release());
}

std::vector<NamedCall> method_calls() {
  const auto names = [] {
    static const gchar *names[] = {"n", nullptr};
    return names;
  };
  return {
      {"GetParameterSync",
       [](PolicyKitKelvane *p) {
         GUniqueOutPtr<GError> error;
         gchar *out = nullptr;
         if (policy_kit_kelvane_call_get_parameter_sync(p, "n", &out, nullptr, error.out())) g_free(out);
         return GUniquePtr<GError>(error.release());
       }},
      {"GetParametersSync",
       [=](PolicyKitKelvane *p) {
         GUniqueOutPtr<GError> error;
         GVariant *out = nullptr;
         if (policy_kit_kelvane_call_get_parameters_sync(p, names(), &out, nullptr, error.out()))
           g_variant_unref(out);
         return GUniquePtr<GError>(error.release());
       }},
      {"SetParameterSync",
       [](PolicyKitKelvane *p) {
         GUniqueOutPtr<GError> error;
         gint out = 0;
         policy_kit_kelvane_call_set_parameter_sync(p, "n", "v", &out, nullptr, error.out());
         return GUniquePtr<GError>(error.release());
       }},
      {"SynchParametersSync",
       [](PolicyKitKelvane *p) {
         GUniqueOutPtr<GError> error;
         gint out = 0;
         policy_kit_kelvane_call_synch_parameters_sync(p, &out, nullptr, error.out());
         return GUniquePtr<GError>(error.release());
       }},
      {"GetParameterAsync",
       [](PolicyKitKelvane *p) {
         return finish_async(
             [=](GAsyncReadyCallback cb, gpointer data) {
               policy_kit_kelvane_call_get_parameter(p, "n", nullptr, cb, data);
             },
             [=](GAsyncResult *res, GError **error) {
               gchar *out = nullptr;
               const gboolean ok = policy_kit_kelvane_call_get_parameter_finish(p, &out, res, error);
               g_free(out);
               return ok;
             });
       }},
      {"GetParametersAsync",
       [=](PolicyKitKelvane *p) {
         return finish_async(
             [=](GAsyncReadyCallback cb, gpointer data) {
               policy_kit_kelvane_call_get_parameters(p, names(), nullptr, cb, data);
             },
             [=](GAsyncResult *res, GError **error) {
               GVariant *out = nullptr;
               const gboolean ok = policy_kit_kelvane_call_get_parameters_finish(p, &out, res, error);
               if (ok) g_variant_unref(out);
               return ok;
             });
       }},
      {"SetParameterAsync",
       [](PolicyKitKelvane *p) {
         return finish_async(
             [=](GAsyncReadyCallback cb, gpointer data) {
               policy_kit_kelvane_call_set_parameter(p, "n", "v", nullptr, cb, data);
             },
             [=](GAsyncResult *res, GError **error) {
               gint out = 0;
               return policy_kit_kelvane_call_set_parameter_finish(p, &out, res, error);
             });
       }},
      {"SynchParametersAsync",
       [](PolicyKitKelvane *p) {
         return finish_async(
             [=](GAsyncReadyCallback cb, gpointer data) {
               policy_kit_kelvane_call_synch_parameters(p, nullptr, cb, data);
             },
             [=](GAsyncResult *res, GError **error) {
               gint out = 0;
               return policy_kit_kelvane_call_synch_parameters_finish(p, &out, res, error);
             });
       }},
  };
}

void PrintTo(const NamedCall &c, std::ostream *os) { *os << c.name; }

// ---------------------------------------------------------------------------
// A handler that takes the call and never completes it: the call fails with
// G_IO_ERROR_TIMED_OUT once the proxy's default timeout has passed, long
// before GIO's own default of 25 s.

constexpr int kShortTimeoutMs = 300;

class NeverAnswered : public testing::TestWithParam<NamedCall> {};

TEST_P(NeverAnswered, TimesOutAfterTheProxysDefaultTimeout) {
  auto proxy = typed_proxy();
  ASSERT_NE(proxy, nullptr);
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy.get()), kShortTimeoutMs);
  service().answer_all(Answer::hold());
  const gint64 start = g_get_monotonic_time();
  GUniquePtr<GError> error = GetParam().call(proxy.get());
  const gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
  const int held = service().held();
  service().resume();
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
  EXPECT_EQ(held, 1) << "the call reached the handler and was never answered";
  EXPECT_GE(elapsed_ms, kShortTimeoutMs);
  EXPECT_LT(elapsed_ms, 5000) << "the proxy's default timeout was not used";
  EXPECT_FALSE(g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy.get()))));
}

INSTANTIATE_TEST_SUITE_P(TypedProxy, NeverAnswered, testing::ValuesIn(method_calls()),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The shared connection survives every kind of failed call: the library
// never closes it, never turns exit-on-close off and never drops it from
// GIO (the bus lookup keeps returning the same connection).

struct FailedCall {
  std::string name;
  std::function<void()> run;
};

void PrintTo(const FailedCall &c, std::ostream *os) { *os << c.name; }

std::vector<FailedCall> failed_calls() {
  static const std::string oversized(kMaxMessageSize + 1, 'o');
  return {
      {"OneShotRefusedArgument", [] { EXPECT_EQ(policykit_kelvane_get_param(nullptr), nullptr); }},
      {"OneShotOversized", [] { EXPECT_EQ(policykit_kelvane_set_param("n", oversized.c_str()), 0); }},
      {"OneShotErrorReply",
       [] {
         service().answer(Method::kGetParameter, Answer::unsendable());
         EXPECT_EQ(policykit_kelvane_get_param("n"), nullptr);
         service().reset();
       }},
      {"OneShotNoService",
       [] {
         service().release_name();
         EXPECT_EQ(policykit_kelvane_sync_parameters(), 0);
         service().own_name();
       }},
      {"TypedTimeout",
       [] {
         auto proxy = typed_proxy();
         g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy.get()), 50);
         service().answer_all(Answer::hold());
         EXPECT_NE(method_calls()[0].call(proxy.get()), nullptr);
         service().resume();
       }},
      {"TypedOversizedReply",
       [] {
         service().answer(Method::kGetParameter, Answer::text(oversized));
         auto proxy = typed_proxy();
         EXPECT_NE(method_calls()[0].call(proxy.get()), nullptr);
         service().reset();
       }},
      {"TypedCancelled",
       [] {
         auto proxy = typed_proxy();
         service().answer_all(Answer::hold());
         GRef<GCancellable> cancellable = adopt_ref(g_cancellable_new());
         g_cancellable_cancel(cancellable.get());
         GUniqueOutPtr<GError> error;
         gint out = 0;
         EXPECT_FALSE(policy_kit_kelvane_call_synch_parameters_sync(proxy.get(), &out, cancellable.get(),
                                                                    error.out()));
         service().resume();
       }},
  };
}

class SharedConnection : public testing::TestWithParam<FailedCall> {};

TEST_P(SharedConnection, SurvivesAFailedCall) {
  GRef<GDBusConnection> before = system_connection();
  ASSERT_NE(before, nullptr);
  ASSERT_TRUE(g_dbus_connection_get_exit_on_close(before.get()));
  {
    LogCapture quiet;
    GetParam().run();
  }
  EXPECT_FALSE(g_dbus_connection_is_closed(before.get()));
  EXPECT_TRUE(g_dbus_connection_get_exit_on_close(before.get()));
  GRef<GDBusConnection> after = system_connection();
  EXPECT_EQ(after.get(), before.get()) << "the shared connection was replaced";
  // And it still carries calls.
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      before.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  EXPECT_NE(reply, nullptr);
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfFailure, SharedConnection, testing::ValuesIn(failed_calls()),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The bus daemon goes away. Each case runs in a fresh copy of this program
// (which starts its own bus), so that the shared connection of this one is
// left alone. The child prints what it saw; the parent checks it.

constexpr const char *kChildVariable = "KELVANE_RELIABILITY_CHILD";
constexpr const char *kMark = "@@ ";

bool child_mode(const char *mode) { return g_strcmp0(g_getenv(kChildVariable), mode) == 0; }

void kill_bus() {
  kill(system_bus().pid(), SIGKILL);
  system_bus().stop();
}

std::string result_of(gchar *value) {
  GUniquePtr<char> owned(value);
  return value != nullptr ? std::string("'") + value + "'" : "NULL";
}
std::string result_of(GVariant *values) {
  GRef<GVariant> owned = adopt_ref(values);
  return values != nullptr ? "a dictionary" : "NULL";
}
std::string result_of(gint value) { return std::to_string(value); }

// Runs the four one-shot calls and prints, for each, the result and the
// critical lines.
void print_one_shot_calls(const char *phase) {
  const gchar *names[] = {"n", nullptr};
  const std::vector<std::pair<std::string, std::function<std::string()>>> calls = {
      {"get_param", [] { return result_of(policykit_kelvane_get_param("n")); }},
      {"get_params", [&] { return result_of(policykit_kelvane_get_params(names)); }},
      {"set_param", [] { return result_of(policykit_kelvane_set_param("n", "v")); }},
      {"sync_parameters", [] { return result_of(policykit_kelvane_sync_parameters()); }},
  };
  for (const auto &[label, call] : calls) {
    LogCapture capture;
    const std::string result = call();
    std::printf("%s%s %s = %s\n", kMark, phase, label.c_str(), result.c_str());
    for (const std::string &line : capture.messages(G_LOG_LEVEL_CRITICAL))
      std::printf("%s%s %s critical %s\n", kMark, phase, label.c_str(), line.c_str());
  }
}

TEST(BusGoneChild, NoMainLoop) {
  if (!child_mode("no-main-loop"))
    GTEST_SKIP() << "the child half of BusGone.OneShotCallsReturnNothingAndLog";
  {
    FakeService running(Store{{"n", "value"}});
    print_one_shot_calls("before");
  }
  // The shared connection as GIO keeps it; this program never iterates
  // the context it was made in.
  GRef<GDBusConnection> connection = system_connection();
  kill_bus();
  print_one_shot_calls("after");
  print_one_shot_calls("again");
  std::printf("%sexit-on-close %d\n", kMark, g_dbus_connection_get_exit_on_close(connection.get()));
  std::fflush(stdout);
}

TEST(BusGoneChild, MainLoop) {
  if (!child_mode("main-loop")) GTEST_SKIP() << "the child half of BusGone.AMainLoopIsEndedBySigterm";
  // The program's own lookup, in the context its main loop runs.
  GRef<GDBusConnection> connection = system_connection();
  std::printf("%sexit-on-close %d\n", kMark, g_dbus_connection_get_exit_on_close(connection.get()));
  std::fflush(stdout);
  kill_bus();
  // GIO raises SIGTERM when it emits "closed" here; the bound only
  // catches a hang.
  run_until([] { return false; }, 20000);
  std::printf("%ssurvived\n", kMark);
  std::fflush(stdout);
}

// The bus daemon goes away while one-shot calls wait for a slow service.
// The first call makes the shared connection while its private main context
// is the thread-default, so GIO queues the connection's "closed" emission
// there, and GIO's handler for it raises SIGTERM (exit-on-close).

// Prints what get_param("x") returned in each of @threads threads calling
// at once (the program's main thread for one), then the critical lines,
// sorted.
void print_calls_in_flight(int threads) {
  LogCapture capture;
  std::vector<std::string> results(threads);
  if (threads == 1) {
    results[0] = result_of(policykit_kelvane_get_param("x"));
  } else {
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; i++)
      callers.emplace_back([&results, i] { results[i] = result_of(policykit_kelvane_get_param("x")); });
    for (std::thread &caller : callers) caller.join();
  }
  for (const std::string &result : results) std::printf("%sget_param = %s\n", kMark, result.c_str());
  std::vector<std::string> lines = capture.messages(G_LOG_LEVEL_CRITICAL);
  std::sort(lines.begin(), lines.end());
  for (const std::string &line : lines) std::printf("%scritical %s\n", kMark, line.c_str());
  std::fflush(stdout);
}

// The service holds the calls; the bus is killed once all of them wait.
void kill_bus_when_held(FakeService &running, int calls) {
  running.answer_all(Answer::hold());
  running.when_held(calls, kill_bus);
}

TEST(BusGoneChild, CallsInFlight) {
  const int threads = child_mode("in-flight-1") ? 1 : child_mode("in-flight-16") ? 16 : 0;
  if (threads == 0) GTEST_SKIP() << "the child half of BusGone.OneShotCallsInFlight";
  FakeService running;
  kill_bus_when_held(running, threads);
  print_calls_in_flight(threads);
  std::printf("%swent on\n", kMark);
  std::fflush(stdout);
}

TEST(BusGoneChild, HostsOwnConnection) {
  if (!child_mode("host-connection"))
    GTEST_SKIP() << "the child half of BusGone.AHostsOwnConnectionKeepsExitOnClose";
  FakeService running;
  // Made in the context the program's main loop runs, before any call.
  GRef<GDBusConnection> connection = system_connection();
  kill_bus_when_held(running, 1);
  print_calls_in_flight(1);
  // The call leaves nothing connected to the host's connection.
  std::printf("%sclosed handlers %d\n", kMark,
              g_signal_has_handler_pending(connection.get(),
                                           g_signal_lookup("closed", G_TYPE_DBUS_CONNECTION), 0, FALSE));
  std::fflush(stdout);
  run_until([] { return false; }, 20000);
  std::printf("%ssurvived\n", kMark);
  std::fflush(stdout);
}

struct ChildRun {
  std::vector<std::string> lines;
  gint status = 0;
  std::string errors;
};

ChildRun run_child(const char *mode, const char *filter) {
  ChildRun run;
  GUniquePtr<char> self(g_file_read_link("/proc/self/exe", nullptr));
  EXPECT_NE(self, nullptr);
  gchar **environment = g_environ_setenv(g_get_environ(), kChildVariable, mode, TRUE);
  const std::string filter_option = std::string("--gtest_filter=") + filter;
  const gchar *argv[] = {self.get(), filter_option.c_str(), nullptr};
  gchar *out = nullptr;
  gchar *err = nullptr;
  GUniqueOutPtr<GError> error;
  const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar **>(argv), environment, G_SPAWN_DEFAULT,
                                        nullptr, nullptr, &out, &err, &run.status, error.out());
  g_strfreev(environment);
  GUniquePtr<char> out_owned(out), err_owned(err);
  EXPECT_TRUE(spawned) << (error ? error->message : "");
  if (!spawned) return run;
  run.errors = err;
  gchar **lines = g_strsplit(out, "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++)
    if (g_str_has_prefix(*line, kMark)) run.lines.emplace_back(*line + std::strlen(kMark));
  g_strfreev(lines);
  return run;
}

TEST(BusGone, OneShotCallsReturnNothingAndLog) {
  const ChildRun run = run_child("no-main-loop", "BusGoneChild.NoMainLoop");
  EXPECT_TRUE(g_spawn_check_wait_status(run.status, nullptr)) << run.errors;
  const std::vector<std::pair<std::string, std::string>> results = {
      {"get_param", "NULL"}, {"get_params", "NULL"}, {"set_param", "0"}, {"sync_parameters", "0"}};
  std::vector<std::string> expected;
  // With the service running: results, no lines.
  expected.push_back("before get_param = 'value'");
  expected.push_back("before get_params = a dictionary");
  expected.push_back("before set_param = 1");
  expected.push_back("before sync_parameters = " + std::to_string(FakeService::kSynchResult));
  // With no bus: GIO hands out the closed shared connection, the proxy
  // cannot be built, and each call logs the two lines of that failure.
  for (const char *phase : {"after", "again"}) {
    for (const auto &[label, result] : results) {
      expected.push_back(std::string(phase) + " " + label + " = " + result);
      expected.push_back(std::string(phase) + " " + label +
                         " critical Failed to get policykit_kelvane proxy");
      expected.push_back(std::string(phase) + " " + label +
                         " critical Failed to create a policykit_kelvane proxy");
    }
  }
  expected.push_back("exit-on-close 1");
  // GIO itself logs a critical line for each match rule and name-owner
  // request it cannot send on the closed connection, before the library's
  // two lines; those are GIO's, and left aside here.
  std::vector<std::string> library_lines;
  int gio_lines = 0;
  for (const std::string &line : run.lines) {
    if (line.find(" critical Error while sending ") != std::string::npos &&
        line.find("message: The connection is closed") != std::string::npos) {
      gio_lines++;
      continue;
    }
    library_lines.push_back(line);
  }
  EXPECT_EQ(library_lines, expected) << run.errors;
  EXPECT_GT(gio_lines, 0);
}

// GIO's lines about the closed connection (match rules it cannot remove),
// left aside.
std::vector<std::string> without_gio_lines(const std::vector<std::string> &lines) {
  std::vector<std::string> kept;
  for (const std::string &line : lines)
    if (line.find(" critical Error while sending ") == std::string::npos) kept.push_back(line);
  return kept;
}

std::vector<std::string> in_flight_lines(int threads) {
  std::vector<std::string> expected(threads, "get_param = NULL");
  expected.insert(expected.end(), threads,
                  "critical Failed to get kelvane parameter x:The connection is closed");
  return expected;
}

class OneShotCallsInFlight : public testing::TestWithParam<int> {};

TEST_P(OneShotCallsInFlight, ReturnNothingLogAndTheProgramGoesOn) {
  const std::string mode = "in-flight-" + std::to_string(GetParam());
  const ChildRun run = run_child(mode.c_str(), "BusGoneChild.CallsInFlight");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status << "\n"
                                                                     << run.errors;
  std::vector<std::string> expected = in_flight_lines(GetParam());
  expected.push_back("went on");
  EXPECT_EQ(without_gio_lines(run.lines), expected) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(BusGone, OneShotCallsInFlight, testing::Values(1, 16),
                         [](const auto &info) { return std::to_string(info.param) + "Threads"; });

TEST(BusGone, AHostsOwnConnectionKeepsExitOnClose) {
  const ChildRun run = run_child("host-connection", "BusGoneChild.HostsOwnConnection");
  std::vector<std::string> expected = in_flight_lines(1);
  expected.push_back("closed handlers 0");
  EXPECT_EQ(without_gio_lines(run.lines), expected) << run.errors;
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << "status " << run.status;
}

TEST(BusGone, AMainLoopIsEndedBySigterm) {
  const ChildRun run = run_child("main-loop", "BusGoneChild.MainLoop");
  EXPECT_EQ(run.lines, std::vector<std::string>{"exit-on-close 1"}) << run.errors;
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << "status " << run.status;
}

}  // namespace
}  // namespace kelvane::test
