// Writes against reads under many callers: client processes, each on a
// connection of its own, keep pipelined calls in flight against kelvaned
// on the system bus (DBUS_SYSTEM_BUS_ADDRESS), all at once; a round is
// every client making its calls of one method, rounds alternating between
// SetParameter and GetParameter. Prints one JSON object with each side's
// median throughput over all clients, and the CPU time per call of
// kelvaned's main thread, of its other threads (GDBus's worker, which reads
// and writes the socket) and of dbus-daemon.
//
//   bench_writes_reads [--clients N] [--calls N] [--window N] [--rounds N]
//
// The children are forked before the parent touches GIO, so that no
// thread of GLib's is copied half-way; each client writes a parameter of
// its own, with a new value on every call, so that each write is a change
// that is announced and written behind, and reads it back.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "glib_ptr.h"

using namespace kelvane;
using namespace kelvane::bench;

namespace {

struct Settings {
  int clients = 32;
  int calls = 500;
  int window = 32;
  int rounds = 9;
};

// What a round asks of every client.
constexpr char kRead = 'g';
constexpr char kWrite = 's';
constexpr char kQuit = 'q';
constexpr char kDone = '+';
constexpr char kFailed = '!';

struct Client {
  GDBusConnection *connection;
  std::string name;
  bool write = false;
  long serial = 0;
};

void on_reply(GObject *source, GAsyncResult *res, gpointer user_data) {
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
  // One line per client is enough to say why.
  static bool told = false;
  if (!reply && !told) {
    std::fprintf(stderr, "bench_writes_reads: %s\n", error_message(error));
    told = true;
  }
  static_cast<PipelinedCalls *>(user_data)->complete(static_cast<bool>(reply));
}

void start_call(gpointer target, PipelinedCalls *calls) {
  auto *client = static_cast<Client *>(target);
  if (client->write) {
    const std::string value = std::string(kValue) + " " + std::to_string(client->serial++);
    g_dbus_connection_call(client->connection, kBusName, kObjectPath, kInterfaceName, "SetParameter",
                           g_variant_new("(ss)", client->name.c_str(), value.c_str()), G_VARIANT_TYPE("(i)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_reply, calls);
  } else {
    g_dbus_connection_call(client->connection, kBusName, kObjectPath, kInterfaceName, "GetParameter",
                           g_variant_new("(s)", client->name.c_str()), G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_reply, calls);
  }
}

[[noreturn]] void run_client(int index, int commands, int results, const Settings &settings) {
  ContextScope scope;
  GUniqueOutPtr<GError> error;
  GUniquePtr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  GRef<GDBusConnection> connection;
  if (address)
    connection = adopt_ref(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
  if (!connection) {
    std::fprintf(stderr, "bench_writes_reads: client %d: %s\n", index, error_message(error));
    _exit(1);
  }
  Client client{connection.get(), "bench.writer." + std::to_string(index)};
  char command = kQuit;
  while (read(commands, &command, 1) == 1 && command != kQuit) {
    client.write = command == kWrite;
    PipelinedCalls calls(start_call, &client, settings.calls, settings.window);
    const char answer = calls.run() == 0 ? kDone : kFailed;
    if (write(results, &answer, 1) != 1) _exit(1);
  }
  connection = nullptr;
  _exit(0);
}

guint32 process_of(GDBusConnection *bus, const char *name) {
  auto reply = adopt_ref(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                     g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  guint32 pid = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &pid);
  return pid;
}

// Nanoseconds on a CPU of @pid's main thread (the one with its id) and of
// its other threads together; none for a pid of 0.
std::pair<double, double> cpu_ns(guint32 pid) {
  double main_thread = 0, others = 0;
  if (pid == 0) return {main_thread, others};
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  GUniquePtr<GDir> tasks(g_dir_open(dir.c_str(), 0, nullptr));
  if (tasks == nullptr) return {main_thread, others};
  while (const gchar *task = g_dir_read_name(tasks.get())) {
    std::ifstream stat(dir + "/" + task + "/schedstat");
    double on_cpu = 0;
    if (!(stat >> on_cpu)) continue;
    (std::to_string(pid) == task ? main_thread : others) += on_cpu;
  }
  return {main_thread, others};
}

struct Side {
  std::vector<double> rate;
  std::vector<double> service_main_cpu;
  std::vector<double> service_other_cpu;
  std::vector<double> bus_cpu;
};

}  // namespace

int main(int argc, char **argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) settings.clients = value;
    if (std::strcmp(argv[i], "--calls") == 0) settings.calls = value;
    if (std::strcmp(argv[i], "--window") == 0) settings.window = value;
    if (std::strcmp(argv[i], "--rounds") == 0) settings.rounds = value;
  }
  int results[2];
  if (pipe(results) != 0) return 2;
  std::vector<int> commands;
  std::vector<pid_t> children;
  for (int i = 0; i < settings.clients; i++) {
    int command[2];
    if (pipe(command) != 0) return 2;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
      close(command[1]);
      close(results[0]);
      for (int fd : commands) close(fd);
      run_client(i, command[0], results[1], settings);
    }
    close(command[0]);
    commands.push_back(command[1]);
    children.push_back(child);
  }
  close(results[1]);

  GRef<GDBusConnection> bus = adopt_ref(system_bus_or_exit());
  const guint32 service = process_of(bus.get(), kBusName);
  const guint32 daemon = process_of(bus.get(), "org.freedesktop.DBus");
  const double total = static_cast<double>(settings.clients) * settings.calls;
  bool failed = false;
  // All clients make one round of @method; returns its seconds.
  auto round = [&](char method, Side *side) {
    const auto service_before = cpu_ns(service);
    const auto bus_before = cpu_ns(daemon);
    const gint64 start = g_get_monotonic_time();
    for (int fd : commands)
      if (write(fd, &method, 1) != 1) failed = true;
    for (int i = 0; i < settings.clients; i++) {
      char answer = kFailed;
      if (read(results[0], &answer, 1) != 1 || answer != kDone) failed = true;
    }
    const double seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
    if (side == nullptr) return;
    side->rate.push_back(total / seconds);
    const auto service_after = cpu_ns(service);
    const auto bus_after = cpu_ns(daemon);
    side->service_main_cpu.push_back((service_after.first - service_before.first) / total);
    side->service_other_cpu.push_back((service_after.second - service_before.second) / total);
    side->bus_cpu.push_back((bus_after.first + bus_after.second - bus_before.first - bus_before.second) /
                            total);
  };
  // Every client known to the service, and its parameter there, before
  // anything is timed.
  round(kWrite, nullptr);
  round(kRead, nullptr);
  Side reads, writes;
  for (int i = 0; i < settings.rounds && !failed; i++) {
    if (i % 2 == 0) {
      round(kRead, &reads);
      round(kWrite, &writes);
    } else {
      round(kWrite, &writes);
      round(kRead, &reads);
    }
  }
  for (int fd : commands) {
    const char quit = kQuit;
    if (write(fd, &quit, 1) != 1) failed = true;
    close(fd);
  }
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
  }
  if (failed) {
    std::fprintf(stderr, "bench_writes_reads: calls failed\n");
    return 1;
  }
  std::printf(
      "{\"clients\": %d, \"calls\": %d, \"window\": %d, \"rounds\": %d, \"read_per_s\": %.1f, "
      "\"write_per_s\": %.1f, \"read_main_cpu_ns\": %.0f, \"write_main_cpu_ns\": %.0f, "
      "\"read_other_cpu_ns\": %.0f, \"write_other_cpu_ns\": %.0f, \"read_bus_cpu_ns\": %.0f, "
      "\"write_bus_cpu_ns\": %.0f}\n",
      settings.clients, settings.calls, settings.window, settings.rounds, median(reads.rate),
      median(writes.rate), median(reads.service_main_cpu), median(writes.service_main_cpu),
      median(reads.service_other_cpu), median(writes.service_other_cpu), median(reads.bus_cpu),
      median(writes.bus_cpu));
  return 0;
}
