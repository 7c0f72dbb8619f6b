// What authorization costs kelvaned.
//
// BM_ReadWithRules: a blocking GetParameter of a public parameter from an
// instance with 100 prefix rules (KELVANE_BENCH_BUS_RULES) against one with
// none (KELVANE_BENCH_BUS_PLAIN): reading a public parameter must not pay
// for the rules, and never asks polkit.
//
// BM_PolkitWrite: a blocking SetParameter by nobody that polkit authorizes
// against one that the configured writers' group authorizes, both on the
// instance of KELVANE_BENCH_BUS_POLKIT. It drops this process to nobody
// with the group 100 for good, so it runs on its own.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

bool call(GDBusConnection *connection, const char *method, GVariant *arguments) {
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(g_dbus_connection_call_sync(connection, kBusName, kObjectPath, kInterfaceName,
                                                     method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                     nullptr, error.out()));
  if (!reply) std::fprintf(stderr, "bench_authorization: %s: %s\n", method, error_message(error));
  return static_cast<bool>(reply);
}

void BM_ReadWithRules(benchmark::State &state) {
  auto rules = connect_or_exit(bus_address_or_exit("KELVANE_BENCH_BUS_RULES"));
  auto plain = connect_or_exit(bus_address_or_exit("KELVANE_BENCH_BUS_PLAIN"));
  auto read = [](GDBusConnection *connection) {
    return call(connection, "GetParameter", g_variant_new("(s)", kParameter));
  };
  run_pair(
      state, "GetParameter failed", [&] { return read(rules.get()); }, [&] { return read(plain.get()); });
}

void BM_PolkitWrite(benchmark::State &state) {
  const gid_t users = 100;
  // Repetitions find the process already dropped.
  if (geteuid() == 0 && (setgroups(1, &users) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    state.SkipWithError("cannot drop to nobody");
    return;
  }
  auto connection = connect_or_exit(bus_address_or_exit("KELVANE_BENCH_BUS_POLKIT"));
  run_pair(
      state, "SetParameter failed",
      [&] { return call(connection.get(), "SetParameter", g_variant_new("(ss)", "viapolkit.name", kValue)); },
      [&] { return call(connection.get(), "SetParameter", g_variant_new("(ss)", kParameter, kValue)); });
}

}  // namespace

BENCHMARK(BM_ReadWithRules)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PolkitWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
