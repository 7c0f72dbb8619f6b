// What kelvaned keeps across restarts: synchronised values come back
// exactly; accepted changes reach the store by themselves (written behind,
// or before the reply with a delay of 0), and a failed write is retried and
// reported; with the delay `never` a clean stop writes what was not yet
// synchronised and a kill loses only that; a damaged store stops the
// service instead of being emptied; the store's directory is made when
// missing, and a store that cannot be written stops the service at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <policykit_kelvane_generated_dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "store.h"
#include "private_bus.h"
#include "service_support.h"

namespace kelvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The library's typed proxy on a connection of its own.
class Client {
 public:
  Client() : connection_(adopt_ref(connect_to_bus())) {
    GUniqueOutPtr<GError> error;
    proxy_ = adopt_ref(policy_kit_kelvane_proxy_new_sync(connection_.get(), G_DBUS_PROXY_FLAGS_NONE, kBusName,
                                                         kObjectPath, nullptr, error.out()));
    if (!proxy_) throw std::runtime_error(error_message(error));
  }

  std::string get(const std::string &name) {
    GUniqueOutPtr<char> value;
    GUniqueOutPtr<GError> error;
    if (!policy_kit_kelvane_call_get_parameter_sync(proxy_.get(), name.c_str(), value.out(), nullptr,
                                                    error.out()))
      return std::string("(error: ") + error_message(error) + ")";
    return value.get();
  }

  int set(const std::string &name, const std::string &value) {
    gint result = 0;
    GUniqueOutPtr<GError> error;
    if (!policy_kit_kelvane_call_set_parameter_sync(proxy_.get(), name.c_str(), value.c_str(), &result,
                                                    nullptr, error.out()))
      ADD_FAILURE() << error_message(error);
    return result;
  }

  int sync() {
    gint result = 0;
    GUniqueOutPtr<GError> error;
    if (!policy_kit_kelvane_call_synch_parameters_sync(proxy_.get(), &result, nullptr, error.out()))
      ADD_FAILURE() << error_message(error);
    return result;
  }

 private:
  GRef<GDBusConnection> connection_;
  GRef<PolicyKitKelvane> proxy_;
};

const std::vector<std::pair<std::string, std::string>> &awkward_values() {
  static const std::vector<std::pair<std::string, std::string>> values = {
      {"newline", "first\nsecond\n"},
      {"equals", "a=b=c"},
      {"bracket", "[parameters]"},
      {"leading_blanks", "  two leading"},
      {"trailing_blanks", "two trailing  "},
      {"tab", "\tindented\t"},
      {"backslash", "C:\\path\\n not a newline"},
      {"empty", ""},
      {"comment_sign", "# not a comment"},
      {"non_ascii", "grüße ✓ 日本語"},
      {"size_64k", std::string(65536, 'x')},
  };
  return values;
}

TEST(Persistence, SynchronisedValuesComeBackExactlyAfterARestart) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  {
    Kelvaned service({"--store", store});
    ASSERT_TRUE(service.ready()) << service.err();
    Client client;
    for (const auto &[name, value] : awkward_values()) EXPECT_EQ(client.set(name, value), 1) << name;
    EXPECT_EQ(client.sync(), 1);
    struct stat info {};
    ASSERT_EQ(stat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
  }
  Kelvaned restarted({"--store", store});
  ASSERT_TRUE(restarted.ready()) << restarted.err();
  Client client;
  for (const auto &[name, value] : awkward_values()) EXPECT_EQ(client.get(name), value) << name;
  EXPECT_THAT(restarted.err(), HasSubstr("Loaded " + std::to_string(awkward_values().size()) +
                                         " parameters from “" + store + "”\n"));
}

// Every ASCII control character and the blank at the start, in the middle
// and at the end of a value: acknowledged values come back byte for byte
// after a restart; the rest are refused with InvalidArgs naming the
// character, never stored changed.
TEST(Persistence, ControlCharactersComeBackAfterARestartOrAreRefusedNamingThem) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  std::map<std::string, std::string> accepted;
  std::vector<std::string> refused;
  {
    Kelvaned service({"--store", store, "--write-delay", "never"});
    ASSERT_TRUE(service.ready()) << service.err();
    auto connection = adopt_ref(connect_to_bus());
    for (int c = 1; c <= 0x7F; c++) {
      if (c > 0x20 && c < 0x7F) continue;
      const std::string one(1, static_cast<char>(c));
      for (const auto &[where, value] : {std::pair{"start", one + "v"}, std::pair{"middle", "v" + one + "v"},
                                         std::pair{"end", "v" + one}, std::pair{"alone", one}}) {
        const std::string name = "c" + std::to_string(c) + "." + where;
        GUniqueOutPtr<GError> error;
        auto reply = adopt_ref(g_dbus_connection_call_sync(
            connection.get(), kBusName, kObjectPath, kInterfaceName, "SetParameter",
            g_variant_new("(ss)", name.c_str(), value.c_str()), G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, error.out()));
        if (reply) {
          accepted.emplace(name, value);
          continue;
        }
        refused.push_back(name);
        GUniquePtr<char> error_name(g_dbus_error_get_remote_error(error.get()));
        EXPECT_STREQ(error_name.get(), "org.freedesktop.DBus.Error.InvalidArgs") << name;
        EXPECT_THAT(error_message(error), HasSubstr("starts with a form feed (\\f, U+000C)")) << name;
      }
    }
    EXPECT_EQ(Client().sync(), 1);
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
  }
  EXPECT_THAT(refused, ElementsAre("c12.start", "c12.alone"));
  Kelvaned restarted({"--store", store});
  ASSERT_TRUE(restarted.ready()) << restarted.err();
  Client client;
  for (const auto &[name, value] : accepted) EXPECT_EQ(client.get(name), value) << name;
  for (const auto &name : refused) EXPECT_THAT(client.get(name), HasSubstr("UnknownParameter")) << name;
}

// A store file that is gone, or that an administrator replaced, is no
// longer what the service last wrote: the next SynchParameters writes it
// again with every value.
TEST(Persistence, ADeletedOrReplacedStoreIsWrittenAgainByTheNextSync) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  Kelvaned service({"--store", store, "--write-delay", "never"});
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  client.set("a", "1");
  client.set("b", "two");
  ASSERT_EQ(client.sync(), 1);
  const service::ParameterMap all{{"a", "1"}, {"b", "two"}};
  ASSERT_EQ(service::read_parameter_file(store, false), all);

  ASSERT_EQ(g_unlink(store.c_str()), 0);
  EXPECT_EQ(client.sync(), 1);
  EXPECT_EQ(service::read_parameter_file(store, false), all);

  // An edit written in place, and one that replaced the file.
  write_file(store, "[parameters]\na=edited\n");
  EXPECT_EQ(client.sync(), 1);
  EXPECT_EQ(service::read_parameter_file(store, false), all);
  write_file(dir.file("edited"), "[parameters]\nb=replaced\n");
  ASSERT_EQ(g_rename(dir.file("edited").c_str(), store.c_str()), 0);
  EXPECT_EQ(client.sync(), 1);
  EXPECT_EQ(service::read_parameter_file(store, false), all);
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
}

class CleanStop : public ::testing::TestWithParam<int> {};

TEST_P(CleanStop, WritesWhatWasNotSynchronised) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  Kelvaned service({"--store", store, "--write-delay", "never"});
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  EXPECT_EQ(client.set("pending", "unsynchronised value"), 1);
  EXPECT_FALSE(g_file_test(store.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(service.stop(GetParam()), 0) << service.err();
  EXPECT_EQ(read_file(store), "[parameters]\npending=unsynchronised value\n");
  EXPECT_THAT(service.err(), HasSubstr("Synchronised 1 parameters to “" + store + "”\n"));
  EXPECT_THAT(service.err(), Not(HasSubstr("unsynchronised value")));
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(Persistence, LosingTheBusWritesWhatWasNotSynchronised) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  PrivateBus bus(SYSTEM_LIKE_BUS);
  Kelvaned service(Kelvaned::Launch{{"--store", store, "--write-delay", "never"}, {}, {}, {}, bus.address()});
  ASSERT_TRUE(service.ready()) << service.err();
  {
    auto connection = adopt_ref(connect_to_bus(bus.address()));
    auto reply = adopt_ref(
        g_dbus_connection_call_sync(connection.get(), kBusName, kObjectPath, kInterfaceName, "SetParameter",
                                    g_variant_new("(ss)", "pending", "unsynchronised value"),
                                    G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    ASSERT_TRUE(reply);
  }
  bus.stop();
  // A failure, so that systemd's Restart=on-failure brings the service back.
  EXPECT_EQ(service.wait(), 1) << service.err();
  EXPECT_EQ(read_file(store), "[parameters]\npending=unsynchronised value\n");
  EXPECT_THAT(service.err(), HasSubstr("Lost the name com.zolt.PolicyKitKelvane\n"));
}

TEST(Persistence, AKillLosesOnlyWhatWasNeverSynchronised) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  Kelvaned service({"--store", store, "--write-delay", "never"});
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  client.set("kept", "synchronised");
  client.sync();
  client.set("lost", "never synchronised");
  EXPECT_EQ(service.stop(SIGKILL), -1);
  EXPECT_EQ(service::read_parameter_file(store, false), (service::ParameterMap{{"kept", "synchronised"}}));
}

// What kelvaned flushes and renames in @dir during a sync, as the preloaded
// recorder logged it: each fsync or fdatasync as "flush", the store as
// <store>, its directory as <directory> and each temporary file next to it
// as <temporary N>, numbered as they first appear. A step repeated at once
// is shown once.
std::vector<std::string> durable_steps(const std::string &log, const std::string &dir) {
  const std::string store = dir + "/parameters";
  std::map<std::string, std::string> temporaries;
  auto label = [&](const std::string &path) -> std::string {
    if (path == store) return "<store>";
    if (path == dir) return "<directory>";
    const std::string temporary = dir + "/.parameters.kelvaned-tmp.";
    if (path.size() == temporary.size() + 6 && path.compare(0, temporary.size(), temporary) == 0) {
      auto [it, inserted] =
          temporaries.emplace(path, "<temporary " + std::to_string(temporaries.size() + 1) + ">");
      return it->second;
    }
    return {};
  };
  std::vector<std::string> steps;
  std::istringstream log_lines(read_file(log));
  for (std::string line; std::getline(log_lines, line);) {
    std::vector<std::string> fields;
    std::istringstream line_fields(line);
    for (std::string field; std::getline(line_fields, field, '\t');) fields.push_back(field);
    if (fields.size() < 2) continue;
    const size_t paths = fields[0] == "rename" ? 2 : 1;
    std::string step = fields[0] == "rename" ? "rename" : "flush";
    bool ours = true;
    for (size_t i = 1; i < fields.size(); i++) {
      const std::string shown = i <= paths ? label(fields[i]) : fields[i];
      ours = ours && !shown.empty();
      step += " " + shown;
    }
    if (ours && (steps.empty() || steps.back() != step)) steps.push_back(step);
  }
  return steps;
}

Kelvaned::Launch recorded_launch(const TempDir &dir, const TempDir &logs,
                                 const std::vector<std::string> &env = {}) {
  // Only SynchParameters writes, so that the recorded steps are its own.
  Kelvaned::Launch launch{{"--store", dir.file("parameters"), "--write-delay", "never"}};
  launch.env = {std::string("LD_PRELOAD=") + SYNC_RECORDER, "KELVANE_SYNC_LOG=" + logs.file("sync")};
  launch.env.insert(launch.env.end(), env.begin(), env.end());
  return launch;
}

// A rename is durable only once the directory that holds it is on disk, and
// what is renamed must be on disk before the rename: the file's data, then
// the rename, then the directory, for a new store and for one replaced.
TEST(Persistence, ASyncFlushesTheDataThenRenamesThenFlushesTheDirectory) {
  TempDir dir;
  TempDir logs;
  Kelvaned service(recorded_launch(dir, logs));
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  client.set("first", "new store");
  EXPECT_EQ(client.sync(), 1);
  client.set("second", "replaced store");
  EXPECT_EQ(client.sync(), 1);
  EXPECT_THAT(durable_steps(logs.file("sync"), dir.path()),
              ElementsAre("flush <temporary 1>", "rename <temporary 1> <store>", "flush <directory>",
                          "flush <temporary 2>", "rename <temporary 2> <store>", "flush <directory>"));
  EXPECT_EQ(service::read_parameter_file(dir.file("parameters"), false),
            (service::ParameterMap{{"first", "new store"}, {"second", "replaced store"}}));
}

struct FlushFailure {
  int error_number;
  const char *reason;
};

void PrintTo(const FlushFailure &c, std::ostream *os) { *os << c.reason; }

class DirectoryFlushFailure : public ::testing::TestWithParam<FlushFailure> {};

// The store's directory cannot be flushed: the sync is not done, and the
// caller learns why.
TEST_P(DirectoryFlushFailure, FailsTheSyncWithTheReason) {
  TempDir dir;
  TempDir logs;
  Kelvaned service(recorded_launch(
      dir, logs, {"KELVANE_FAIL_DIRECTORY_FSYNC=" + std::to_string(GetParam().error_number)}));
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  client.set("pending", "value");
  auto connection = adopt_ref(connect_to_bus());
  GUniqueOutPtr<GError> error;
  auto reply = adopt_ref(g_dbus_connection_call_sync(connection.get(), kBusName, kObjectPath, kInterfaceName,
                                                     "SynchParameters", nullptr, G_VARIANT_TYPE("(i)"),
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  EXPECT_FALSE(reply);
  ASSERT_TRUE(error);
  GUniquePtr<char> remote(g_dbus_error_get_remote_error(error.get()));
  EXPECT_STREQ(remote.get(), "org.freedesktop.DBus.Error.Failed");
  g_dbus_error_strip_remote_error(error.get());
  EXPECT_EQ(std::string(error_message(error)),
            "Could not write the parameters: Could not flush the directory “" + dir.path() +
                "”: " + GetParam().reason);
  EXPECT_THAT(durable_steps(logs.file("sync"), dir.path()),
              ElementsAre("flush <temporary 1>", "rename <temporary 1> <store>", "flush <directory> failed"));
  EXPECT_THAT(service.err(), HasSubstr("Could not synchronise the parameters to “" + dir.file("parameters") +
                                       "”: Could not flush the directory “" + dir.path() +
                                       "”: " + GetParam().reason + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Errors, DirectoryFlushFailure,
                         ::testing::Values(FlushFailure{EIO, "Input/output error"},
                                           FlushFailure{ENOSPC, "No space left on device"}),
                         [](const auto &info) { return std::to_string(info.param.error_number); });

// A store that is on disk as it is in memory is not written again: not by
// SynchParameters, not by a clean stop, not after a restart.
TEST(Persistence, NothingIsWrittenWhenNothingChanged) {
  TempDir dir;
  TempDir logs;
  const std::string store = dir.file("parameters");
  struct stat written {};
  {
    Kelvaned service(recorded_launch(dir, logs));
    ASSERT_TRUE(service.ready()) << service.err();
    Client client;
    client.set("kept", "1");
    EXPECT_EQ(client.sync(), 1);
    ASSERT_EQ(stat(store.c_str(), &written), 0);
    // The same value again changes nothing.
    client.set("kept", "1");
    EXPECT_EQ(client.sync(), 1);
    EXPECT_EQ(service.stop(SIGTERM), 0);
  }
  Kelvaned again(recorded_launch(dir, logs));
  ASSERT_TRUE(again.ready()) << again.err();
  EXPECT_EQ(Client().sync(), 1);
  struct stat now {};
  ASSERT_EQ(stat(store.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, written.st_ino);
  EXPECT_EQ(now.st_mtim.tv_sec, written.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
  EXPECT_THAT(durable_steps(logs.file("sync"), dir.path()),
              ElementsAre("flush <temporary 1>", "rename <temporary 1> <store>", "flush <directory>"));
}

// A SynchParameters answered from the main loop's point of view, and what
// the store file held when its reply arrived.
struct PendingSync {
  explicit PendingSync(std::string store_path) : store(std::move(store_path)) {}

  std::string store;
  bool done = false;
  gint32 result = 0;
  std::string error;
  service::ParameterMap on_disk;

  void call(GDBusConnection *connection) {
    g_dbus_connection_call(
        connection, kBusName, kObjectPath, kInterfaceName, "SynchParameters", nullptr, G_VARIANT_TYPE("(i)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
          auto *self = static_cast<PendingSync *>(data);
          GUniqueOutPtr<GError> failure;
          auto reply =
              adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, failure.out()));
          if (reply)
            g_variant_get(reply.get(), "(i)", &self->result);
          else
            self->error = error_message(failure);
          self->on_disk = service::read_parameter_file(self->store, true);
          self->done = true;
        },
        this);
  }
};

// A write under way holds the changes made before it began; what is
// accepted meanwhile goes into the next write, and a SynchParameters that
// comes meanwhile is answered only after that one. Calls go on being
// answered while the store is written.
TEST(Persistence, ChangesMadeWhileAWriteIsUnderWayAreInTheNextWrite) {
  TempDir dir;
  TempDir logs;
  const std::string gate = logs.file("gate");
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  Kelvaned service(recorded_launch(dir, logs, {"KELVANE_HOLD_FIRST_FLUSH=" + gate}));
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  client.set("first", "1");
  auto connection = adopt_ref(connect_to_bus());
  PendingSync before(dir.file("parameters"));
  PendingSync during(dir.file("parameters"));
  before.call(connection.get());
  // Opening the gate for writing returns once the write waits behind it.
  const int held = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EXPECT_EQ(client.get("first"), "1");
  EXPECT_EQ(client.set("second", "2"), 1);
  during.call(connection.get());
  // A write from the same connection is authorized after the
  // SynchParameters before it: once it is answered, the service waits to
  // answer that SynchParameters.
  GUniqueOutPtr<GError> error;
  auto third = adopt_ref(g_dbus_connection_call_sync(connection.get(), kBusName, kObjectPath, kInterfaceName,
                                                     "SetParameter", g_variant_new("(ss)", "third", "3"),
                                                     G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                     nullptr, error.out()));
  ASSERT_TRUE(third) << error_message(error);
  ASSERT_EQ(write(held, "x", 1), 1);
  close(held);
  EXPECT_TRUE(poll_until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return before.done && during.done;
  })) << service.err();
  EXPECT_EQ(before.result, 1) << before.error;
  EXPECT_EQ(before.on_disk.count("first"), 1u);
  EXPECT_EQ(during.result, 1) << during.error;
  EXPECT_EQ(during.on_disk, (service::ParameterMap{{"first", "1"}, {"second", "2"}, {"third", "3"}}));
  EXPECT_THAT(durable_steps(logs.file("sync"), dir.path()),
              ElementsAre("flush <temporary 1>", "rename <temporary 1> <store>", "flush <directory>",
                          "flush <temporary 2>", "rename <temporary 2> <store>", "flush <directory>"));
}

// A stop signal that comes again while the service writes its last changes
// (systemd's stop, when the bus went away first and ended the main loop)
// waits for that write instead of ending the service before it.
TEST(Persistence, AStopSignalDuringTheLastWriteWaitsForIt) {
  TempDir dir;
  TempDir logs;
  const std::string gate = logs.file("gate");
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  Kelvaned service(recorded_launch(dir, logs, {"KELVANE_HOLD_FIRST_FLUSH=" + gate}));
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  EXPECT_EQ(client.set("kept", "yes"), 1);
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  // Returns once the last write waits behind the gate.
  const int held = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
  ASSERT_EQ(write(held, "x", 1), 1);
  close(held);
  EXPECT_EQ(service.wait(), 0) << service.err();
  EXPECT_EQ(service::read_parameter_file(dir.file("parameters"), true),
            (service::ParameterMap{{"kept", "yes"}}));
}

TEST(Persistence, ACorruptStoreStopsTheServiceAndIsLeftAlone) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  const std::string damaged = "[parameters]\nkept=1\ntorn li";
  write_file(store, damaged);
  Kelvaned service({"--store", store});
  EXPECT_EQ(service.wait(), 1);
  EXPECT_THAT(service.err(),
              HasSubstr("\nkelvaned: " + store +
                        ":3: the line is neither a [group] header, a name=value pair nor a comment\n"));
  EXPECT_THAT(service.err(), Not(HasSubstr("Acquired the name")));
  EXPECT_EQ(read_file(store), damaged);
}

// --- Written behind ---------------------------------------------------------

struct DelayCase {
  const char *label;
  std::vector<std::string> args;
  // With a delay of 0 the store is on disk when the reply arrives.
  bool on_disk_at_reply;
};

void PrintTo(const DelayCase &c, std::ostream *os) { *os << c.label; }

class WriteBehind : public ::testing::TestWithParam<DelayCase> {};

TEST_P(WriteBehind, AcknowledgedChangesReachTheStoreWithoutSynchronising) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  std::vector<std::string> args = {"--store", store};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  Kelvaned service(args);
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  const std::string expected = "[parameters]\nfirst=1\nsecond=2\n";
  EXPECT_EQ(client.set("first", "1"), 1);
  EXPECT_EQ(client.set("second", "2"), 1);
  if (GetParam().on_disk_at_reply) {
    EXPECT_EQ(try_read_file(store), expected);
  }
  EXPECT_TRUE(poll_until([&] { return try_read_file(store) == expected; })) << service.err();
  struct stat info {};
  ASSERT_EQ(stat(store.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Still the service's store, and nothing left beside it.
  EXPECT_EQ(service.stop(SIGKILL), -1);
  EXPECT_EQ(service::read_parameter_file(store, false),
            (service::ParameterMap{{"first", "1"}, {"second", "2"}}));
}

INSTANTIATE_TEST_SUITE_P(Delays, WriteBehind,
                         ::testing::Values(DelayCase{"default", {}, false},
                                           DelayCase{"short", {"--write-delay", "50ms"}, false},
                                           DelayCase{"zero", {"--write-delay", "0"}, true}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(WriteBehindFailure, IsLoggedRetriedAndReportedBySynchParametersWithoutLosingTheChange) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  Kelvaned service({"--store", store, "--write-delay", "20ms"});
  ASSERT_TRUE(service.ready()) << service.err();
  // A directory where the store should be: the rename fails, even for root.
  ASSERT_EQ(g_mkdir(store.c_str(), 0700), 0);
  Client client;
  EXPECT_EQ(client.set("kept", "in memory"), 1);
  const std::string failed = "Could not synchronise the parameters to “" + store + "”: ";
  EXPECT_TRUE(poll_until([&] { return service.err().find(failed) != std::string::npos; })) << service.err();
  EXPECT_THAT(service.err(), HasSubstr("; trying again in 1 s\n"));

  GUniqueOutPtr<GError> error;
  auto connection = adopt_ref(connect_to_bus());
  auto reply = adopt_ref(g_dbus_connection_call_sync(connection.get(), kBusName, kObjectPath, kInterfaceName,
                                                     "SynchParameters", nullptr, G_VARIANT_TYPE("(i)"),
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  EXPECT_FALSE(reply);
  EXPECT_THAT(error_message(error), HasSubstr("Could not write the parameters: "));
  EXPECT_EQ(client.get("kept"), "in memory");

  ASSERT_EQ(g_rmdir(store.c_str()), 0);
  EXPECT_TRUE(poll_until([&] { return try_read_file(store) == "[parameters]\nkept=in memory\n"; }))
      << service.err();
  EXPECT_TRUE(poll_until([&] { return service.err().find("failed attempts\n") != std::string::npos; }));
  EXPECT_THAT(service.err(), Not(HasSubstr("in memory")));
}

// --- The store's directory -----------------------------------------------------

TEST(StoreDirectory, AMissingOneIsMadeWithMode0700WhateverTheUmask) {
  TempDir dir;
  const std::string home = dir.file("kelvane");
  const mode_t previous = umask(0);
  Kelvaned service({"--store", home + "/parameters", "--write-delay", "0"});
  umask(previous);
  ASSERT_TRUE(service.ready()) << service.err();
  struct stat info {};
  ASSERT_EQ(stat(home.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, getuid());
  EXPECT_THAT(service.err(), HasSubstr("Created the store's directory “" + home + "”\n"));
  Client client;
  EXPECT_EQ(client.set("written", "yes"), 1);
  EXPECT_EQ(try_read_file(home + "/parameters"), "[parameters]\nwritten=yes\n");
}

TEST(StoreDirectory, IsNotMadeWhenTheServiceStopsOnAMissingDefaultsFile) {
  TempDir dir;
  const std::string home = dir.file("kelvane");
  const std::string defaults = dir.file("none.conf");
  Kelvaned service({"--store", home + "/parameters", "--defaults", defaults});
  EXPECT_EQ(service.wait(), 1);
  EXPECT_THAT(service.err(),
              HasSubstr("\nkelvaned: Failed to open file “" + defaults + "”: No such file or directory\n"));
  // Named once: the reason names the file, nothing in front of it again.
  EXPECT_EQ(service.err().find(defaults), service.err().rfind(defaults)) << service.err();
  EXPECT_FALSE(g_file_test(home.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_THAT(service.err(), Not(HasSubstr("Created the store's directory")));
}

struct UnusableCase {
  const char *label;
  std::string store;  // under the test's directory
  bool as_nobody;
  std::string message;  // after "kelvaned: ", with DIR for the test's directory
};

void PrintTo(const UnusableCase &c, std::ostream *os) { *os << c.label; }

class UnusableStore : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableStore, StopsTheServiceAtStartNamingThePathAndTheReason) {
  TempDir dir;
  // Root's directory, which nobody may not write in.
  Kelvaned service({"--store", dir.file(GetParam().store)},
                   GetParam().as_nobody ? as_nobody() : std::vector<std::string>{});
  EXPECT_EQ(service.wait(), 1);
  std::string message = GetParam().message;
  for (auto at = message.find("DIR"); at != std::string::npos; at = message.find("DIR"))
    message.replace(at, 3, dir.path());
  EXPECT_THAT(service.err(), HasSubstr("\nkelvaned: " + message + "\n"));
  EXPECT_THAT(service.err(), Not(HasSubstr("Acquired the name")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableStore,
    ::testing::Values(UnusableCase{"unwritable", "parameters", true,
                                   "Cannot write in the store's directory “DIR”: Permission denied"},
                      UnusableCase{"no_parent", "missing/kelvane/parameters", false,
                                   "Cannot create the store's directory “DIR/missing/kelvane”: its parent "
                                   "“DIR/missing” does not exist"}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kelvane::test
