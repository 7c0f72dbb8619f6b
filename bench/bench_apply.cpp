// What an atomic change set costs against the same changes one by one: one
// Store1.Apply of 1 000 names against 1 000 pipelined SetParameter calls of
// the same names and values, on one kelvaned that owns the service's name on
// the bus named by KELVANE_BENCH_BUS_APPLY. Times are per name.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

constexpr int kNames = 1000;
constexpr int kWindow = 1000;

const std::vector<std::string> &names() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> made;
    for (int i = 0; i < kNames; i++) made.push_back("apply.n" + std::to_string(i));
    return made;
  }();
  return list;
}

// One Apply setting every name; @round makes each value new, so that each
// sample changes every name.
bool apply_all(GDBusConnection *connection, int round) {
  GVariantBuilder set;
  g_variant_builder_init(&set, G_VARIANT_TYPE("a{ss}"));
  const std::string value = std::string(kValue) + std::to_string(round);
  for (const std::string &name : names()) g_variant_builder_add(&set, "{ss}", name.c_str(), value.c_str());
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(
      g_dbus_connection_call_sync(connection, kBusName, kObjectPath, kStoreInterfaceName, "Apply",
                                  g_variant_new("(a{ss}@as)", &set, g_variant_new_strv(nullptr, 0)),
                                  G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  if (!reply) std::fprintf(stderr, "bench_apply: Apply: %s\n", error_message(error));
  return static_cast<bool>(reply);
}

struct SetTarget {
  GDBusConnection *connection;
  std::string value;
  int next = 0;
};

void on_set(GObject *source, GAsyncResult *res, gpointer user_data) {
  auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr));
  static_cast<PipelinedCalls *>(user_data)->complete(static_cast<bool>(reply));
}

void start_set(gpointer target, PipelinedCalls *calls) {
  auto *set = static_cast<SetTarget *>(target);
  const std::string &name = names()[static_cast<size_t>(set->next++ % kNames)];
  g_dbus_connection_call(set->connection, kBusName, kObjectPath, kInterfaceName, "SetParameter",
                         g_variant_new("(ss)", name.c_str(), set->value.c_str()), G_VARIANT_TYPE("(i)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_set, calls);
}

bool set_all(GDBusConnection *connection, int round) {
  SetTarget target{connection, std::string(kValue) + std::to_string(round)};
  PipelinedCalls calls(start_set, &target, kNames, kWindow);
  return calls.run() == 0;
}

void BM_ApplyAgainstSetParameter(benchmark::State &state) {
  ContextScope scope;
  auto connection = connect_or_exit(bus_address_or_exit("KELVANE_BENCH_BUS_APPLY"));
  int round = 0;
  run_pair(
      state, "Apply or SetParameter failed", [&] { return apply_all(connection.get(), round++); },
      [&] { return set_all(connection.get(), round++); });
  state.counters["library_ns"] = state.counters["library_ns"] / kNames;
  state.counters["baseline_ns"] = state.counters["baseline_ns"] / kNames;
}

}  // namespace

BENCHMARK(BM_ApplyAgainstSetParameter)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
