// Client-side cost of the library against the same GIO work written out by
// hand, all against the service that owns com.zolt.PolicyKitKelvane on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS points at a private bus).
//
// Each pair is registered next to each other; the driver runs the program
// with repetitions and random interleaving and compares medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "glib_ptr.h"
#include "parameter_client.h"
#include "policykit_kelvane_generated_dbus.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

GDBusConnection *bus = nullptr;
PolicyKitKelvane *typed_proxy = nullptr;

// ---------------------------------------------------------------------------
// One-shot get_param.

void BM_OneShot_Library(benchmark::State &state) {
  for (auto _ : state) {
    GCharPtr value(policykit_kelvane_get_param(kParameter));
    if (!value) {
      state.SkipWithError("policykit_kelvane_get_param failed");
      break;
    }
  }
}

// Returns the value; the proxy and the connection are released on return.
gchar *get_param_by_hand() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) return nullptr;
  g_autoptr(GDBusProxy) proxy = g_dbus_proxy_new_sync(connection, G_DBUS_PROXY_FLAGS_NONE, nullptr, kBusName,
                                                      kObjectPath, kInterfaceName, nullptr, &error);
  if (proxy == nullptr) return nullptr;
  g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(proxy, "GetParameter", g_variant_new("(s)", kParameter),
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return nullptr;
  gchar *value = nullptr;
  g_variant_get(reply, "(s)", &value);
  return value;
}

// The hand-written sequence, with the clean-up work that the dropped proxy
// queues (its signal subscriptions' destroy notifications) dispatched in
// the thread-default context, as any program that does not leak must.
void BM_OneShot_ByHand(benchmark::State &state) {
  for (auto _ : state) {
    GCharPtr value(get_param_by_hand());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!value) {
      state.SkipWithError("hand-written get_param failed");
      break;
    }
  }
}

// The same without dispatching the queued clean-up: cheaper, but the
// memory held by the queue grows with every call.
void BM_OneShot_ByHandNoDrain(benchmark::State &state) {
  ContextScope scope;  // a context of its own, so the queue is dropped afterwards
  for (auto _ : state) {
    GCharPtr value(get_param_by_hand());
    if (!value) {
      state.SkipWithError("hand-written get_param failed");
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Blocking call on a kept proxy or connection.

void BM_Sync_TypedProxy(benchmark::State &state) {
  for (auto _ : state) {
    gchar *raw = nullptr;
    ScopedError error;
    if (!policy_kit_kelvane_call_get_parameter_sync(typed_proxy, kParameter, &raw, nullptr, error.out())) {
      state.SkipWithError(error.message());
      break;
    }
    GCharPtr value(raw);
  }
}

void BM_Sync_Connection(benchmark::State &state) {
  for (auto _ : state) {
    ScopedError error;
    GVariantPtr reply(g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterfaceName, "GetParameter",
                                                  g_variant_new("(s)", kParameter), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!reply) {
      state.SkipWithError(error.message());
      break;
    }
    gchar *raw = nullptr;
    g_variant_get(reply.get(), "(s)", &raw);
    GCharPtr value(raw);
  }
}

// ---------------------------------------------------------------------------
// Asynchronous calls, 1 000 in flight.

constexpr int kPipelinedCalls = 10000;
constexpr int kWindow = 1000;

void on_typed_done(GObject *source, GAsyncResult *res, gpointer user_data) {
  gchar *raw = nullptr;
  ScopedError error;
  const bool ok =
      policy_kit_kelvane_call_get_parameter_finish(POLICY_KIT_KELVANE(source), &raw, res, error.out());
  GCharPtr value(raw);
  static_cast<PipelinedCalls *>(user_data)->complete(ok);
}

void start_typed(gpointer target, PipelinedCalls *calls) {
  policy_kit_kelvane_call_get_parameter(static_cast<PolicyKitKelvane *>(target), kParameter, nullptr,
                                        on_typed_done, calls);
}

void on_raw_done(GObject *source, GAsyncResult *res, gpointer user_data) {
  ScopedError error;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
  gchar *raw = nullptr;
  if (reply) g_variant_get(reply.get(), "(s)", &raw);
  GCharPtr value(raw);
  static_cast<PipelinedCalls *>(user_data)->complete(static_cast<bool>(reply));
}

void start_raw(gpointer target, PipelinedCalls *calls) {
  g_dbus_connection_call(static_cast<GDBusConnection *>(target), kBusName, kObjectPath, kInterfaceName,
                         "GetParameter", g_variant_new("(s)", kParameter), G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_raw_done, calls);
}

void run_pipelined(benchmark::State &state, PipelinedCalls::Starter start, gpointer target) {
  ContextScope scope;
  for (auto _ : state) {
    PipelinedCalls calls(start, target, kPipelinedCalls, kWindow);
    if (calls.run() != 0) {
      state.SkipWithError("pipelined calls failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPipelinedCalls);
}

void BM_Async_TypedProxy(benchmark::State &state) { run_pipelined(state, start_typed, typed_proxy); }
void BM_Async_Connection(benchmark::State &state) { run_pipelined(state, start_raw, bus); }

// ---------------------------------------------------------------------------
// Growth with the size of the request, through the one-shot calls.

void BM_Growth_GetParams(benchmark::State &state) {
  const std::vector<std::string> names = numbered_names(static_cast<int>(state.range(0)));
  const std::vector<const gchar *> vector = name_vector(names);
  for (auto _ : state) {
    GVariantPtr values(policykit_kelvane_get_params(vector.data()));
    if (!values || g_variant_n_children(values.get()) != names.size()) {
      state.SkipWithError("policykit_kelvane_get_params failed or returned too few names");
      break;
    }
  }
  state.counters["units"] = static_cast<double>(names.size());
}

void BM_Growth_SetParam(benchmark::State &state) {
  const std::string value(static_cast<size_t>(state.range(0)), 'v');
  for (auto _ : state) {
    if (policykit_kelvane_set_param("bench.blob", value.c_str()) != 1) {
      state.SkipWithError("policykit_kelvane_set_param failed");
      break;
    }
  }
  state.counters["units"] = static_cast<double>(value.size());
}

}  // namespace

BENCHMARK(BM_OneShot_Library)->UseRealTime();
BENCHMARK(BM_OneShot_ByHand)->UseRealTime();
BENCHMARK(BM_OneShot_ByHandNoDrain)->UseRealTime();
BENCHMARK(BM_Sync_TypedProxy)->UseRealTime();
BENCHMARK(BM_Sync_Connection)->UseRealTime();
BENCHMARK(BM_Async_TypedProxy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Async_Connection)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Growth_GetParams)->Arg(1)->Arg(100)->Arg(kNamedParameters)->UseRealTime();
BENCHMARK(BM_Growth_SetParam)->Arg(16)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bus = system_bus_or_exit();
  seed_parameters(bus, kBusName);
  ScopedError error;
  typed_proxy = policy_kit_kelvane_proxy_new_sync(bus, G_DBUS_PROXY_FLAGS_NONE, kBusName, kObjectPath,
                                                  nullptr, error.out());
  if (typed_proxy == nullptr) {
    std::fprintf(stderr, "bench_client: no typed proxy: %s\n", error.message());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_object_unref(typed_proxy);
  g_object_unref(bus);
  return 0;
}
