// kelvaned under faults, as a child process on the private bus: killed
// while a call is in flight, killed at random moments between writes and
// synchronisations (nothing that was synchronised may be lost), and the
// safety of its store file and of its logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "glib_ptr.h"
#include "log_capture.h"
#include "parameter_client.h"
#include "store.h"
#include "policykit_kelvane_generated_dbus.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

using service::ParameterMap;

std::vector<std::string> store_args(const TempDir &dir) { return {"--store", dir.file("parameters")}; }

GRef<GDBusConnection> private_connection() { return adopt_ref(connect_to_bus()); }

GRef<PolicyKitKelvane> proxy_on(GDBusConnection *connection) {
  GUniqueOutPtr<GError> error;
  // Auto-start stays allowed: while the proxy has not yet heard of a new
  // owner, a call then goes to the well-known name and the bus routes it to
  // whoever owns it (the test bus has no service files, so nothing is
  // started).
  auto proxy = adopt_ref(policy_kit_kelvane_proxy_new_sync(
      connection,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      kBusName, kPath, nullptr, error.out()));
  if (proxy == nullptr) {
    ADD_FAILURE() << error->message;
  }
  return proxy;
}

// Waits until @proxy follows the name's current owner: its owner-change
// signals arrive on its own connection, in this thread's context.
void wait_for_owner(PolicyKitKelvane *proxy) {
  GDBusConnection *connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(proxy));
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  ASSERT_NE(reply, nullptr);
  const gchar *owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  EXPECT_TRUE(run_until([&] {
    GUniquePtr<char> seen(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy)));
    return g_strcmp0(seen.get(), owner) == 0;
  }));
}

// The process id of the name's owner, from the bus.
pid_t owner_pid(GDBusConnection *connection) {
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (reply == nullptr) return -1;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

// A round trip to the bus on @connection: everything sent on it before has
// been routed by the bus once this returns.
void bus_round_trip(GDBusConnection *connection) {
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  EXPECT_NE(reply, nullptr);
}

// Raised when a message for the service's object leaves @connection.
class OutgoingWatch {
 public:
  explicit OutgoingWatch(GDBusConnection *connection) : connection_(connection) {
    id_ = g_dbus_connection_add_filter(connection, filter, this, nullptr);
  }
  ~OutgoingWatch() { g_dbus_connection_remove_filter(connection_, id_); }
  OutgoingWatch(const OutgoingWatch &) = delete;
  OutgoingWatch &operator=(const OutgoingWatch &) = delete;

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    seen_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return seen_; });
  }
  bool seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data) {
    auto *self = static_cast<OutgoingWatch *>(data);
    // Calls for the service go to its unique name once a proxy knows it.
    if (!incoming && g_strcmp0(g_dbus_message_get_path(message), kPath) == 0) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->seen_ = true;
      self->seen_cv_.notify_all();
    }
    return message;
  }

  GDBusConnection *connection_;
  guint id_ = 0;
  std::mutex mutex_;
  std::condition_variable seen_cv_;
  bool seen_ = false;
};

// ---------------------------------------------------------------------------
// SIGKILL while a call is in flight. The service is stopped (SIGSTOP) so
// that the call is certainly waiting in its queue, then killed: the bus
// answers the call on the service's behalf at once, long before the call's
// timeout of 25 s.

TEST(KilledInFlight, BlockingCallFailsAtOnceAndTheNextOneSucceeds) {
  TempDir dir;
  auto connection = private_connection();
  auto proxy = proxy_on(connection.get());
  ASSERT_NE(proxy, nullptr);
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy.get()), 25000);
  {
    Kelvaned service(store_args(dir));
    ASSERT_TRUE(service.ready()) << service.err();
    wait_for_owner(proxy.get());
    const pid_t pid = owner_pid(connection.get());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);

    OutgoingWatch watch(connection.get());
    GUniqueOutPtr<GError> error;
    gboolean ok = TRUE;
    gint64 elapsed_ms = 0;
    std::thread caller([&] {
      const gint64 start = g_get_monotonic_time();
      gint out = 0;
      ok = policy_kit_kelvane_call_set_parameter_sync(proxy.get(), "inflight", "v", &out, nullptr,
                                                      error.out());
      elapsed_ms = (g_get_monotonic_time() - start) / 1000;
    });
    watch.wait();
    EXPECT_TRUE(watch.seen());
    bus_round_trip(connection.get());
    service.stop(SIGKILL);
    caller.join();
    EXPECT_FALSE(ok);
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) << error->message;
    EXPECT_NE(std::string(error->message).find("disconnected from message bus without replying"),
              std::string::npos)
        << error->message;
    EXPECT_LT(elapsed_ms, 5000) << "the call waited for its timeout";
  }
  Kelvaned restarted(store_args(dir));
  ASSERT_TRUE(restarted.ready()) << restarted.err();
  wait_for_owner(proxy.get());
  gint out = 0;
  GUniqueOutPtr<GError> error;
  EXPECT_TRUE(
      policy_kit_kelvane_call_set_parameter_sync(proxy.get(), "after", "v", &out, nullptr, error.out()))
      << error->message;
  EXPECT_EQ(out, 1);
}

TEST(KilledInFlight, OneShotCallLogsAndReturnsNothingAndTheNextOneSucceeds) {
  TempDir dir;
  auto watched = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  {
    Kelvaned service(store_args(dir));
    ASSERT_TRUE(service.ready()) << service.err();
    const pid_t pid = owner_pid(watched.get());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    OutgoingWatch watch(watched.get());
    LogCapture capture;
    static gchar unset[] = "unset";
    gchar *value = unset;
    std::thread caller([&] { value = policykit_kelvane_get_param("inflight"); });
    watch.wait();
    EXPECT_TRUE(watch.seen());
    bus_round_trip(watched.get());
    service.stop(SIGKILL);
    caller.join();
    EXPECT_EQ(value, nullptr);
    if (value != unset) g_free(value);
    const auto lines = capture.messages(G_LOG_LEVEL_CRITICAL);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(g_str_has_prefix(lines[0].c_str(), "Failed to get kelvane parameter inflight:")) << lines[0];
  }
  Kelvaned restarted(store_args(dir));
  ASSERT_TRUE(restarted.ready()) << restarted.err();
  LogCapture capture;
  EXPECT_EQ(policykit_kelvane_set_param("after", "v"), 1);
  GUniquePtr<char> value(policykit_kelvane_get_param("after"));
  EXPECT_STREQ(value.get(), "v");
  EXPECT_EQ(capture.messages(G_LOG_LEVEL_CRITICAL), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Crash safety: rounds of writes and synchronisations, each ended by a
// SIGKILL after a random number of acknowledged calls, so that the kill
// lands at a random point of a write or a synchronisation in flight. After
// each restart the store loads, and every name holds the value of its last
// acknowledged synchronisation or one written after it; nothing else is
// left in the store's directory.

constexpr int kRounds = 200;
constexpr int kNames = 6;

std::string entry_name(int i) { return "crash." + std::to_string(i); }

// The store's directory holds the store and nothing else.
std::vector<std::string> directory_entries(const std::string &path) {
  std::vector<std::string> entries;
  GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir == nullptr) return entries;
  while (const gchar *name = g_dir_read_name(dir)) entries.emplace_back(name);
  g_dir_close(dir);
  return entries;
}

TEST(CrashSafety, NothingSynchronisedIsLostAcrossRandomKills) {
  const guint32 seed = g_random_int();
  std::printf("crash-safety seed %u\n", seed);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  TempDir dir;
  const std::string store = dir.file("parameters");
  auto connection = private_connection();

  // Per name: the value of the last acknowledged synchronisation, and the
  // values written since (any of them may have reached the disk).
  std::map<std::string, std::string> synced;
  std::map<std::string, std::set<std::string>> pending;
  int kills = 0, acknowledged_syncs = 0;
  // Values carry the order in which they were written.
  long sequence = 0;
  auto order_of = [](const std::string &value) { return std::stol(value.substr(4)); };
  for (int round = 0; round < kRounds; round++) {
    Kelvaned service(store_args(dir));
    ASSERT_TRUE(service.ready()) << "round " << round << ": " << service.err();

    // The store loads, with the service's own loader as well.
    ParameterMap loaded;
    ASSERT_NO_THROW(loaded = service::read_parameter_file(store, true)) << "round " << round;
    for (int i = 0; i < kNames; i++) {
      const std::string name = entry_name(i);
      auto found = loaded.find(name);
      if (synced.count(name) == 0) continue;
      ASSERT_NE(found, loaded.end()) << "round " << round << ": " << name << " was synchronised and is gone";
      const bool allowed = found->second == synced[name] || pending[name].count(found->second) > 0;
      EXPECT_TRUE(allowed) << "round " << round << ": " << name << " = " << found->second << ", synchronised "
                           << synced[name];
    }
    // What the store holds is the new base: a value written before the
    // kill may have reached the disk with a synchronisation whose answer
    // never came.
    for (const auto &[name, value] : loaded) {
      synced[name] = value;
      pending[name].clear();
    }
    EXPECT_EQ(directory_entries(dir.path()), loaded.empty() && !g_file_test(store.c_str(), G_FILE_TEST_EXISTS)
                                                 ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"parameters"})
        << "round " << round;

    // The writer: set one name, then synchronise, over and over, until
    // the service is gone. Plain calls to the well-known name: whichever
    // instance owns it answers.
    const int kill_after = static_cast<int>(random() % 6);
    std::mutex mutex;
    std::condition_variable progress;
    int acknowledged = 0;
    bool writer_done = false;
    std::map<std::string, std::string> round_synced;
    auto call = [&](const char *method, GVariant *parameters) {
      GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
          connection.get(), kBusName, kPath, kBusName, method, parameters, G_VARIANT_TYPE("(i)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 25000, nullptr, nullptr));
      gint result = 0;
      if (reply != nullptr) g_variant_get(reply.get(), "(i)", &result);
      return result == 1;
    };
    std::thread writer([&, round] {
      std::map<std::string, std::string> written;
      for (int i = 0; i < 1000; i++) {  // a bound that only catches a service that will not die
        const std::string name = entry_name((round + i) % kNames);
        const std::string value = "seq " + std::to_string(++sequence) + " round " + std::to_string(round);
        {
          std::lock_guard<std::mutex> lock(mutex);
          pending[name].insert(value);
        }
        if (!call("SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str()))) break;
        written[name] = value;
        if (!call("SynchParameters", nullptr)) break;
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &[n, v] : written) round_synced[n] = v;
        acknowledged++;
        progress.notify_all();
      }
      std::lock_guard<std::mutex> lock(mutex);
      writer_done = true;
      progress.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      progress.wait_for(lock, std::chrono::seconds(30),
                        [&] { return acknowledged >= kill_after || writer_done; });
      EXPECT_FALSE(writer_done) << "round " << round << ": the writer stopped before the kill";
    }
    service.stop(SIGKILL);
    kills++;
    writer.join();
    acknowledged_syncs += acknowledged;
    for (const auto &[name, value] : round_synced) {
      synced[name] = value;
      // Only values written after the last acknowledged synchronisation
      // may still replace it.
      std::set<std::string> later;
      for (const std::string &candidate : pending[name])
        if (order_of(candidate) > order_of(value)) later.insert(candidate);
      pending[name] = later;
    }
  }
  Kelvaned last(store_args(dir));
  ASSERT_TRUE(last.ready()) << last.err();
  const ParameterMap loaded = service::read_parameter_file(store, true);
  for (const auto &[name, value] : synced) {
    ASSERT_EQ(loaded.count(name), 1u) << name;
    EXPECT_TRUE(loaded.at(name) == value || pending[name].count(loaded.at(name)) > 0) << name;
  }
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"parameters"});
  std::printf(
      "crash safety: %d kills, %d acknowledged synchronisations, %zu names checked after each restart\n",
      kills, acknowledged_syncs, synced.size());
  RecordProperty("kills", kills);
  RecordProperty("acknowledged_syncs", acknowledged_syncs);
}

// ---------------------------------------------------------------------------
// Security of the store file and of the logs.

mode_t mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A process-wide umask for the lifetime of the object; kelvaned inherits it.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(umask(mask)) {}
  ~Umask() { umask(previous_); }
  Umask(const Umask &) = delete;
  Umask &operator=(const Umask &) = delete;

 private:
  mode_t previous_;
};

gint set_and_sync(PolicyKitKelvane *proxy, const char *name, const char *value) {
  gint out = 0;
  GUniqueOutPtr<GError> error;
  if (!policy_kit_kelvane_call_set_parameter_sync(proxy, name, value, &out, nullptr, error.out())) {
    ADD_FAILURE() << error->message;
    return 0;
  }
  if (!policy_kit_kelvane_call_synch_parameters_sync(proxy, &out, nullptr, error.out())) {
    ADD_FAILURE() << error->message;
    return 0;
  }
  return out;
}

TEST(StoreFile, IsPrivateInAPrivateDirectoryWhateverTheUmask) {
  TempDir dir;
  // The unit's StateDirectoryMode=0700 gives the service its directory.
  const std::string state = dir.file("state");
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const std::string store = state + "/parameters";
  Umask open_umask(0);
  Kelvaned service({"--store", store});
  ASSERT_TRUE(service.ready()) << service.err();
  auto connection = private_connection();
  auto proxy = proxy_on(connection.get());
  ASSERT_EQ(set_and_sync(proxy.get(), "private", "value"), 1);
  EXPECT_EQ(mode_of(store) & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(mode_of(store)));
  EXPECT_EQ(mode_of(state) & 07777, 0700u);
}

TEST(StoreFile, APlantedSymlinkIsReplacedNeverFollowed) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  const std::string target = dir.file("elsewhere");
  const std::string planted = "[parameters]\nplanted=by someone else\n";
  write_file(target, planted);
  ASSERT_EQ(symlink(target.c_str(), store.c_str()), 0);
  // The planted link would be read at start-up; what matters is what the
  // first synchronisation does with it.
  Kelvaned service({"--store", store});
  ASSERT_TRUE(service.ready()) << service.err();
  auto connection = private_connection();
  auto proxy = proxy_on(connection.get());
  ASSERT_EQ(set_and_sync(proxy.get(), "written", "through the service"), 1);
  EXPECT_TRUE(S_ISREG(mode_of(store))) << "the store path is still a symlink";
  EXPECT_EQ(read_file(target), planted) << "the symlink's target was written through";
  EXPECT_EQ(mode_of(store) & 07777, 0600u);
  EXPECT_EQ(service::read_parameter_file(store, false).at("written"), "through the service");
}

// A marker value goes through every path that could log it: accepted,
// refused and failed writes, reads, synchronisations, the one-shot calls
// with a service that is there and one that is not. No line of kelvaned or
// of the library may hold it.
TEST(Logs, NeverHoldAValue) {
  const std::string marker = "MARKER-" + std::to_string(g_random_int()) + "-secret";
  TempDir dir;
  LogCapture capture;
  std::string service_log;
  {
    Kelvaned service({"--store", dir.file("parameters"), "--max-value-size", "64"});
    ASSERT_TRUE(service.ready()) << service.err();
    auto connection = private_connection();
    auto proxy = proxy_on(connection.get());
    const std::string too_large = marker + std::string(100, 'x');
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"good.name", marker},
        {"bad name!", marker},
        {"", marker},
        {"good.name", too_large},
        {marker, marker},
        {std::string(300, 'n'), marker},
        {"other:name/x", marker + "\n[parameters]\nx=y"},
    };
    for (const auto &[name, value] : writes) {
      gint out = 0;
      GUniqueOutPtr<GError> error;
      if (!policy_kit_kelvane_call_set_parameter_sync(proxy.get(), name.c_str(), value.c_str(), &out, nullptr,
                                                      error.out())) {
        const bool names_marker = std::string(error->message).find(marker) != std::string::npos;
        EXPECT_TRUE(!names_marker || name == marker) << "an error reply holds the value: " << error->message;
      }
    }
    gint out = 0;
    EXPECT_TRUE(policy_kit_kelvane_call_synch_parameters_sync(proxy.get(), &out, nullptr, nullptr));
    gchar *value = nullptr;
    EXPECT_TRUE(
        policy_kit_kelvane_call_get_parameter_sync(proxy.get(), "good.name", &value, nullptr, nullptr));
    EXPECT_EQ(value != nullptr ? std::string(value) : "", marker);
    g_free(value);
    // The one-shot calls, on the shared connection.
    EXPECT_EQ(policykit_kelvane_set_param("good.name", marker.c_str()), 1);
    EXPECT_EQ(policykit_kelvane_set_param("bad name!", marker.c_str()), 0);
    EXPECT_EQ(policykit_kelvane_set_param("good.name", (marker + std::string(100, 'y')).c_str()), 0);
    GUniquePtr<char> read_back(policykit_kelvane_get_param("good.name"));
    EXPECT_STREQ(read_back.get(), marker.c_str());
    EXPECT_EQ(policykit_kelvane_sync_parameters(), 1);
    EXPECT_EQ(service.stop(SIGTERM), 0);
    // Everything it wrote, on either stream.
    service_log = service.err() + service.out();
  }
  // Each accepted change left one audit line with the name and the caller,
  // here this process as root: SetParameter twice, one-shot set once.
  const std::string audit =
      "Accepted SetParameter of “good.name” from uid 0 (pid " + std::to_string(getpid()) + ")\n";
  size_t audit_lines = 0;
  for (size_t at = service_log.find(audit); at != std::string::npos; at = service_log.find(audit, at + 1))
    audit_lines++;
  EXPECT_EQ(audit_lines, 2u) << service_log;
  EXPECT_NE(service_log.find("Accepted SetParameter of “other:name/x” from uid 0 (pid "), std::string::npos);
  // And with no service at all.
  EXPECT_EQ(policykit_kelvane_set_param("good.name", marker.c_str()), 0);

  std::vector<std::string> library_lines;
  for (const LogLine &line : capture.lines()) library_lines.push_back(line.message);
  EXPECT_FALSE(library_lines.empty()) << "the library's failures were logged";
  EXPECT_FALSE(service_log.empty()) << "kelvaned logged its refusals";
  for (const std::string &line : library_lines)
    EXPECT_EQ(line.find(marker), std::string::npos) << "the library logged a value: " << line;
  // A name may be logged; the marker used as a name is the one exception.
  gchar **service_lines = g_strsplit(service_log.c_str(), "\n", -1);
  for (gchar **line = service_lines; *line != nullptr; line++) {
    std::string text = *line;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const bool as_name = text.find("“" + marker + "”") != std::string::npos;
      EXPECT_TRUE(as_name) << "kelvaned logged a value: " << text;
    }
  }
  g_strfreev(service_lines);
}

}  // namespace
}  // namespace kelvane::test
