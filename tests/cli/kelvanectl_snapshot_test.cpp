// kelvanectl get from the shared snapshot: byte for byte what the bus path
// prints, whatever the snapshot holds or fails to hold, and served without
// the bus where the snapshot has the value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "glib_ptr.h"
#include "kelvanectl_runner.h"
#include "snapshot_reader.h"
#include "snapshot_writer.h"

#ifndef KELVANECTL_PATH
#error "KELVANECTL_PATH must name the program under test"
#endif

namespace kelvane::test {
namespace {

constexpr const char *kDefaults =
    "[parameters]\n"
    "alpha=one\n"
    "beta=two words\n"
    "gamma=x\\ny\\\\z\\t\n";

// The parameters as the service holds them once the fixture has set its
// own: the snapshot is written from the same list.
struct Entry {
  std::string name;
  std::string value;
  bool is_default;
};

std::vector<Entry> entries() {
  return {{"alpha", "one", true},
          {"beta", "two words", true},
          {"gamma", "x\ny\\z\t", true},
          {"big", std::string(KELVANE_SNAPSHOT_MAX_VALUE, 'b'), false},
          {"secret.key", "hidden", false}};
}

// What a snapshot file is like for a case.
enum class File {
  kLive,      // written from the entries, "secret." read-protected
  kAbsent,    // no file at the path
  kDamaged,   // a file of garbage
  kWritable,  // the live file, writable by everyone
};

struct SnapshotCase {
  const char *label;
  std::vector<std::string> args;
  File file;
};

void PrintTo(const SnapshotCase &c, std::ostream *os) { *os << c.label; }

class SnapshotGet : public ::testing::TestWithParam<SnapshotCase> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<ServiceProcess>(kDefaults);
    for (const Entry &entry : entries())
      if (!entry.is_default) {
        ASSERT_EQ(run_kelvanectl({"set", entry.name, entry.value}).status, 0);
      }
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> directory(g_dir_make_tmp("kelvanectl-snapshot-XXXXXX", error.out()));
    ASSERT_TRUE(directory) << error_message(error);
    directory_ = directory.get();
    path_ = directory_ + "/public.snapshot";
  }
  void TearDown() override {
    writer_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  void make(File file) {
    if (file == File::kAbsent) return;
    if (file == File::kDamaged) {
      std::ofstream(path_) << std::string(8192, 'k');
      return;
    }
    snapshot::WriterSettings settings;
    settings.path = path_;
    settings.patterns = {{"secret.", true}};
    settings.instance_id = 1;
    // As the service publishes: never a read-protected name.
    writer_ = std::make_unique<snapshot::SnapshotWriter>(settings, [](const auto &add) {
      for (const Entry &entry : entries())
        if (entry.name.rfind("secret.", 0) != 0) add(entry.name, entry.value, entry.is_default);
    });
    if (file == File::kWritable) {
      ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    }
  }

  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<snapshot::SnapshotWriter> writer_;
  std::string directory_;
  std::string path_;
};

TEST_P(SnapshotGet, PrintsWhatTheBusPathPrints) {
  const SnapshotCase &c = GetParam();
  make(c.file);
  const ProcessResult by_bus = run_kelvanectl(c.args);
  const ProcessResult by_snapshot = run_kelvanectl(c.args, {}, {{"KELVANE_SNAPSHOT", path_}});
  EXPECT_EQ(by_snapshot.status, by_bus.status);
  EXPECT_EQ(by_snapshot.out, by_bus.out);
  EXPECT_EQ(by_snapshot.err, by_bus.err);
}

const SnapshotCase kSnapshotCases[] = {
    {"Public", {"get", "alpha"}, File::kLive},
    {"PublicWithControls", {"get", "gamma"}, File::kLive},
    {"Largest", {"get", "big"}, File::kLive},
    {"Unknown", {"get", "nosuch"}, File::kLive},
    {"Protected", {"get", "secret.key"}, File::kLive},
    {"Json", {"--json", "get", "alpha"}, File::kLive},
    {"Several", {"get", "alpha", "beta"}, File::kLive},
    {"ListAll", {"list"}, File::kLive},
    {"ListPrefix", {"list", "b"}, File::kLive},
    {"ListPrefixJson", {"--json", "list", "g"}, File::kLive},
    {"ListProtectedPrefix", {"list", "secret"}, File::kLive},
    {"ListNothing", {"list", "zzz"}, File::kLive},
    {"ListOrigin", {"list", "--origin", "a"}, File::kLive},
    {"ListAbsent", {"list", "a"}, File::kAbsent},
    {"ListDamaged", {"list", "a"}, File::kDamaged},
    {"Absent", {"get", "alpha"}, File::kAbsent},
    {"Damaged", {"get", "alpha"}, File::kDamaged},
    {"WritableByOthers", {"get", "alpha"}, File::kWritable},
};

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotGet, ::testing::ValuesIn(kSnapshotCases),
                         [](const auto &info) { return std::string(info.param.label); });

// The snapshot answers where no bus does: the value comes from the file.
TEST_F(SnapshotGet, ServesWithoutTheBus) {
  make(File::kLive);
  const EnvChanges no_bus{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvane-socket"}};
  EnvChanges with_snapshot = no_bus;
  with_snapshot.emplace_back("KELVANE_SNAPSHOT", path_);
  const ProcessResult served = run_kelvanectl({"get", "gamma"}, {}, with_snapshot);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "x\ny\\z\t\n");
  EXPECT_EQ(run_kelvanectl({"get", "gamma"}, {}, no_bus).status, 1);
  const ProcessResult listed = run_kelvanectl({"list", "g"}, {}, with_snapshot);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "gamma=x\\ny\\\\z\\t\n");
  // A protected name and an unknown one still need the service, as does a
  // listing that a protected rule may reach into.
  EXPECT_EQ(run_kelvanectl({"list"}, {}, with_snapshot).status, 1);
  EXPECT_EQ(run_kelvanectl({"get", "secret.key"}, {}, with_snapshot).status, 1);
  EXPECT_EQ(run_kelvanectl({"get", "nosuch"}, {}, with_snapshot).status, 1);
}

// A service gone with its snapshot (a clean stop removes the file): both
// paths tell the same failure.
TEST_F(SnapshotGet, ServiceGoneFailsAlike) {
  make(File::kLive);
  writer_->stop();
  service_->stop();
  const ProcessResult by_bus = run_kelvanectl({"get", "alpha"});
  const ProcessResult by_snapshot = run_kelvanectl({"get", "alpha"}, {}, {{"KELVANE_SNAPSHOT", path_}});
  EXPECT_NE(by_bus.status, 0);
  EXPECT_EQ(by_snapshot.status, by_bus.status);
  EXPECT_EQ(by_snapshot.out, by_bus.out);
  EXPECT_EQ(by_snapshot.err, by_bus.err);
}

// watch takes a changed value from the snapshot, and from the service what
// the snapshot cannot answer. The snapshot here is the test's own, so that
// a value only it holds shows where watch read.
TEST_F(SnapshotGet, WatchReadsChangedValuesFromTheSnapshot) {
  make(File::kLive);
  writer_->begin();
  writer_->set("w.sync", "1");
  writer_->end();
  g_setenv("KELVANE_SNAPSHOT", path_.c_str(), TRUE);
  Reader watch({KELVANECTL_PATH, "watch", "w.", "secret."});
  g_unsetenv("KELVANE_SNAPSHOT");
  ASSERT_EQ(watch.line(), std::optional<std::string>("secret.key=hidden"));
  ASSERT_EQ(run_kelvanectl({"set", "w.sync", "1"}).status, 0);
  ASSERT_EQ(watch.line(), std::optional<std::string>("w.sync=1"));  // subscribed by now

  writer_->begin();
  writer_->set("w.x", "from the snapshot");
  writer_->end();
  ASSERT_EQ(run_kelvanectl({"set", "w.x", "from the service"}).status, 0);
  EXPECT_EQ(watch.line(), std::optional<std::string>("w.x=from the snapshot"));
  ASSERT_EQ(run_kelvanectl({"set", "secret.key", "moved"}).status, 0);
  EXPECT_EQ(watch.line(), std::optional<std::string>("secret.key=moved"));
}

}  // namespace
}  // namespace kelvane::test
