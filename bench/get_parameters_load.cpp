// One caller's maximal GetParameters against kelvaned: how long another
// caller waits for a small GetParameter meanwhile (the longest the flood
// holds the service's main loop, bus round trip included), and kelvaned's
// resident memory before the flood and after it. The store is expected to
// hold the names asked for; kelvaned's pid is given to read its
// /proc/PID/status. Prints one JSON object.
//
//   get_parameters_load --pid PID [--names N] [--requests N] [--in-flight N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1,
                          static_cast<gsize>(fraction * static_cast<double>(samples.size())))];
}

// One GetParameter, in milliseconds.
double probe(GDBusConnection *connection, const char *name) {
  const gint64 start = g_get_monotonic_time();
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(g_dbus_connection_call_sync(
      connection, kBusName, kObjectPath, kInterfaceName, "GetParameter", g_variant_new("(s)", name),
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, error.out()));
  if (!reply) {
    std::fprintf(stderr, "get_parameters_load: GetParameter failed: %s\n", error_message(error));
    std::exit(1);
  }
  return static_cast<double>(g_get_monotonic_time() - start) / 1000.0;
}

}  // namespace

int main(int argc, char **argv) {
  long pid = 0, names = 10000, requests = 100, in_flight = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pid") == 0) pid = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--names") == 0) names = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--in-flight") == 0) in_flight = std::atol(argv[i + 1]);
  }
  if (pid <= 0) {
    std::fprintf(stderr, "get_parameters_load: --pid is needed\n");
    return 2;
  }
  auto flooding = adopt_ref(system_bus_or_exit());
  GUniqueOutPtr<GError> error;
  GUniquePtr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  if (!address) {
    std::fprintf(stderr, "get_parameters_load: %s\n", error_message(error));
    return 1;
  }
  auto prober = connect_or_exit(address.get());
  const auto all = numbered_names(static_cast<int>(names));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto &name : all) g_variant_builder_add(&builder, "s", name.c_str());
  GRef<GVariant> request(g_variant_new("(as)", &builder));
  const char *probed = all.front().c_str();

  // The service idle: the round trip every probe pays anyway.
  std::vector<double> idle;
  for (int i = 0; i < 200; i++) idle.push_back(probe(prober.get(), probed));
  const long rss_before = resident_bytes(pid);

  // One maximal request at a time: what one costs end to end.
  Flood single{flooding.get(), request.get(), 5};
  std::vector<double> alone;
  for (int i = 0; i < 5; i++) {
    const gint64 start = g_get_monotonic_time();
    single.to_send = 1;
    send_one(&single);
    while (single.in_flight > 0) g_main_context_iteration(nullptr, TRUE);
    alone.push_back(static_cast<double>(g_get_monotonic_time() - start) / 1000.0);
  }

  // The flood, with another caller probing all along.
  std::atomic<bool> flooding_now{true};
  std::vector<double> during;
  std::thread probing([&] {
    while (flooding_now.load()) during.push_back(probe(prober.get(), probed));
  });
  Flood flood{flooding.get(), request.get(), requests};
  const gint64 flood_start = g_get_monotonic_time();
  for (long i = 0; i < in_flight && flood.to_send > 0; i++) send_one(&flood);
  while (flood.in_flight > 0) g_main_context_iteration(nullptr, TRUE);
  const double flood_seconds = static_cast<double>(g_get_monotonic_time() - flood_start) / 1e6;
  flooding_now = false;
  probing.join();

  // The replies have left; the service gives back what it can.
  g_usleep(1000 * 1000);
  const long rss_after = resident_bytes(pid);
  std::printf(
      "{\"idle_median_ms\": %.3f, \"probe_median_ms\": %.3f, \"probe_p99_ms\": %.3f, \"probe_max_ms\": %.3f, "
      "\"probes\": %zu, \"alone_median_ms\": %.3f, \"requests\": %ld, \"flood_seconds\": %.2f, "
      "\"rss_before\": %ld, \"rss_after\": %ld}\n",
      percentile(idle, 0.5), percentile(during, 0.5), percentile(during, 0.99), percentile(during, 1.0),
      during.size(), percentile(alone, 0.5), flood.answered, flood_seconds, rss_before, rss_after);
  return 0;
}
