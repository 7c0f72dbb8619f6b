// One kelvaned on a large store, from its start to its stop: how long it
// takes to load the store and own its name, its resident set then, and how
// its SynchParameters behaves: the time of one after a change, another
// connection's GetParameter round trips while it runs against the same
// calls when nothing is being written, and whether a SynchParameters with
// nothing changed leaves the store file alone. Prints one JSON object.
//
//   store_scale --kelvaned PATH --config PATH --store PATH --probe NAME [--sync-rounds N]
//
// DBUS_SYSTEM_BUS_ADDRESS names the bus; the store file is made by the
// caller.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvane_names.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
  return -1;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

GVariant *call(GDBusConnection *connection, const char *method, GVariant *args, const char *reply) {
  GError *error = nullptr;
  GVariant *result = g_dbus_connection_call_sync(connection, kelvane::kBusName, kelvane::kObjectPath,
                                                 kelvane::kInterfaceName, method, args, G_VARIANT_TYPE(reply),
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (result == nullptr) {
    std::fprintf(stderr, "store_scale: %s: %s\n", method, error->message);
    std::exit(1);
  }
  return result;
}

// One GetParameter round trip, in seconds.
double probe(GDBusConnection *connection, const std::string &name) {
  const auto start = Clock::now();
  g_variant_unref(call(connection, "GetParameter", g_variant_new("(s)", name.c_str()), "(s)"));
  return seconds_since(start);
}

struct FileState {
  ino_t inode;
  struct timespec mtime;
  bool operator==(const FileState &other) const {
    return inode == other.inode && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
  }
};

FileState file_state(const std::string &path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {0, {0, 0}};
  return {info.st_ino, info.st_mtim};
}

}  // namespace

int main(int argc, char **argv) {
  std::string kelvaned, config, store, probe_name;
  int sync_rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--kelvaned")
      kelvaned = argv[i + 1];
    else if (option == "--config")
      config = argv[i + 1];
    else if (option == "--store")
      store = argv[i + 1];
    else if (option == "--probe")
      probe_name = argv[i + 1];
    else if (option == "--sync-rounds")
      sync_rounds = std::atoi(argv[i + 1]);
  }
  if (kelvaned.empty() || store.empty() || probe_name.empty()) {
    std::fprintf(stderr, "usage: store_scale --kelvaned PATH --config PATH --store PATH --probe NAME\n");
    return 2;
  }
  GError *error = nullptr;
  GDBusConnection *watcher = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (watcher == nullptr) {
    std::fprintf(stderr, "store_scale: %s\n", error->message);
    return 1;
  }
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  const guint watch = g_bus_watch_name_on_connection(
      watcher, kelvane::kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop *>(data));
      },
      nullptr, loop, nullptr);

  // From the fork to the name on the bus: the store is loaded before the
  // name is asked for.
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    // No pid file: run as root on the system bus, it would take the
    // machine's own.
    execl(kelvaned.c_str(), kelvaned.c_str(), "--system", "--config", config.c_str(), "--store",
          store.c_str(), "--write-delay", "never", "--pid-file", "", "--snapshot", "",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  g_main_loop_run(loop);
  const double load = seconds_since(start);
  g_bus_unwatch_name(watch);
  const long rss = rss_bytes(child);

  // A connection of its own, so that the probes never queue behind it.
  const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  GDBusConnection *syncer = g_dbus_connection_new_for_address_sync(
      address != nullptr ? address : "",
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (syncer == nullptr) {
    std::fprintf(stderr, "store_scale: %s\n", error->message);
    return 1;
  }
  std::vector<double> idle_p99, busy_p99, sync_seconds;
  size_t busy_samples = 0;
  bool unchanged = true;
  for (int round = 0; round < sync_rounds; round++) {
    // Idle first, as many calls as the sync below lasted (at least 1000).
    const size_t wanted = std::max<size_t>(1000, busy_samples);
    std::vector<double> idle;
    for (size_t i = 0; i < wanted; i++) idle.push_back(probe(watcher, probe_name));
    idle_p99.push_back(percentile(idle, 0.99));

    const std::string value = "changed in round " + std::to_string(round);
    g_variant_unref(
        call(syncer, "SetParameter", g_variant_new("(ss)", probe_name.c_str(), value.c_str()), "(i)"));
    std::atomic<bool> done{false};
    double sync_time = 0;
    std::thread synchronise([&] {
      const auto begun = Clock::now();
      g_variant_unref(call(syncer, "SynchParameters", nullptr, "(i)"));
      sync_time = seconds_since(begun);
      done = true;
    });
    std::vector<double> busy;
    while (!done) busy.push_back(probe(watcher, probe_name));
    synchronise.join();
    busy_samples = busy.size();
    busy_p99.push_back(percentile(busy, 0.99));
    sync_seconds.push_back(sync_time);

    // Nothing changed since: the file must stay as it is.
    const FileState before = file_state(store);
    g_variant_unref(call(syncer, "SynchParameters", nullptr, "(i)"));
    if (!(file_state(store) == before)) unchanged = false;
  }
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf(
      "{\"load_s\": %.6f, \"rss\": %ld, \"idle_p99_s\": %.9f, \"busy_p99_s\": %.9f, \"busy_samples\": %zu, "
      "\"sync_s\": %.6f, \"unchanged\": %s}\n",
      load, rss, median(idle_p99), median(busy_p99), busy_samples, median(sync_seconds),
      unchanged ? "true" : "false");
  g_object_unref(syncer);
  g_object_unref(watcher);
  g_main_loop_unref(loop);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
