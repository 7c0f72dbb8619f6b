// What writing behind costs kelvaned: pipelined SetParameter throughput of
// an instance with the default write delay, and of one that writes before
// every reply (delay 0), each against an instance that never writes on its
// own (delay never). Each instance owns the service's name on a bus of its
// own, named by KELVANE_BENCH_BUS_DEFAULT, _ZERO and _NEVER.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

constexpr int kCalls = 5000;
constexpr int kWindow = 1000;

void on_done(GObject *source, GAsyncResult *res, gpointer user_data) {
  auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr));
  static_cast<PipelinedCalls *>(user_data)->complete(static_cast<bool>(reply));
}

void start_call(gpointer connection, PipelinedCalls *calls) {
  g_dbus_connection_call(static_cast<GDBusConnection *>(connection), kBusName, kObjectPath, kInterfaceName,
                         "SetParameter", g_variant_new("(ss)", kParameter, kValue), G_VARIANT_TYPE("(i)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_done, calls);
}

bool run_batch(GDBusConnection *connection) {
  PipelinedCalls calls(start_call, connection, kCalls, kWindow);
  return calls.run() == 0;
}

void BM_WriteBehind(benchmark::State &state, const char *variable) {
  ContextScope scope;
  GRef<GDBusConnection> measured = connect_or_exit(bus_address_or_exit(variable));
  GRef<GDBusConnection> never = connect_or_exit(bus_address_or_exit("KELVANE_BENCH_BUS_NEVER"));
  run_pair(
      state, "pipelined calls failed", [&] { return run_batch(measured.get()); },
      [&] { return run_batch(never.get()); });
  state.counters["library_ns"] = state.counters["library_ns"] / kCalls;
  state.counters["baseline_ns"] = state.counters["baseline_ns"] / kCalls;
}

}  // namespace

BENCHMARK_CAPTURE(BM_WriteBehind, DefaultDelay, "KELVANE_BENCH_BUS_DEFAULT")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_WriteBehind, ZeroDelay, "KELVANE_BENCH_BUS_ZERO")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
