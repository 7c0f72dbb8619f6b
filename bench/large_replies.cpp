// GetParameters with no names (every parameter) against a real kelvaned,
// whose pid is given to read its /proc/PID files. Prints one JSON object.
//
//   large_replies --pid PID --refusals N
//     The store is expected to be too large for one message: N refused
//     calls alternating with N GetParameters of one unknown name (the same
//     method and queue, an empty reply), round trips and kelvaned's CPU
//     time per call (every thread's schedstat), and its resident set
//     before the first refused call and after the last.
//
//   large_replies --pid PID --rounds N --name NAME
//     The store is expected to fit: N rounds of a SetParameter of NAME,
//     then two GetParameters, the first after the change and the second;
//     round trips and kelvaned's CPU time of each.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

struct Timed {
  double wall_ms;
  double cpu_ms;
};

// One blocking call; exits unless it ends as @expect_error says. The error
// text of a refusal goes into @error_text.
Timed timed_call(GDBusConnection *connection, long pid, const char *method, GVariant *arguments,
                 bool expect_error, std::string *error_text = nullptr) {
  GRef<GVariant> owned(arguments);
  const double cpu_start = process_cpu_ns(pid);
  const gint64 start = g_get_monotonic_time();
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(g_dbus_connection_call_sync(connection, kBusName, kObjectPath, kInterfaceName,
                                                     method, owned.get(), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                     120000, nullptr, error.out()));
  const gint64 end = g_get_monotonic_time();
  const double cpu_end = process_cpu_ns(pid);
  if (static_cast<bool>(reply) == expect_error) {
    std::fprintf(stderr, "large_replies: %s %s: %s\n", method, expect_error ? "was not refused" : "failed",
                 error_message(error));
    std::exit(1);
  }
  if (error_text != nullptr && error) {
    g_dbus_error_strip_remote_error(error.get());
    *error_text = error->message;
  }
  return {static_cast<double>(end - start) / 1000.0, (cpu_end - cpu_start) / 1e6};
}

GVariant *all_names() { return g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)); }

// @text as a JSON string; UTF-8 stays as it is.
std::string json_string(const std::string &text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    quoted += c;
  }
  return quoted + "\"";
}

int refusals(GDBusConnection *connection, long pid, int count) {
  const char *unknown[] = {"bench.no.such.name", nullptr};
  // What any first call costs (GIO's threads and buffers) is not counted.
  for (int i = 0; i < 10; i++)
    timed_call(connection, pid, "GetParameters", g_variant_new("(^as)", unknown), false);
  const long rss_before = resident_bytes(pid);
  std::vector<double> refused_ms, empty_ms, difference_ms, refused_cpu, empty_cpu;
  std::string text;
  for (int i = 0; i < count; i++) {
    // Alternating which goes first, so that neither always follows the other.
    Timed refused{}, empty{};
    if (i % 2 == 0) {
      refused = timed_call(connection, pid, "GetParameters", all_names(), true, &text);
      empty = timed_call(connection, pid, "GetParameters", g_variant_new("(^as)", unknown), false);
    } else {
      empty = timed_call(connection, pid, "GetParameters", g_variant_new("(^as)", unknown), false);
      refused = timed_call(connection, pid, "GetParameters", all_names(), true, &text);
    }
    refused_ms.push_back(refused.wall_ms);
    empty_ms.push_back(empty.wall_ms);
    difference_ms.push_back(refused.wall_ms - empty.wall_ms);
    refused_cpu.push_back(refused.cpu_ms);
    empty_cpu.push_back(empty.cpu_ms);
  }
  const long rss_after = resident_bytes(pid);
  std::printf(
      "{\"calls\": %d, \"refused_ms\": %g, \"empty_ms\": %g, \"difference_ms\": %g, \"refused_cpu_ms\": %g, "
      "\"empty_cpu_ms\": %g, \"rss_before\": %ld, \"rss_after\": %ld, \"error\": %s}\n",
      count, median(refused_ms), median(empty_ms), median(difference_ms), median(refused_cpu),
      median(empty_cpu), rss_before, rss_after, json_string(text).c_str());
  return 0;
}

int rounds(GDBusConnection *connection, long pid, int count, const char *name) {
  std::vector<double> first_ms, second_ms, ratio, first_cpu, second_cpu, cpu_ratio;
  for (int i = 0; i < count; i++) {
    const std::string value = "round " + std::to_string(i);
    timed_call(connection, pid, "SetParameter", g_variant_new("(ss)", name, value.c_str()), false);
    const Timed first = timed_call(connection, pid, "GetParameters", all_names(), false);
    const Timed second = timed_call(connection, pid, "GetParameters", all_names(), false);
    first_ms.push_back(first.wall_ms);
    second_ms.push_back(second.wall_ms);
    ratio.push_back(second.wall_ms / first.wall_ms);
    first_cpu.push_back(first.cpu_ms);
    second_cpu.push_back(second.cpu_ms);
    cpu_ratio.push_back(second.cpu_ms / first.cpu_ms);
  }
  std::printf(
      "{\"rounds\": %d, \"first_ms\": %g, \"second_ms\": %g, \"ratio\": %g, \"first_cpu_ms\": %g, "
      "\"second_cpu_ms\": %g, \"cpu_ratio\": %g}\n",
      count, median(first_ms), median(second_ms), median(ratio), median(first_cpu), median(second_cpu),
      median(cpu_ratio));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  long pid = 0;
  int refusal_count = 0;
  int round_count = 0;
  const char *name = "bench.name";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--pid")
      pid = std::strtol(argv[i + 1], nullptr, 10);
    else if (option == "--refusals")
      refusal_count = std::atoi(argv[i + 1]);
    else if (option == "--rounds")
      round_count = std::atoi(argv[i + 1]);
    else if (option == "--name")
      name = argv[i + 1];
  }
  if (pid <= 0 || (refusal_count <= 0) == (round_count <= 0)) {
    std::fprintf(stderr, "usage: large_replies --pid PID (--refusals N | --rounds N [--name NAME])\n");
    return 2;
  }
  auto connection = adopt_ref(system_bus_or_exit());
  return refusal_count > 0 ? refusals(connection.get(), pid, refusal_count)
                           : rounds(connection.get(), pid, round_count, name);
}
