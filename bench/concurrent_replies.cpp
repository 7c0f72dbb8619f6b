// Many large replies at once against a real kelvaned, whose pid is given
// to read its /proc/PID files. Prints one JSON object.
//
//   concurrent_replies --pid PID --getters N --listers N
//     N connections each with one GetParameters([]) and N each with one
//     Store1.List(""), all sent before the first reply comes; kelvaned's
//     resident set before them and its peak meanwhile (VmHWM, reset first
//     through /proc/PID/clear_refs).
//
//   concurrent_replies --pid PID --lists N
//     N Store1.List("") one after the other; the resident set before the
//     first and 1 s after the last.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

long status_bytes(long pid, const char *field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0)
      return std::strtol(line.c_str() + key.size(), nullptr, 10) * 1024;
  return 0;
}

struct Outcome {
  int answered = 0;
  int failed = 0;
  std::string first_error;
};

void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  auto *outcome = static_cast<Outcome *>(data);
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  outcome->answered++;
  if (!reply) {
    outcome->failed++;
    if (outcome->first_error.empty()) outcome->first_error = error_message(error);
  }
}

void call(GDBusConnection *connection, bool list, Outcome *outcome) {
  g_dbus_connection_call(
      connection, kBusName, kObjectPath, list ? kStoreInterfaceName : kInterfaceName,
      list ? "List" : "GetParameters",
      list ? g_variant_new("(s)", "") : g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 600000, nullptr, on_reply, outcome);
}

int concurrent(long pid, int getters, int listers) {
  const char *address = bus_address_or_exit("DBUS_SYSTEM_BUS_ADDRESS");
  std::vector<GRef<GDBusConnection>> connections;
  for (int i = 0; i < getters + listers; i++) connections.push_back(connect_or_exit(address));
  {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5\n";
  }
  const long before = status_bytes(pid, "VmRSS");
  Outcome outcome;
  const gint64 start = g_get_monotonic_time();
  for (int i = 0; i < getters + listers; i++) call(connections[i].get(), i >= getters, &outcome);
  while (outcome.answered < getters + listers) g_main_context_iteration(nullptr, TRUE);
  const double seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
  const long peak = status_bytes(pid, "VmHWM");
  // A call that waited past the bus's reply timeout counts as failed; the
  // driver reports it beside the memory.
  if (!outcome.first_error.empty())
    std::fprintf(stderr, "concurrent_replies: %s\n", outcome.first_error.c_str());
  std::printf(
      "{\"getters\": %d, \"listers\": %d, \"failed\": %d, \"rss_before\": %ld, \"peak\": %ld, "
      "\"seconds\": %g}\n",
      getters, listers, outcome.failed, before, peak, seconds);
  return 0;
}

int sequential(long pid, int lists) {
  auto connection = adopt_ref(system_bus_or_exit());
  const long before = resident_bytes(pid);
  for (int i = 0; i < lists; i++) {
    Outcome outcome;
    call(connection.get(), true, &outcome);
    while (outcome.answered == 0) g_main_context_iteration(nullptr, TRUE);
    if (outcome.failed != 0) return 1;
  }
  // What the service gives back once the replies have left.
  g_usleep(G_USEC_PER_SEC);
  const long after = resident_bytes(pid);
  std::printf("{\"lists\": %d, \"rss_before\": %ld, \"rss_after\": %ld}\n", lists, before, after);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  long pid = 0;
  int getters = 0, listers = 0, lists = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--pid") pid = std::strtol(argv[i + 1], nullptr, 10);
    if (option == "--getters") getters = std::atoi(argv[i + 1]);
    if (option == "--listers") listers = std::atoi(argv[i + 1]);
    if (option == "--lists") lists = std::atoi(argv[i + 1]);
  }
  if (pid <= 0 || (lists > 0) == (getters + listers > 0)) {
    std::fprintf(stderr, "usage: concurrent_replies --pid PID (--getters N --listers N | --lists N)\n");
    return 2;
  }
  return lists > 0 ? sequential(pid, lists) : concurrent(pid, getters, listers);
}
