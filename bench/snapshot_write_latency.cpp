// The reply latency of SetParameter while kelvaned compacts its snapshot:
// one connection, one call at a time, values large enough that the garbage
// of a large store's snapshot reaches its live bytes within the run.
// Prints one JSON object: the latencies' median, p99, p99.9 and maximum,
// and how many generations of the snapshot the run saw go.
//
//   snapshot_write_latency [--snapshot PATH] [--calls N] [--size BYTES] [--names N]
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvane_names.h"
#include "snapshot_reader.h"

int main(int argc, char **argv) {
  std::string path;
  long calls = 3000;
  long size = 65536;
  long names = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--snapshot")
      path = argv[i + 1];
    else if (option == "--calls")
      calls = std::atol(argv[i + 1]);
    else if (option == "--size")
      size = std::atol(argv[i + 1]);
    else if (option == "--names")
      names = std::atol(argv[i + 1]);
  }
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "snapshot_write_latency: %s\n", error->message);
    return 2;
  }
  KelvaneSnapshot *snapshot = nullptr;
  // Without a snapshot: the same calls for a baseline.
  if (!path.empty() && kelvane_snapshot_open(path.c_str(), &snapshot) != 0) {
    std::fprintf(stderr, "snapshot_write_latency: no snapshot at %s\n", path.c_str());
    return 2;
  }
  std::vector<double> latencies;
  long generations = 0;
  std::string value(static_cast<size_t>(size), 'x');
  for (long i = 0; i < calls; i++) {
    const std::string name = "latency.k" + std::to_string(i % names);
    value[0] = static_cast<char>('a' + i % 26);
    value[1] = static_cast<char>('a' + (i / 26) % 26);
    const auto start = std::chrono::steady_clock::now();
    GVariant *reply =
        g_dbus_connection_call_sync(bus, kelvane::kBusName, kelvane::kObjectPath, kelvane::kInterfaceName,
                                    "SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str()),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (reply == nullptr) {
      std::fprintf(stderr, "snapshot_write_latency: %s\n", error->message);
      return 2;
    }
    g_variant_unref(reply);
    if (snapshot != nullptr && !kelvane_snapshot_is_live(snapshot)) {
      generations++;
      if (kelvane_snapshot_reopen(snapshot) != 0) return 2;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
  };
  std::printf(
      "{\"p50_s\": %.6g, \"p99_s\": %.6g, \"p999_s\": %.6g, \"max_s\": %.6g, \"generations\": %ld, "
      "\"calls\": %ld}\n",
      at(0.5), at(0.99), at(0.999), latencies.back(), generations, calls);
  kelvane_snapshot_close(snapshot);
  g_object_unref(bus);
  return 0;
}
