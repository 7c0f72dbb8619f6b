// Resident memory of a program that makes many one-shot calls and runs no
// main loop: a warm-up, then the calls, with the resident set size read
// from /proc/self/status after each phase. The program holds the system bus
// connection meanwhile, as a program that makes many calls should; a last
// phase of --fresh-calls drops it, so that each of those calls connects
// anew. Prints one JSON object.
//
//   memory_growth [--warmup N] [--calls N] [--fresh-calls N] [--seconds LIMIT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_common.h"
#include "glib_ptr.h"
#include "parameter_client.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

long resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
  return -1;
}

// Makes up to @count calls, stopping at @deadline; returns the number made.
long calls(long count, gint64 deadline) {
  for (long i = 0; i < count; i++) {
    GUniquePtr<char> value(policykit_kelvane_get_param(kParameter));
    if (!value) {
      std::fprintf(stderr, "memory_growth: call %ld failed\n", i);
      std::exit(1);
    }
    if ((i & 255) == 0 && g_get_monotonic_time() > deadline) return i + 1;
  }
  return count;
}

}  // namespace

int main(int argc, char **argv) {
  long warmup = 1000, count = 100000, fresh = 0;
  double seconds = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--calls") == 0) count = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--fresh-calls") == 0) fresh = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  GRef<GDBusConnection> bus = adopt_ref(system_bus_or_exit());
  seed_parameters(bus.get(), kBusName);
  const gint64 start = g_get_monotonic_time();
  const gint64 deadline = start + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  calls(warmup, deadline);
  const long warm = resident_bytes();
  const gint64 measured = g_get_monotonic_time();
  const long made = calls(count, deadline);
  const long after = resident_bytes();
  const double elapsed = static_cast<double>(g_get_monotonic_time() - measured) / G_USEC_PER_SEC;

  bus.reset();
  calls(fresh > 0 ? 100 : 0, deadline);
  const long fresh_warm = resident_bytes();
  const long fresh_made = calls(fresh, deadline);
  const long fresh_after = resident_bytes();
  std::printf(
      "{\"warmup\": %ld, \"calls\": %ld, \"rss_warm\": %ld, \"rss_after\": %ld, \"seconds\": %.3f, "
      "\"fresh_calls\": %ld, \"fresh_rss_warm\": %ld, \"fresh_rss_after\": %ld}\n",
      warmup, made, warm, after, elapsed, fresh_made, fresh_warm, fresh_after);
  return 0;
}
