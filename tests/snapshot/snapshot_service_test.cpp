// kelvaned publishing its snapshot, on the test program's private bus:
// read-your-writes after each reply, secrets in no generation across a
// reload that moves a public name under a read-protected rule, a restart
// after SIGKILL under a looping reader, and the fall-back after a clean
// stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"
#include "snapshot_reader.h"

namespace kelvane::test {
namespace {

// Holds one bus connection for its lifetime. set() blocks until the service replies or the call
// fails, so whatever a test reads after it returns is read after the reply.
class Caller {
 public:
  Caller() : connection_(adopt_ref(connect_to_bus())) {}
  // The reply's number, or the error's text.
  std::string set(const std::string &name, const std::string &value) {
    GUniqueOutPtr<GError> error;
    auto reply = adopt_ref(
        g_dbus_connection_call_sync(connection_.get(), kBusName, kObjectPath, kInterfaceName, "SetParameter",
                                    g_variant_new("(ss)", name.c_str(), value.c_str()), G_VARIANT_TYPE("(i)"),
                                    G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, error.out()));
    // A null reply means GLib has filled in the error. Returning its text lets an assertion
    // against "1" print the cause of a failed call.
    if (!reply) return error->message;
    gint32 result = 0;
    g_variant_get(reply.get(), "(i)", &result);
    return std::to_string(result);
  }

 private:
  GRef<GDBusConnection> connection_;
};

// Reads with explicit offsets from 0, so the descriptor's own position never moves and the same
// descriptor can be scanned again from the start. The loop ends at end of file and also on a read
// error, which yields the bytes read so far.
std::string all_bytes(int fd) {
  std::string bytes;
  char chunk[1 << 16];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, chunk, sizeof chunk, at)) > 0) {
    bytes.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return bytes;
}

// Opens by path, so it sees the file that has the name now, whereas a descriptor kept open stays
// on the older one. A file that can't be opened gives an empty string, just as an empty file does.
std::string file_bytes(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes = all_bytes(fd);
  close(fd);
  return bytes;
}

// Owns a reader handle and closes it on destruction. The constructor can't report failure, so
// check error before using s.
struct Snapshot {
  explicit Snapshot(const std::string &path) : path(path) { error = kelvane_snapshot_open(path.c_str(), &s); }
  ~Snapshot() { kelvane_snapshot_close(s); }
  // Follows the service to its current generation.
  KelvaneSnapshotResult get(const std::string &name, std::string *value) {
    // Each stale answer leads to a reopen and another try, four at most, so continual republishing
    // can't trap a test here. A failed reopen, as when the file has been withdrawn, becomes
    // ASK_SERVICE.
    for (int i = 0; i < 4; i++) {
      size_t len = 0;
      const KelvaneSnapshotResult result =
          kelvane_snapshot_get(s, name.data(), name.size(), buffer, sizeof buffer, &len);
      if (result != KELVANE_SNAPSHOT_STALE) {
        // The value is written only when the name is found; after another result the caller's
        // string keeps its old content.
        if (result == KELVANE_SNAPSHOT_FOUND) value->assign(buffer, len);
        return result;
      }
      if (kelvane_snapshot_reopen(s) != 0) return KELVANE_SNAPSHOT_ASK_SERVICE;
    }
    return KELVANE_SNAPSHOT_STALE;
  }
  std::string path;
  KelvaneSnapshot *s = nullptr;
  int error = 0;
  char buffer[KELVANE_SNAPSHOT_MAX_VALUE + 1];
};

// Each test gets its own directory. As a fixture member, dir outlives the services and handles
// declared in the test body.
class SnapshotService : public ::testing::Test {
 protected:
  // Rewrites the whole configuration file on each call, also under a running service, which is how
  // the reload test changes the rules. config_extra lands after [defaults], so it must begin with
  // a section header of its own.
  std::vector<std::string> args(const std::string &config_extra = {}) {
    write_file(dir.file("kelvaned.conf"), "[store]\npath=" + dir.file("parameters") +
                                              "\nwrite-delay=never\n[defaults]\ndirectories=\n" +
                                              config_extra);
    return {"--config", dir.file("kelvaned.conf"), "--snapshot", snapshot_path()};
  }
  std::string snapshot_path() const { return dir.file("run/public.snapshot"); }
  TempDir dir;
};

TEST_F(SnapshotService, ACallerReadsItsWriteOnceItHasTheReply) {
  Kelvaned service(args());
  ASSERT_TRUE(service.ready()) << service.err();
  // The directory was made, readable by everyone.
  struct stat info;
  ASSERT_EQ(stat(dir.file("run").c_str(), &info), 0);
  // The mask keeps the set-user-ID, set-group-ID and sticky bits, so the equality rules those out
  // too.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(snapshot_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  Snapshot snapshot(snapshot_path());
  ASSERT_EQ(snapshot.error, 0);
  Caller caller;
  int stale = 0, wrong = 0;
  const uint64_t first = kelvane_snapshot_commit_seq(snapshot.s);
  // Values of a kilobyte and more, so that compactions happen too.
  for (int i = 0; i < 2000; i++) {
    // 37 names and 3 lengths share no factor, so each name goes through all the lengths: ryw.k0
    // gets 0 extra bytes at i = 0, 1000 at i = 37 and 2000 at i = 74. The leading number differs
    // on every round, so a leftover older value can't pass for the new one.
    const std::string name = "ryw.k" + std::to_string(i % 37);
    const std::string value = std::to_string(i) + std::string(static_cast<size_t>(i % 3) * 1000, 'x');
    ASSERT_EQ(caller.set(name, value), "1");
    std::string read;
    const KelvaneSnapshotResult result = snapshot.get(name, &read);
    // Anything but FOUND counts as stale here, UNKNOWN and ASK_SERVICE included. There is no
    // polling: the reply alone must be enough for the value to be visible.
    if (result != KELVANE_SNAPSHOT_FOUND)
      stale++;
    else if (read != value)
      wrong++;
  }
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(kelvane_snapshot_commit_seq(snapshot.s), first + 2000);
  std::string unused;
  EXPECT_EQ(snapshot.get("ryw.none", &unused), KELVANE_SNAPSHOT_UNKNOWN);
}

TEST_F(SnapshotService, NoGenerationEverHoldsAReadProtectedValue) {
  // Stored before the service starts, while no rule covers moving.*, so the first generation
  // carries the value openly.
  write_file(dir.file("parameters"), "[parameters]\nmoving.key=MARKER-moving-5521\npublic=p\n");
  const std::string protect_secret = "[rule secret.*]\nreaders=writers\n";
  Kelvaned service(args(protect_secret));
  ASSERT_TRUE(service.ready()) << service.err();
  Caller caller;
  ASSERT_EQ(caller.set("secret.token", "MARKER-secret-7730"), "1");
  ASSERT_EQ(caller.set("secret.other", "MARKER-secret-7731"), "1");

  Snapshot old(snapshot_path());
  ASSERT_EQ(old.error, 0);
  std::string value;
  EXPECT_EQ(old.get("moving.key", &value), KELVANE_SNAPSHOT_FOUND);
  // A protected name answers ASK_SERVICE and not UNKNOWN, so a reader doesn't mistake it for a
  // name that isn't set.
  EXPECT_EQ(old.get("secret.token", &value), KELVANE_SNAPSHOT_ASK_SERVICE);
  // This descriptor stays on the present file even after another takes its name, so the old
  // generation's bytes can be examined after the reload.
  const int held = open(snapshot_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Finding the public marker shows that values lie in the file as plain bytes, which gives
  // meaning to the searches that must find nothing.
  EXPECT_NE(all_bytes(held).find("MARKER-moving-5521"), std::string::npos);
  EXPECT_EQ(all_bytes(held).find("MARKER-secret"), std::string::npos);

  // The reload moves the public name under a read-protected rule.
  const uint32_t word = kelvane_snapshot_change_word(old.s);
  // Only the file matters here; the returned arguments are the same as before. The change word was
  // taken before the signal, so the wait below compares against the state before the reload.
  args(protect_secret + "[rule moving.*]\nreaders=writers\n");
  ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
  // A signal has no reply, so the log line is what tells the test that the reload is done.
  ASSERT_TRUE(poll_until([&] {
    return service.err().find("Reloaded the configuration") != std::string::npos;
  })) << service.err();
  // The held generation was retired, its waiters woken.
  EXPECT_EQ(kelvane_snapshot_wait(old.s, word, 20000), 0);
  EXPECT_FALSE(kelvane_snapshot_is_live(old.s));
  // The first is the old generation through the held descriptor, the second the file now at the
  // path. The old one must have lost the value in its own bytes; merely replacing the name would
  // leave it readable there.
  for (const std::string &bytes : {all_bytes(held), file_bytes(snapshot_path())}) {
    EXPECT_EQ(bytes.find("MARKER-moving"), std::string::npos);
    EXPECT_EQ(bytes.find("MARKER-secret"), std::string::npos);
  }
  close(held);
  Snapshot current(snapshot_path());
  ASSERT_EQ(current.error, 0);
  EXPECT_EQ(current.get("moving.key", &value), KELVANE_SNAPSHOT_ASK_SERVICE);
  EXPECT_EQ(current.get("public", &value), KELVANE_SNAPSHOT_FOUND);
  EXPECT_EQ(value, "p");
  // Nothing else in the directory either (no temporary file left): the
  // snapshot and its publisher's empty lock.
  GUniquePtr<GDir> run(g_dir_open(dir.file("run").c_str(), 0, nullptr));
  ASSERT_TRUE(run);
  std::set<std::string> files;
  while (const char *name = g_dir_read_name(run.get())) files.insert(name);
  EXPECT_EQ(files, (std::set<std::string>{"public.snapshot", "public.snapshot.lock"}));
  // A missing file would also read as empty; the listing above is what shows that the lock exists.
  EXPECT_EQ(file_bytes(snapshot_path() + ".lock"), "");
}

TEST_F(SnapshotService, AReaderSurvivesAKilledServiceAndFallsBackAfterACleanStop) {
  std::string stored = "[parameters]\n";
  constexpr int kNames = 50;
  for (int i = 0; i < kNames; i++)
    stored += "restart.k" + std::to_string(i) + "=value-" + std::to_string(i) + "\n";
  write_file(dir.file("parameters"), stored);
  auto service = std::make_unique<Kelvaned>(args());
  ASSERT_TRUE(service->ready()) << service->err();

  std::atomic<bool> done{false};
  // generations starts at 1 for the reader's first open, and each successful reopen adds one.
  std::atomic<long> reads{0}, wrong{0}, unknown{0}, asked{0}, generations{1};
  std::thread reader([&] {
    Snapshot snapshot(snapshot_path());
    if (snapshot.error != 0) {
      wrong++;
      return;
    }
    char buffer[64];
    // Calls the reader directly instead of Snapshot::get(), which would hide the stale answers and
    // reopens counted here.
    for (long i = 0; !done; i++) {
      const std::string name = "restart.k" + std::to_string(i % kNames);
      size_t len = 0;
      const KelvaneSnapshotResult result =
          kelvane_snapshot_get(snapshot.s, name.data(), name.size(), buffer, sizeof buffer, &len);
      reads++;
      if (result == KELVANE_SNAPSHOT_STALE) {
        // The next instance has its file in place before it retires ours.
        if (kelvane_snapshot_reopen(snapshot.s) == 0)
          generations++;
        else
          asked++;
      } else if (result == KELVANE_SNAPSHOT_UNKNOWN) {
        unknown++;
      } else if (result == KELVANE_SNAPSHOT_ASK_SERVICE) {
        // A failed reopen is counted here too, so asked staying at 0 shows that the restart left
        // no moment without a usable file.
        asked++;
      } else if (std::string(buffer, len) != "value-" + std::to_string(i % kNames)) {
        wrong++;
      }
    }
  });
  ASSERT_TRUE(poll_until([&] { return reads > 1000; }));
  ASSERT_EQ(service->stop(SIGKILL), -1);
  // The dead service's file still answers, rightly: nothing changed.
  const long before = reads;
  ASSERT_TRUE(poll_until([&] { return reads > before + 1000; }));
  service = std::make_unique<Kelvaned>(args());
  ASSERT_TRUE(service->ready()) << service->err();
  // More than one generation means that the reader was told its file was stale and moved to the
  // new instance's.
  ASSERT_TRUE(poll_until([&] { return generations > 1; }));
  const long after = reads;
  ASSERT_TRUE(poll_until([&] { return reads > after + 1000; }));
  done = true;
  // Joining first makes the counters final before they are checked.
  reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(asked, 0);

  // A clean stop withdraws the file: readers ask the service.
  Snapshot last(snapshot_path());
  ASSERT_EQ(last.error, 0);
  ASSERT_EQ(service->stop(SIGTERM), 0) << service->err();
  std::string value;
  // The handle was opened before the stop, so this covers a reader already attached; the read_once
  // call below covers one that arrives afterwards.
  EXPECT_EQ(last.get("restart.k1", &value), KELVANE_SNAPSHOT_ASK_SERVICE);
  EXPECT_EQ(access(snapshot_path().c_str(), F_OK), -1);
  char buffer[64];
  EXPECT_EQ(
      kelvane_snapshot_read_once(snapshot_path().c_str(), "restart.k1", 10, buffer, sizeof buffer, nullptr),
      KELVANE_SNAPSHOT_ASK_SERVICE);
}

TEST_F(SnapshotService, RetiringWithdrawsTheFileAKilledServiceLeft) {
  auto service = std::make_unique<Kelvaned>(args());
  ASSERT_TRUE(service->ready()) << service->err();
  Snapshot held(snapshot_path());
  ASSERT_EQ(held.error, 0);
  ASSERT_EQ(service->stop(SIGKILL), -1);
  // SIGKILL leaves the service no chance to retire its file, so the handle still counts as live.
  EXPECT_TRUE(kelvane_snapshot_is_live(held.s));
  const CommandResult retire = run_command({kelvaned_binary(), "--config", dir.file("kelvaned.conf"),
                                            "--snapshot", snapshot_path(), "--retire-snapshot"});
  EXPECT_EQ(retire.status, 0) << retire.err;
  // The open handle must notice as well, so removing the name alone would not pass.
  EXPECT_FALSE(kelvane_snapshot_is_live(held.s));
  EXPECT_EQ(access(snapshot_path().c_str(), F_OK), -1);
}

// One publisher per snapshot: a second service (another store; on the
// same bus it cannot own the name, on another bus it serves there) neither
// replaces the running one's file nor withdraws it when it stops, and
// neither does --retire-snapshot while the publisher runs.
TEST_F(SnapshotService, ASecondServiceLeavesTheRunningOnesSnapshotAlone) {
  Kelvaned first(args());
  ASSERT_TRUE(first.ready()) << first.err();
  Caller caller;
  ASSERT_EQ(caller.set("owner.key", "first"), "1");
  Snapshot held(snapshot_path());
  ASSERT_EQ(held.error, 0);

  PrivateBus other_bus(OPEN_BUS_CONFIG);
  for (const std::string &bus : {std::string(), other_bus.address()}) {
    SCOPED_TRACE(bus.empty() ? "on the same bus" : "on another bus");
    TempDir other;
    // The same name with a different value, so a takeover would show both in the held reader's
    // answer and in the file's bytes.
    write_file(other.file("parameters"), "[parameters]\nowner.key=MARKER-second-7781\n");
    Kelvaned::Launch launch;
    launch.args = {"--store", other.file("parameters"), "--snapshot", snapshot_path()};
    launch.bus_address = bus;
    Kelvaned second(launch);
    // A second service that can't get ready must exit with 1; one that does is stopped cleanly, so
    // its shutdown path is exercised before the checks on the first one's file.
    if (second.ready())
      EXPECT_EQ(second.stop(SIGTERM), 0) << second.err();
    else
      EXPECT_EQ(second.wait(), 1) << second.err();
    EXPECT_NE(second.err().find("another process publishes the snapshot"), std::string::npos) << second.err();
    std::string value;
    EXPECT_TRUE(kelvane_snapshot_is_live(held.s));
    EXPECT_EQ(held.get("owner.key", &value), KELVANE_SNAPSHOT_FOUND);
    EXPECT_EQ(value, "first");
    EXPECT_EQ(file_bytes(snapshot_path()).find("MARKER-second"), std::string::npos);
  }

  const CommandResult retire = run_command({kelvaned_binary(), "--config", dir.file("kelvaned.conf"),
                                            "--snapshot", snapshot_path(), "--retire-snapshot"});
  // Declining to withdraw a running publisher's file still exits with 0.
  EXPECT_EQ(retire.status, 0) << retire.err;
  EXPECT_TRUE(kelvane_snapshot_is_live(held.s));
  // A new write shows that the first service still publishes, beyond its old file being intact.
  ASSERT_EQ(caller.set("owner.key", "still first"), "1");
  std::string value;
  EXPECT_EQ(held.get("owner.key", &value), KELVANE_SNAPSHOT_FOUND);
  EXPECT_EQ(value, "still first");
}

// The default snapshot is the system service's: one on another bus,
// told nothing, publishes none (readers would take it for the system
// bus's).
TEST_F(SnapshotService, AServiceOnAnotherBusPublishesNoDefaultSnapshot) {
  PrivateBus other_bus(OPEN_BUS_CONFIG);
  Kelvaned::Launch launch;
  launch.args = {"--store", dir.file("parameters")};
  launch.bus_address = other_bus.address();
  launch.default_snapshot = true;
  Kelvaned service(launch);
  ASSERT_TRUE(service.ready()) << service.err();
  EXPECT_EQ(service.stop(SIGTERM), 0);
  // Gathered after the stop, from both the error output and the log file, so that messages from
  // shutdown are included.
  const std::string log = service.err() + try_read_file(service.log_file()).value_or("");
  // Proves that the log was really captured; without it, the search for "snapshot" would also pass
  // on an empty one.
  EXPECT_NE(log.find("Acquired the name"), std::string::npos) << log;
  EXPECT_EQ(log.find("snapshot"), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvane::test
