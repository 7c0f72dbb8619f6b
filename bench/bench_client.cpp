// Client-side cost of the library against the same GIO work written out by
// hand, all against the service that owns com.zolt.PolicyKitKelvane on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS points at a private bus).
//
// The BM_Pair_ benchmarks alternate the library's call and the hand-written
// one inside each iteration and report both medians and their ratio; the
// single-sided benchmarks are there for reading one figure at a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "glib_ptr.h"
#include "message_limits.h"
#include "parameter_client.h"
#include "policykit_kelvane_generated_dbus.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

GDBusConnection *bus = nullptr;
PolicyKitKelvane *typed_proxy = nullptr;

// Holds the shared system bus connection and a typed proxy on it for the
// life of a benchmark. Without it nobody holds the connection between two
// one-shot calls, and each call connects to the bus anew.
class KeptConnection {
 public:
  KeptConnection() {
    bus = system_bus_or_exit();
    GUniqueOutPtr<GError> error;
    typed_proxy = policy_kit_kelvane_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE, kBusName, kObjectPath,
                                                    nullptr, error.out());
    if (typed_proxy == nullptr) {
      std::fprintf(stderr, "bench_client: no typed proxy: %s\n", error_message(error));
      std::exit(1);
    }
  }
  ~KeptConnection() {
    g_object_unref(typed_proxy);
    g_object_unref(bus);
    typed_proxy = nullptr;
    bus = nullptr;
  }
  KeptConnection(const KeptConnection &) = delete;
  KeptConnection &operator=(const KeptConnection &) = delete;
};

// ---------------------------------------------------------------------------
// One-shot get_param.

bool one_shot_library() {
  GUniquePtr<char> value(policykit_kelvane_get_param(kParameter));
  return static_cast<bool>(value);
}

// The GIO sequence that the one-shot call stands for: the shared system bus,
// a plain proxy with no flags, the blocking call, release.
gchar *get_param_by_hand() {
  GUniqueOutPtr<GError> error;
  GRef<GDBusConnection> connection = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  if (connection == nullptr) return nullptr;
  GRef<GDBusProxy> proxy =
      adopt_ref(g_dbus_proxy_new_sync(connection.get(), G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName,
                                      kObjectPath, kInterfaceName, nullptr, error.out()));
  if (proxy == nullptr) return nullptr;
  GRef<GVariant> reply =
      adopt_ref(g_dbus_proxy_call_sync(proxy.get(), "GetParameter", g_variant_new("(s)", kParameter),
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (reply == nullptr) return nullptr;
  gchar *value = nullptr;
  g_variant_get(reply.get(), "(s)", &value);
  return value;
}

// The hand-written sequence, with the clean-up work that the dropped proxy
// queues (the destroy notifications of its signal subscriptions) dispatched
// in the thread-default context, as a program that does not grow must.
bool one_shot_by_hand() {
  GUniquePtr<char> value(get_param_by_hand());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return static_cast<bool>(value);
}

// The same without dispatching the queued clean-up: it piles up in the
// thread-default context, which this benchmark gives a context of its own.
bool one_shot_by_hand_no_drain() {
  GUniquePtr<char> value(get_param_by_hand());
  return static_cast<bool>(value);
}

void BM_OneShot_Library(benchmark::State &state) {
  KeptConnection kept;
  for (auto _ : state)
    if (!one_shot_library()) return state.SkipWithError("policykit_kelvane_get_param failed");
}

void BM_OneShot_ByHand(benchmark::State &state) {
  KeptConnection kept;
  for (auto _ : state)
    if (!one_shot_by_hand()) return state.SkipWithError("hand-written get_param failed");
}

void BM_Pair_OneShot(benchmark::State &state) {
  KeptConnection kept;
  run_pair(state, "get_param failed", one_shot_library, one_shot_by_hand);
}

void BM_Pair_OneShotNoDrain(benchmark::State &state) {
  KeptConnection kept;
  ContextScope scope;
  run_pair(state, "get_param failed", one_shot_library, one_shot_by_hand_no_drain);
}

// Nobody else holds the system bus connection: both sides connect, say
// Hello and close for every call, as a program that only makes one-shot
// calls does.
void BM_Pair_OneShotFreshConnection(benchmark::State &state) {
  run_pair(state, "get_param failed", one_shot_library, one_shot_by_hand);
}

// ---------------------------------------------------------------------------
// Blocking call on a kept proxy or connection.

bool sync_typed_proxy() {
  gchar *raw = nullptr;
  const bool ok = policy_kit_kelvane_call_get_parameter_sync(typed_proxy, kParameter, &raw, nullptr, nullptr);
  GUniquePtr<char> value(raw);
  return ok;
}

bool sync_connection() {
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, kInterfaceName, "GetParameter", g_variant_new("(s)", kParameter),
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!reply) return false;
  gchar *raw = nullptr;
  g_variant_get(reply.get(), "(s)", &raw);
  GUniquePtr<char> value(raw);
  return true;
}

void BM_Sync_TypedProxy(benchmark::State &state) {
  KeptConnection kept;
  for (auto _ : state)
    if (!sync_typed_proxy()) return state.SkipWithError("policy_kit_kelvane_call_get_parameter_sync failed");
}

void BM_Sync_Connection(benchmark::State &state) {
  KeptConnection kept;
  for (auto _ : state)
    if (!sync_connection()) return state.SkipWithError("g_dbus_connection_call_sync failed");
}

void BM_Pair_Sync(benchmark::State &state) {
  KeptConnection kept;
  run_pair(state, "GetParameter failed", sync_typed_proxy, sync_connection);
}

// The price of the one-shot sequence itself (a proxy built and dropped for
// every call, with its round trips) over the one call a program that keeps
// its connection makes.
void BM_Pair_OneShotAgainstCall(benchmark::State &state) {
  KeptConnection kept;
  run_pair(state, "GetParameter failed", one_shot_library, sync_connection);
}

// ---------------------------------------------------------------------------
// Asynchronous calls, 1 000 in flight.

constexpr int kPipelinedCalls = 5000;
constexpr int kWindow = 1000;

void on_typed_done(GObject *source, GAsyncResult *res, gpointer user_data) {
  gchar *raw = nullptr;
  const bool ok =
      policy_kit_kelvane_call_get_parameter_finish(POLICY_KIT_KELVANE(source), &raw, res, nullptr);
  GUniquePtr<char> value(raw);
  static_cast<PipelinedCalls *>(user_data)->complete(ok);
}

void start_typed(gpointer target, PipelinedCalls *calls) {
  policy_kit_kelvane_call_get_parameter(static_cast<PolicyKitKelvane *>(target), kParameter, nullptr,
                                        on_typed_done, calls);
}

void on_raw_done(GObject *source, GAsyncResult *res, gpointer user_data) {
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr));
  gchar *raw = nullptr;
  if (reply) g_variant_get(reply.get(), "(s)", &raw);
  GUniquePtr<char> value(raw);
  static_cast<PipelinedCalls *>(user_data)->complete(static_cast<bool>(reply));
}

void start_raw(gpointer target, PipelinedCalls *calls) {
  g_dbus_connection_call(static_cast<GDBusConnection *>(target), kBusName, kObjectPath, kInterfaceName,
                         "GetParameter", g_variant_new("(s)", kParameter), G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_raw_done, calls);
}

bool pipelined(PipelinedCalls::Starter start, gpointer target) {
  PipelinedCalls calls(start, target, kPipelinedCalls, kWindow);
  return calls.run() == 0;
}

bool async_typed_proxy() { return pipelined(start_typed, typed_proxy); }
bool async_connection() { return pipelined(start_raw, bus); }

void BM_Async_TypedProxy(benchmark::State &state) {
  KeptConnection kept;
  ContextScope scope;
  for (auto _ : state)
    if (!async_typed_proxy()) return state.SkipWithError("pipelined calls failed");
  state.SetItemsProcessed(state.iterations() * kPipelinedCalls);
}

void BM_Async_Connection(benchmark::State &state) {
  KeptConnection kept;
  ContextScope scope;
  for (auto _ : state)
    if (!async_connection()) return state.SkipWithError("pipelined calls failed");
  state.SetItemsProcessed(state.iterations() * kPipelinedCalls);
}

// Each side's batch of kPipelinedCalls is one sample; the ratio of times
// is the inverse of the ratio of throughputs.
void BM_Pair_Async(benchmark::State &state) {
  KeptConnection kept;
  ContextScope scope;
  run_pair(state, "pipelined calls failed", async_typed_proxy, async_connection);
  state.counters["calls_per_batch"] = kPipelinedCalls;
}

// ---------------------------------------------------------------------------
// Growth with the size of the request, through the one-shot calls.

void BM_Growth_GetParams(benchmark::State &state) {
  KeptConnection kept;
  const std::vector<std::string> names = numbered_names(static_cast<int>(state.range(0)));
  const std::vector<const gchar *> vector = name_vector(names);
  for (auto _ : state) {
    GRef<GVariant> values = adopt_ref(policykit_kelvane_get_params(vector.data()));
    if (!values || g_variant_n_children(values.get()) != names.size())
      return state.SkipWithError("policykit_kelvane_get_params failed or returned too few names");
  }
  state.counters["units"] = static_cast<double>(names.size());
}

void BM_Growth_SetParam(benchmark::State &state) {
  KeptConnection kept;
  const std::string value(static_cast<size_t>(state.range(0)), 'v');
  for (auto _ : state)
    if (policykit_kelvane_set_param("bench.blob", value.c_str()) != 1)
      return state.SkipWithError("policykit_kelvane_set_param failed");
  state.counters["units"] = static_cast<double>(value.size());
}

// ---------------------------------------------------------------------------
// The message-size check against the call it guards: the check as the
// method calls make it before sending (the proxy's addressing, then the
// marshalled size of the body), the call as its caller sees it.

bool size_check(const char *method, GVariant *body) {
  GDBusProxy *proxy = G_DBUS_PROXY(typed_proxy);
  GUniquePtr<char> owner(g_dbus_proxy_get_name_owner(proxy));
  MessageFields fields;
  fields.path = g_dbus_proxy_get_object_path(proxy);
  fields.interface = g_dbus_proxy_get_interface_name(proxy);
  fields.member = method;
  fields.destination = owner ? owner.get() : g_dbus_proxy_get_name(proxy);
  fields.sender = g_dbus_connection_get_unique_name(g_dbus_proxy_get_connection(proxy));
  gsize size = 0;
  return message_fits(fields, body, kMaxMessageSize, &size);
}

// Alternates the check and the call, as run_pair does, but the check's
// body is built afresh for each sample outside the timing (GVariant keeps
// what it once computed about a value, and a call's body is always new).
template <typename Build, typename Call>
void check_against_call(benchmark::State &state, const char *what, const char *method, Build &&build,
                        Call &&call) {
  std::vector<double> check_ns, call_ns;
  auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    GRef<GVariant> body = adopt_ref(g_variant_ref_sink(build()));
    auto start = std::chrono::steady_clock::now();
    const bool fits = size_check(method, body.get());
    check_ns.push_back(since(start));
    start = std::chrono::steady_clock::now();
    const bool answered = call();
    call_ns.push_back(since(start));
    if (!fits || !answered) return state.SkipWithError(what);
  }
  const double check = median(check_ns), whole = median(call_ns);
  state.counters["library_ns"] = check;
  state.counters["baseline_ns"] = whole;
  state.counters["ratio"] = whole > 0 ? check / whole : 0;
}

void BM_SizeCheck_Value16MiB(benchmark::State &state) {
  KeptConnection kept;
  const std::string value(16 << 20, 'v');
  check_against_call(
      state, "SetParameter of 16 MiB failed", "SetParameter",
      [&] { return g_variant_new("(ss)", "bench.blob", value.c_str()); },
      [&] {
        gint result = 0;
        return policy_kit_kelvane_call_set_parameter_sync(typed_proxy, "bench.blob", value.c_str(), &result,
                                                          nullptr, nullptr) &&
               result == 1;
      });
}

void BM_SizeCheck_ShortNames1M(benchmark::State &state) {
  KeptConnection kept;
  const std::vector<std::string> names = numbered_names(1000000);
  const std::vector<const gchar *> vector = name_vector(names);
  check_against_call(
      state, "GetParameters of 1 000 000 names failed", "GetParameters",
      [&] { return g_variant_new("(^as)", vector.data()); },
      [&] {
        GVariant *values = nullptr;
        if (!policy_kit_kelvane_call_get_parameters_sync(typed_proxy, vector.data(), &values, nullptr,
                                                         nullptr))
          return false;
        g_variant_unref(values);
        return true;
      });
}

}  // namespace

BENCHMARK(BM_SizeCheck_Value16MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SizeCheck_ShortNames1M)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pair_OneShot)->UseRealTime();
BENCHMARK(BM_Pair_OneShotNoDrain)->UseRealTime();
BENCHMARK(BM_Pair_OneShotFreshConnection)->UseRealTime();
BENCHMARK(BM_Pair_Sync)->UseRealTime();
BENCHMARK(BM_Pair_OneShotAgainstCall)->UseRealTime();
BENCHMARK(BM_Pair_Async)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneShot_Library)->UseRealTime();
BENCHMARK(BM_OneShot_ByHand)->UseRealTime();
BENCHMARK(BM_Sync_TypedProxy)->UseRealTime();
BENCHMARK(BM_Sync_Connection)->UseRealTime();
BENCHMARK(BM_Async_TypedProxy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Async_Connection)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Growth_GetParams)->Arg(1)->Arg(100)->Arg(kNamedParameters)->UseRealTime();
BENCHMARK(BM_Growth_SetParam)->Arg(16)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    KeptConnection kept;
    seed_parameters(bus, kBusName);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
