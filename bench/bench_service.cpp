// The service side: kelvaned (skeleton, handler signals, completions)
// against the raw-GIO baseline service, under one pipelined client that
// alternates between the two bus names on the same private bus. Besides
// the client's time per call it reports each service process's own CPU
// time per call, read from the scheduler's statistics of all its threads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

// Each iteration sends one batch of calls to each service through run_pair. Within a batch,
// start_call issues a call and on_done reports its end to PipelinedCalls, which starts the next,
// while run_batch reads the service's CPU time before and after. main has to set this shared
// connection and seed both services first, since process_of and start_call use it unchecked.
GDBusConnection *bus = nullptr;

constexpr int kCalls = 5000;
constexpr int kWindow = 1000;

guint32 process_of(const gchar *name) {
  GUniqueOutPtr<GError> error;
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, error.out()));
  if (!reply) {
    std::fprintf(stderr, "bench_service: nobody owns %s: %s\n", name, error_message(error));
    std::exit(1);
  }
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return pid;
}

struct Target {
  const gchar *destination;
  const gchar *method;
  guint32 pid;
  // Nanoseconds, one entry per batch, failed batches included.
  std::vector<double> cpu_per_call;
};

void on_done(GObject *source, GAsyncResult *res, gpointer user_data) {
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr));
  // A null reply counts as a failure, but the completion is reported either way, since it is what
  // starts the next call.
  static_cast<PipelinedCalls *>(user_data)->complete(static_cast<bool>(reply));
}

void start_call(gpointer target, PipelinedCalls *calls) {
  auto *t = static_cast<Target *>(target);
  // The method decides both the arguments and the reply type, and GDBus fails a call whose reply
  // has another type.
  const bool set = std::strcmp(t->method, "SetParameter") == 0;
  g_dbus_connection_call(bus, t->destination, kObjectPath, kInterfaceName, t->method,
                         set ? g_variant_new("(ss)", kParameter, kValue) : g_variant_new("(s)", kParameter),
                         G_VARIANT_TYPE(set ? "(i)" : "(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_done,
                         calls);
}

bool run_batch(Target &target) {
  const double before = process_cpu_ns(target.pid);
  PipelinedCalls calls(start_call, &target, kCalls, kWindow);
  const bool ok = calls.run() == 0;
  // If the service's threads ran 50,000,000 ns during the batch, this adds 10,000 ns per call.
  target.cpu_per_call.push_back((process_cpu_ns(target.pid) - before) / kCalls);
  return ok;
}

void BM_Service(benchmark::State &state, const gchar *method) {
  // Has to exist before the first call, because GDBus delivers a reply in the context that was
  // thread-default when the call was made.
  ContextScope scope;
  Target kelvaned{kBusName, method, process_of(kBusName), {}};
  Target baseline{kBaselineBusName, method, process_of(kBaselineBusName), {}};
  run_pair(
      state, "pipelined calls failed", [&] { return run_batch(kelvaned); },
      [&] { return run_batch(baseline); });
  // run_pair timed whole batches, so a median of 100 ms becomes 20,000 ns per call; the ratio
  // needs no change, as both sides are divided alike. After a failure these counters were not set
  // and stay 0.
  state.counters["library_ns"] = state.counters["library_ns"] / kCalls;
  state.counters["baseline_ns"] = state.counters["baseline_ns"] / kCalls;
  state.counters["library_cpu_ns"] = median(kelvaned.cpu_per_call);
  state.counters["baseline_cpu_ns"] = median(baseline.cpu_per_call);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Service, GetParameter, "GetParameter")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Service, SetParameter, "SetParameter")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bus = system_bus_or_exit();
  seed_parameters(bus, kBusName);
  seed_parameters(bus, kBaselineBusName);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_object_unref(bus);
  return 0;
}
