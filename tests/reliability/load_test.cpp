// kelvaned under load: 32 client threads, and separately 32 client
// processes, each making 2 000 mixed calls through the library's typed
// proxy, with writes to names that every client shares and to names of its
// own. Every reply must be right, the final state of each shared name must
// be a write that no later-started acknowledged write can have replaced
// (the last acknowledged write, for a register), and the service's resident
// memory must not grow between a run of 1 000 calls and one of 64 000.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "glib_ptr.h"
#include "store.h"
#include "policykit_kelvane_generated_dbus.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

// Both load tests use this count, for threads and for processes, and check_run multiplies it by
// kCallsPerClient for the total it demands: 32 x 2 000 = 64 000 calls.
constexpr int kClients = 32;
constexpr int kCallsPerClient = 2000;
constexpr int kSharedNames = 16;
constexpr int kWarmUpCalls = 1000;
// Resident memory the service may gain between the two runs.
constexpr long kAllowedGrowthKiB = 2048;

// Holds the client's index in a child process. LoadChild.Client skips itself when the variable is
// unset, so an ordinary run of the program does not start a stray client.
constexpr const char *kChildVariable = "KELVANE_LOAD_CHILD";
// Starts each line a child prints for its parent, which drops the others, such as the test
// framework's own output on the same stream.
constexpr const char *kMark = "@@ ";

std::string shared_name(int i) { return "load.shared." + std::to_string(i); }
// The run is part of the name because run_client starts with no remembered value. If the warm-up
// and the main run shared a name, a value left by the first would be reported as a wrong read in
// the second.
std::string own_name(const std::string &run, int client) {
  return "load." + run + ".client." + std::to_string(client);
}

// An acknowledged write to a shared name: when its call started and when
// its answer came, on the system-wide monotonic clock.
struct Write {
  std::string name;
  // "c" + client + "." + call index, for instance "c7.12". No two writes of one run have the same
  // value, so check_run can tell from a value read back which write set it.
  std::string value;
  // Taken just before the call and just after its answer, in microseconds, so the service applied
  // the write somewhere between the two.
  gint64 started = 0;
  gint64 acknowledged = 0;
};

// Returned directly by run_client in the threaded test, and rebuilt from a child's printed lines
// in the process test. The count of wrong replies is complete even where the list of problems is
// cut short.
struct ClientResult {
  int calls = 0;
  int wrong = 0;
  std::vector<std::string> problems;  // the first few wrong replies
  std::vector<Write> writes;
};

// Blocks until the proxy is built. On failure it prints the reason and returns null, which callers
// must check. The flags skip loading properties and subscribing to signals, neither of which the
// clients use.
GRef<PolicyKitKelvane> service_proxy() {
  GUniqueOutPtr<GError> error;
  auto proxy = adopt_ref(policy_kit_kelvane_proxy_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      kBusName, kPath, nullptr, error.out()));
  if (proxy == nullptr) {
    std::fprintf(stderr, "no proxy: %s\n", error->message);
  }
  return proxy;
}

// One client: @calls mixed calls, seeded. Its own name is written only by
// it, so every read of it must give its last write back.
ClientResult run_client(PolicyKitKelvane *proxy, const std::string &run, int client, int calls,
                        guint32 seed) {
  ClientResult result;
  // Each client gets its own sequence, and the same seed gives the same choice of calls again,
  // though not the same interleaving between clients. The unsigned sum may wrap without harm.
  std::mt19937 random(seed + static_cast<guint32>(client));
  const std::string mine = own_name(run, client);
  // The last acknowledged value of its own name. Empty means none yet, which is unambiguous
  // because the values written, "own 0" and so on, are never empty.
  std::string my_value;
  // Counts every problem but keeps the text of the first five. One GetParameters reply can fail
  // three separate checks, so the count may exceed the number of bad calls.
  auto wrong = [&](const std::string &what) {
    result.wrong++;
    if (result.problems.size() < 5) result.problems.push_back(what);
  };
  for (int i = 0; i < calls; i++, result.calls++) {
    const unsigned kind = random() % 100;
    GUniqueOutPtr<GError> error;
    // The thresholds split the calls 40/20/20/18/2 per cent. Of 2 000 calls that is about 800
    // shared writes, 400 own writes, 400 own reads, 360 paired reads and 40 synchronisations.
    if (kind < 40) {  // a write to a shared name
      Write write{shared_name(static_cast<int>(random() % kSharedNames)),
                  "c" + std::to_string(client) + "." + std::to_string(i), g_get_monotonic_time(), 0};
      gint out = 0;
      const bool ok = policy_kit_kelvane_call_set_parameter_sync(
          proxy, write.name.c_str(), write.value.c_str(), &out, nullptr, error.out());
      write.acknowledged = g_get_monotonic_time();
      // The service answers 1 for a stored write. With any other answer there is no GError, so the
      // message falls back to the number. Only acknowledged writes are recorded, as check_run
      // reasons from those alone.
      if (!ok || out != 1) {
        wrong("SetParameter " + write.name + ": " + (error ? error->message : std::to_string(out)));
      } else {
        result.writes.push_back(std::move(write));
      }
    } else if (kind < 60) {  // a write to its own name
      const std::string value = "own " + std::to_string(i);
      gint out = 0;
      if (!policy_kit_kelvane_call_set_parameter_sync(proxy, mine.c_str(), value.c_str(), &out, nullptr,
                                                      error.out()) ||
          out != 1) {
        wrong("SetParameter " + mine + ": " + (error ? error->message : std::to_string(out)));
      } else {
        my_value = value;
      }
    } else if (kind < 80) {  // a read of its own name
      gchar *value = nullptr;
      // Before the first acknowledged write the only right outcome is the UnknownParameter remote
      // error, and a value is wrong. After it, only that exact value is right, and any error is
      // wrong.
      if (policy_kit_kelvane_call_get_parameter_sync(proxy, mine.c_str(), &value, nullptr, error.out())) {
        if (my_value.empty() || my_value != value) wrong("GetParameter " + mine + " = " + value);
        g_free(value);
      } else if (!my_value.empty() || !g_dbus_error_is_remote_error(error.get()) ||
                 g_strcmp0(GUniquePtr<char>(g_dbus_error_get_remote_error(error.get())).get(),
                           "com.zolt.PolicyKitKelvane.Error.UnknownParameter") != 0) {
        wrong("GetParameter " + mine + ": " + error->message);
      }
    } else if (kind < 98) {  // its own name and a shared one together
      const std::string shared = shared_name(static_cast<int>(random() % kSharedNames));
      const gchar *names[] = {mine.c_str(), shared.c_str(), nullptr};
      GVariant *values = nullptr;
      if (policy_kit_kelvane_call_get_parameters_sync(proxy, names, &values, nullptr, error.out())) {
        GRef<GVariant> owned = adopt_ref(values);
        const gchar *seen = nullptr;
        const bool has_mine = g_variant_lookup(values, mine.c_str(), "&s", &seen) != FALSE;
        // A name without a value is expected to be absent from the dictionary, so presence must
        // match whether this client has written yet. The string seen is borrowed from the
        // dictionary and lives only as long as owned does.
        if (has_mine != !my_value.empty() || (has_mine && my_value != seen))
          wrong("GetParameters " + mine + " = " + (seen ? seen : "(none)"));
        const gchar *other = nullptr;
        // Other clients write the shared name at the same time, so its exact value cannot be
        // predicted. It may be absent, but if present it must have the "c" prefix of shared
        // writes.
        if (g_variant_lookup(values, shared.c_str(), "&s", &other) && !g_str_has_prefix(other, "c"))
          wrong("GetParameters " + shared + " = " + other);
        if (g_variant_n_children(values) > 2) wrong("GetParameters: more than was asked for");
      } else {
        wrong(std::string("GetParameters: ") + error->message);
      }
    } else {  // a synchronisation
      gint out = 0;
      if (!policy_kit_kelvane_call_synch_parameters_sync(proxy, &out, nullptr, error.out()) || out != 1)
        wrong(std::string("SynchParameters: ") + (error ? error->message : std::to_string(out)));
    }
  }
  return result;
}

// Returns -1 if the file cannot be read or has no such line. The offset 6 skips "VmRSS:", and
// strtol then passes over the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long resident_kib(pid_t pid) {
  GUniquePtr<char> status;
  gchar *text = nullptr;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return -1;
  status.reset(text);
  const char *line = strstr(text, "VmRSS:");
  return line != nullptr ? std::strtol(line + 6, nullptr, 10) : -1;
}

// Asks the bus daemon which process owns the service's name, so the memory measured belongs to the
// process that answers the calls. Returns 0 if the daemon gives no answer.
pid_t owner_pid() {
  GRef<GDBusConnection> bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  guint32 pid = 0;
  if (reply != nullptr) g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

// Checks the replies and the final state, read back from the service and
// from its store file after a synchronisation.
void check_run(const std::vector<ClientResult> &results, PolicyKitKelvane *proxy, const std::string &store) {
  int calls = 0, wrong = 0;
  // Groups the writes of all clients by name. The pointers refer into the caller's results, which
  // must stay unchanged while this map is in use.
  std::map<std::string, std::vector<const Write *>> writes;
  for (const ClientResult &result : results) {
    calls += result.calls;
    wrong += result.wrong;
    for (const std::string &problem : result.problems) ADD_FAILURE() << problem;
    for (const Write &write : result.writes) writes[write.name].push_back(&write);
  }
  // Also catches a client that ended early: a child that printed nothing leaves its count at 0.
  // The warm-up results cannot be passed here, since their total is smaller.
  EXPECT_EQ(calls, kClients * kCallsPerClient);
  EXPECT_EQ(wrong, 0);
  gint out = 0;
  // Must come before the file is read, and after all clients have finished, so that the file and
  // the service can be compared name by name.
  ASSERT_TRUE(policy_kit_kelvane_call_synch_parameters_sync(proxy, &out, nullptr, nullptr));
  const service::ParameterMap stored = service::read_parameter_file(store, false);
  for (const auto &[name, list] : writes) {
    GUniquePtr<char> final_value;
    gchar *value = nullptr;
    ASSERT_TRUE(policy_kit_kelvane_call_get_parameter_sync(proxy, name.c_str(), &value, nullptr, nullptr))
        << name;
    final_value.reset(value);
    const Write *final_write = nullptr;
    for (const Write *write : list)
      if (write->value == value) final_write = write;
    ASSERT_NE(final_write, nullptr) << name << " = " << value << ", which no acknowledged write set";
    // If the final write was acknowledged at 500, one started at 501 must have replaced it, so
    // finding the older value is a failure. One started at 480 overlapped it, and either order is
    // allowed.
    for (const Write *write : list)
      EXPECT_FALSE(write->started > final_write->acknowledged)
          << name << " = " << value << ", but " << write->value << " was written after it was acknowledged";
    EXPECT_EQ(stored.at(name), value) << "the store file differs from the service for " << name;
  }
  std::printf("%d calls, %zu shared names checked\n", calls, writes.size());
}

// ---------------------------------------------------------------------------

TEST(Load, ThirtyTwoThreadsAndFlatMemory) {
  const guint32 seed = g_random_int();
  std::printf("load seed %u\n", seed);
  TempDir dir;
  Kelvaned service({"--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  auto proxy = service_proxy();
  ASSERT_NE(proxy, nullptr);
  const pid_t pid = owner_pid();
  ASSERT_GT(pid, 0);

  // The results are sized before any thread starts and each thread fills only its own slot, so no
  // lock is needed. Joining before the return keeps the captured references valid. All threads
  // share one proxy.
  auto run_threads = [&](const std::string &run, int calls_each) {
    std::vector<ClientResult> results(kClients);
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; t++)
      threads.emplace_back([&, t] { results[t] = run_client(proxy.get(), run, t, calls_each, seed); });
    for (auto &thread : threads) thread.join();
    return results;
  };

  // Warm-up: the first 1 000 calls.
  const auto warm = run_threads("warm-up", kWarmUpCalls / kClients + 1);
  // 1 000 / 32 is 31 in integer division, plus one is 32, so the warm-up makes 32 x 32 = 1 024
  // calls.
  for (const auto &result : warm) EXPECT_EQ(result.wrong, 0);
  // Read after the warm-up, so that what the service allocates on first use does not count as
  // growth. The second reading is likewise taken before check_run makes further calls.
  const long before = resident_kib(pid);
  const gint64 start = g_get_monotonic_time();
  const auto results = run_threads("threads", kCallsPerClient);
  const double seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
  const long after = resident_kib(pid);
  check_run(results, proxy.get(), dir.file("parameters"));
  std::printf(
      "threads: %d calls in %.1f s; kelvaned resident memory %ld KiB after 1 000 calls, %ld KiB after %d\n",
      kClients * kCallsPerClient, seconds, before, after, kClients * kCallsPerClient);
  RecordProperty("resident_growth_kib", static_cast<int>(after - before));
#if defined(__SANITIZE_ADDRESS__)
  std::printf("resident memory not judged: the sanitizers keep freed memory in quarantine\n");
#else
  // A failed reading is -1 and is rejected here, since it would make the difference below
  // meaningless.
  EXPECT_GT(before, 0);
  EXPECT_LE(after - before, kAllowedGrowthKiB)
      << "kelvaned grew from " << before << " KiB to " << after << " KiB";
#endif
}

TEST(LoadChild, Client) {
  const gchar *which = g_getenv(kChildVariable);
  if (which == nullptr) GTEST_SKIP() << "a client process of Load.ThirtyTwoProcesses";
  // The parent's bus, before anything looks the system bus up.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", g_getenv("KELVANE_LOAD_BUS"), TRUE);
  auto proxy = service_proxy();
  ASSERT_NE(proxy, nullptr);
  // The index selects both the client's own name and its random sequence, just as the thread
  // number does in the threaded test.
  const ClientResult result = run_client(proxy.get(), "processes", std::atoi(which), kCallsPerClient,
                                         static_cast<guint32>(std::atoll(g_getenv("KELVANE_LOAD_SEED"))));
  // One line per fact, for the parent.
  std::printf("%scalls %d\n%swrong %d\n", kMark, result.calls, kMark, result.wrong);
  for (const std::string &problem : result.problems) std::printf("%sproblem %s\n", kMark, problem.c_str());
  // The parent splits these lines at blanks, so neither name nor value may contain one. Shared
  // names and "c7.12" values comply; values such as "own 12" would not, but writes to own names
  // are never recorded.
  for (const Write &write : result.writes)
    std::printf("%swrite %s %" G_GINT64_FORMAT " %" G_GINT64_FORMAT " %s\n", kMark, write.name.c_str(),
                write.started, write.acknowledged, write.value.c_str());
  std::fflush(stdout);
}

TEST(Load, ThirtyTwoProcesses) {
  const guint32 seed = g_random_int();
  std::printf("load seed %u\n", seed);
  TempDir dir;
  Kelvaned service({"--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  auto proxy = service_proxy();
  ASSERT_NE(proxy, nullptr);

  // The children are this same program, started with a filter that selects only the client test.
  GUniquePtr<char> self(g_file_read_link("/proc/self/exe", nullptr));
  ASSERT_NE(self, nullptr);
  // Each entry holds a reference that the reading loop below gives up. All children are started
  // before any is waited for, so they load the service together.
  std::vector<GSubprocess *> children;
  for (int c = 0; c < kClients; c++) {
    GRef<GSubprocessLauncher> launcher = adopt_ref(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    g_subprocess_launcher_setenv(launcher.get(), kChildVariable, std::to_string(c).c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher.get(), "KELVANE_LOAD_SEED", std::to_string(seed).c_str(), TRUE);
    // The child's own test main would start a bus of its own: point it at
    // this one instead.
    g_subprocess_launcher_setenv(launcher.get(), "KELVANE_LOAD_BUS", system_bus().address().c_str(), TRUE);
    GUniqueOutPtr<GError> error;
    GSubprocess *child = g_subprocess_launcher_spawn(launcher.get(), error.out(), self.get(),
                                                     "--gtest_filter=LoadChild.Client", nullptr);
    ASSERT_NE(child, nullptr) << error->message;
    children.push_back(child);
  }
  // Starts once the last child is launched, when earlier ones may already be calling, so the time
  // printed is approximate.
  const gint64 start = g_get_monotonic_time();
  std::vector<ClientResult> results(kClients);
  for (int c = 0; c < kClients; c++) {
    gchar *out = nullptr;
    GUniqueOutPtr<GError> error;
    // Reads one child to its end before the next. A child prints only after its last call, so one
    // blocked on a full pipe until its turn comes does not hold back the load.
    EXPECT_TRUE(g_subprocess_communicate_utf8(children[c], nullptr, nullptr, &out, nullptr, error.out()))
        << (error ? error->message : "");
    GUniquePtr<char> owned(out);
    EXPECT_TRUE(g_subprocess_get_successful(children[c])) << "client process " << c;
    g_object_unref(children[c]);
    // Without output the stream is empty and the client's count stays 0, which check_run then
    // reports through the total.
    std::istringstream lines(out != nullptr ? out : "");
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(kMark, 0) != 0) continue;
      std::istringstream fields(line.substr(std::strlen(kMark)));
      std::string kind;
      fields >> kind;
      if (kind == "calls") fields >> results[c].calls;
      if (kind == "wrong") fields >> results[c].wrong;
      if (kind == "problem") results[c].problems.push_back(line);
      if (kind == "write") {
        Write write;
        // The order must match the line printed by LoadChild.Client: name, start, acknowledgement,
        // value.
        fields >> write.name >> write.started >> write.acknowledged >> write.value;
        results[c].writes.push_back(write);
      }
    }
  }
  const double seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
  check_run(results, proxy.get(), dir.file("parameters"));
  std::printf("processes: %d calls in %.1f s\n", kClients * kCallsPerClient, seconds);
}

}  // namespace
}  // namespace kelvane::test
