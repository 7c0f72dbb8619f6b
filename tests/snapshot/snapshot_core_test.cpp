// The snapshot's writer and reader together, in one process and with a
// reader process: what a reader gets, torn reads under churn and
// compaction, hostile files, and the checks of the file's owner and mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include "snapshot_format.h"
#include "snapshot_reader.h"
#include "snapshot_test_values.h"
#include "snapshot_writer.h"

// POSIX leaves this declaration to the program. The churn test passes it to posix_spawn() so that
// the probe inherits the environment.
extern char **environ;

namespace kelvane::test {
namespace {

using snapshot::ProtectedPattern;
using snapshot::SnapshotWriter;
using snapshot::WriterSettings;

// Declared first in each test, so it is destroyed last, after the writer and readers that use its
// files. It must not be copied, since each copy would remove the directory.
class TempDirectory {
 public:
  TempDirectory() {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char templ[] = "/tmp/kelvane-snapshot-XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~TempDirectory() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

using Entries = std::map<std::string, std::string>;

// The returned source refers to the map and does not copy it, so it may be called only while the
// map lives. For a map written inside the call, as in source({{"k", "v"}}), that is until the end
// of the full statement.
snapshot::EntrySource source(const Entries &entries) {
  return [&entries](const std::function<void(std::string_view, std::string_view)> &add) {
    for (const auto &[name, value] : entries) add(name, value);
  };
}

WriterSettings settings_for(const std::string &path, std::vector<ProtectedPattern> patterns = {}) {
  WriterSettings settings;
  settings.path = path;
  settings.patterns = std::move(patterns);
  return settings;
}

// Uses EXPECT because ASSERT cannot return from a constructor. After a failed open the test runs
// on, with the failure recorded.
struct Reader {
  explicit Reader(const std::string &path) { EXPECT_EQ(kelvane_snapshot_open(path.c_str(), &snapshot), 0); }
  ~Reader() { kelvane_snapshot_close(snapshot); }
  // Copies into value on FOUND alone; with another result the caller's string keeps what it held.
  // The buffer is shared by the calls, so one Reader must not serve two threads at once.
  KelvaneSnapshotResult get(const std::string &name, std::string *value = nullptr) const {
    size_t len = 0;
    const KelvaneSnapshotResult result =
        kelvane_snapshot_get(snapshot, name.data(), name.size(), buffer, sizeof buffer, &len);
    if (result == KELVANE_SNAPSHOT_FOUND && value != nullptr) value->assign(buffer, len);
    return result;
  }
  KelvaneSnapshot *snapshot = nullptr;
  mutable char buffer[KELVANE_SNAPSHOT_MAX_VALUE + 1];
};

TEST(SnapshotRead, AnswersAsTheServiceWouldForEveryone) {
  TempDirectory dir;
  // "big" exists but is 70000 bytes long. The reader is expected to answer ASK_SERVICE and not
  // UNKNOWN, so that an existing name is not taken for a missing one.
  const Entries entries = {{"net.host", "example"}, {"empty", ""}, {"big", std::string(70000, 'x')}};
  // The flag true protects a prefix: "secret.key" is covered, "secret" is not. The flag false
  // protects one exact name: "exact.one" is covered, "exact.one.more" is not.
  SnapshotWriter writer(settings_for(dir.file("public.snapshot"), {{"secret.", true}, {"exact.one", false}}),
                        source(entries));
  Reader reader(dir.file("public.snapshot"));
  std::string value;
  EXPECT_EQ(reader.get("net.host", &value), KELVANE_SNAPSHOT_FOUND);
  EXPECT_EQ(value, "example");
  EXPECT_EQ(reader.get("empty", &value), KELVANE_SNAPSHOT_FOUND);
  EXPECT_EQ(value, "");
  struct Case {
    const char *name;
    KelvaneSnapshotResult result;
  };
  // UNKNOWN is a definite "not set". ASK_SERVICE means that the file cannot tell, here for
  // protected, oversized and malformed names.
  for (const Case &c :
       {Case{"missing", KELVANE_SNAPSHOT_UNKNOWN}, Case{"big", KELVANE_SNAPSHOT_ASK_SERVICE},
        Case{"secret.key", KELVANE_SNAPSHOT_ASK_SERVICE}, Case{"exact.one", KELVANE_SNAPSHOT_ASK_SERVICE},
        Case{"exact.one.more", KELVANE_SNAPSHOT_UNKNOWN}, Case{"secret", KELVANE_SNAPSHOT_UNKNOWN},
        Case{"bad name", KELVANE_SNAPSHOT_ASK_SERVICE}, Case{"", KELVANE_SNAPSHOT_ASK_SERVICE}}) {
    EXPECT_EQ(reader.get(c.name), c.result) << c.name;
    // The one-shot read must agree with the open reader on every name.
    EXPECT_EQ(kelvane_snapshot_read_once(dir.file("public.snapshot").c_str(), c.name, strlen(c.name),
                                         reader.buffer, sizeof reader.buffer, nullptr),
              c.result)
        << c.name;
  }
  size_t len = 0;
  char small[4];
  // "example" needs 7 bytes and the buffer has 4. The length is reported all the same, so that a
  // caller can retry with enough room.
  EXPECT_EQ(kelvane_snapshot_get(reader.snapshot, "net.host", 8, small, sizeof small, &len),
            KELVANE_SNAPSHOT_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 7u);

  // Changes outside begin() and end() must reach a reader that is already open, without a reopen.
  writer.set("missing", "now");
  writer.unset("net.host");
  EXPECT_EQ(reader.get("missing", &value), KELVANE_SNAPSHOT_FOUND);
  EXPECT_EQ(value, "now");
  EXPECT_EQ(reader.get("net.host"), KELVANE_SNAPSHOT_UNKNOWN);
  EXPECT_EQ(kelvane_snapshot_read_once(dir.file("public.snapshot").c_str(), "missing", 7, reader.buffer,
                                       sizeof reader.buffer, &len),
            KELVANE_SNAPSHOT_FOUND);
  EXPECT_EQ(std::string(reader.buffer, len), "now");
}

TEST(SnapshotRead, ListsByPrefixAndRefusesWhereProtectedNamesMayBe) {
  TempDirectory dir;
  const Entries entries = {{"a.one", "1"}, {"a.two", "2"}, {"b.three", "3"}};
  SnapshotWriter writer(settings_for(dir.file("s"), {{"b.secret.", true}}), source(entries));
  Reader reader(dir.file("s"));
  KelvaneSnapshotIter iter;
  ASSERT_EQ(kelvane_snapshot_iter_init(&iter, reader.snapshot, "a.", 2), KELVANE_SNAPSHOT_FOUND);
  std::map<std::string, std::string> listed;
  char name[256];
  size_t name_len = 0, value_len = 0;
  KelvaneSnapshotResult result;
  while ((result = kelvane_snapshot_iter_next(&iter, name, sizeof name, &name_len, reader.buffer,
                                              sizeof reader.buffer, &value_len)) == KELVANE_SNAPSHOT_FOUND)
    listed[std::string(name, name_len)] = std::string(reader.buffer, value_len);
  EXPECT_EQ(result, KELVANE_SNAPSHOT_END);
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"a.one", "1"}, {"a.two", "2"}}));
  // "b." and the empty prefix could both take in names under "b.secret.", so a listing from the
  // file might be incomplete and is refused. "b.secret.x" lies wholly inside the protected prefix.
  // "b.t" below parts from it at the third character and is allowed.
  EXPECT_EQ(kelvane_snapshot_iter_init(&iter, reader.snapshot, "b.", 2), KELVANE_SNAPSHOT_ASK_SERVICE);
  EXPECT_EQ(kelvane_snapshot_iter_init(&iter, reader.snapshot, "", 0), KELVANE_SNAPSHOT_ASK_SERVICE);
  EXPECT_EQ(kelvane_snapshot_iter_init(&iter, reader.snapshot, "b.secret.x", 10),
            KELVANE_SNAPSHOT_ASK_SERVICE);
  EXPECT_EQ(kelvane_snapshot_iter_init(&iter, reader.snapshot, "b.t", 3), KELVANE_SNAPSHOT_FOUND);
  // A change between init and the end: the listing says so.
  ASSERT_EQ(kelvane_snapshot_iter_init(&iter, reader.snapshot, "a.", 2), KELVANE_SNAPSHOT_FOUND);
  writer.set("a.three", "3");
  // Drains the listing without looking at the entries, because the final result is what matters:
  // CHANGED where an undisturbed listing gives END.
  while ((result = kelvane_snapshot_iter_next(&iter, name, sizeof name, &name_len, reader.buffer,
                                              sizeof reader.buffer, &value_len)) == KELVANE_SNAPSHOT_FOUND) {
  }
  EXPECT_EQ(result, KELVANE_SNAPSHOT_CHANGED);
}

TEST(SnapshotRead, ChangesComeInOrderAcrossACompaction) {
  TempDirectory dir;
  SnapshotWriter writer(settings_for(dir.file("s")), source({}));
  Reader reader(dir.file("s"));
  // The cursor and the change word are both taken before the commit, so the wait and the change
  // list below are measured from this point.
  uint64_t cursor = kelvane_snapshot_commit_seq(reader.snapshot);
  const uint32_t word = kelvane_snapshot_change_word(reader.snapshot);
  // The three changes form one commit, yet each is reported on its own and in order, which is why
  // "x.a" appears twice in the expected names.
  writer.begin();
  writer.set("x.a", "1");
  writer.set("x.b", "2");
  writer.unset("x.a");
  writer.end();
  // The word is from before the commit, so the wait returns at once even with a timeout of 0. With
  // a fresh word, as further down, the same call times out.
  EXPECT_EQ(kelvane_snapshot_wait(reader.snapshot, word, 0), 0);
  std::vector<std::string> names;
  char name[256];
  size_t len;
  KelvaneSnapshotResult result;
  while ((result = kelvane_snapshot_next_change(reader.snapshot, &cursor, name, sizeof name, &len)) ==
         KELVANE_SNAPSHOT_FOUND)
    names.emplace_back(name, len);
  EXPECT_EQ(result, KELVANE_SNAPSHOT_END);
  EXPECT_EQ(names, (std::vector<std::string>{"x.a", "x.b", "x.a"}));
  EXPECT_EQ(kelvane_snapshot_wait(reader.snapshot, kelvane_snapshot_change_word(reader.snapshot), 0),
            -ETIMEDOUT);

  // Changes that the next generation carries: a watcher that moves to it
  // after they happened still hears of them.
  writer.set("x.c", "3");
  // "x.c" is set before the compaction, "x.d" while it runs and "x.e" after it; all three must
  // reach the watcher. The callback can be empty because the test calls finish_compaction()
  // itself.
  writer.start_compaction({});
  writer.set("x.d", "4");
  writer.finish_compaction();
  writer.set("x.e", "5");
  // The reader is still on the old generation and is told so, although "x.c" is waiting to be
  // reported. The cursor is kept across the reopen, and the list then starts at "x.c".
  EXPECT_EQ(kelvane_snapshot_next_change(reader.snapshot, &cursor, name, sizeof name, &len),
            KELVANE_SNAPSHOT_STALE);
  ASSERT_EQ(kelvane_snapshot_reopen(reader.snapshot), 0);
  names.clear();
  while ((result = kelvane_snapshot_next_change(reader.snapshot, &cursor, name, sizeof name, &len)) ==
         KELVANE_SNAPSHOT_FOUND)
    names.emplace_back(name, len);
  EXPECT_EQ(result, KELVANE_SNAPSHOT_END);
  EXPECT_EQ(names, (std::vector<std::string>{"x.c", "x.d", "x.e"}));
  std::string value;
  EXPECT_EQ(reader.get("x.d", &value), KELVANE_SNAPSHOT_FOUND);
  EXPECT_EQ(value, "4");
  // A name unset before the compaction must not come back with the new generation.
  EXPECT_EQ(reader.get("x.a"), KELVANE_SNAPSHOT_UNKNOWN);
  // The first file and one compaction make two.
  EXPECT_EQ(writer.generations(), 2u);

  // A cursor older than the ring: fell behind.
  for (int i = 0; i < static_cast<int>(KSNAP_RING_ENTRIES) + 10; i++) writer.set("x.f", std::to_string(i));
  // The cursor stands just after "x.e". The loop made 10 more changes than the ring has entries,
  // so the next one due has been overwritten. Setting the same name again still counts as a
  // change.
  EXPECT_EQ(kelvane_snapshot_next_change(reader.snapshot, &cursor, name, sizeof name, &len),
            KELVANE_SNAPSHOT_FELL_BEHIND);
}

TEST(SnapshotRead, GetManySeesACommitWhole) {
  TempDirectory dir;
  SnapshotWriter writer(settings_for(dir.file("s")), source({{"p.a", "0"}, {"p.b", "0"}}));
  Reader reader(dir.file("s"));
  std::atomic<bool> done{false};
  std::atomic<long> mixed{0}, reads{0};
  // Reads both names in one call while the main thread commits pairs, and counts the reads whose
  // two values differ.
  std::thread watcher([&] {
    char buffer[64];
    while (!done) {
      KelvaneSnapshotItem items[2] = {{"p.a", 3, {}, 0, 0}, {"p.b", 3, {}, 0, 0}};
      KelvaneSnapshotResult result =
          kelvane_snapshot_get_many(reader.snapshot, items, 2, buffer, sizeof buffer);
      if (result == KELVANE_SNAPSHOT_STALE) continue;
      if (result != KELVANE_SNAPSHOT_FOUND) continue;
      reads++;
      // Each commit writes the same number to both names, so "41" with "41" is a whole commit and
      // "41" with "42" is a mixture. The comparison relies on the values being NUL-terminated in
      // the buffer.
      if (std::strcmp(buffer + items[0].value_offset, buffer + items[1].value_offset) != 0) mixed++;
    }
  });
  for (int i = 1; i <= 200000; i++) {
    writer.begin();
    writer.set("p.a", std::to_string(i));
    writer.set("p.b", std::to_string(i));
    writer.end();
  }
  done = true;
  watcher.join();
  // Without a successful read, the check for mixtures below would pass without having tested
  // anything.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

// The churn: values of 1 byte to 64 KiB and unsets over a few names, with
// compactions in a worker thread; every value read must be whole and no
// older than one read before it.
constexpr unsigned kChurnNames = 48;
constexpr int kChurnChanges = 30000;

// Each reader thread has one of these to itself, so the fields need no locking; they are added up
// after the join. "torn" counts values that fail their own check, "wrong" counts older values and
// calls that should not have failed.
struct ChurnCounts {
  long reads = 0, found = 0, torn = 0, wrong = 0, asked = 0, stale = 0;
};

// A failed ASSERT leaves this function alone, not the test that started the thread.
void read_churn(const std::string &path, const std::atomic<bool> &done, ChurnCounts &counts) {
  KelvaneSnapshot *snapshot = nullptr;
  ASSERT_EQ(kelvane_snapshot_open(path.c_str(), &snapshot), 0);
  std::vector<char> buffer(KELVANE_SNAPSHOT_MAX_VALUE + 1);
  // The newest counter this reader has seen for each name. Zero accepts the initial values, which
  // carry counter 0.
  std::vector<uint64_t> newest(kChurnNames, 0);
  unsigned i = 0;
  while (!done.load(std::memory_order_relaxed)) {
    // 7 and 48 have no common factor, so the walk visits all 48 names before it repeats: 7, 14,
    // 21, 28, 35, 42, then 1.
    i = (i + 7) % kChurnNames;
    const std::string name = churn_name(i);
    size_t len = 0;
    const KelvaneSnapshotResult result =
        kelvane_snapshot_get(snapshot, name.data(), name.size(), buffer.data(), buffer.size(), &len);
    counts.reads++;
    // The file has been replaced by a newer generation. The path must name a file that opens, so a
    // failed reopen counts as an error.
    if (result == KELVANE_SNAPSHOT_STALE) {
      counts.stale++;
      if (kelvane_snapshot_reopen(snapshot) != 0) counts.wrong++;
      continue;
    }
    if (result == KELVANE_SNAPSHOT_ASK_SERVICE) counts.asked++;
    if (result == KELVANE_SNAPSHOT_BUFFER_TOO_SMALL) counts.wrong++;
    if (result != KELVANE_SNAPSHOT_FOUND) continue;
    counts.found++;
    uint64_t counter = 0;
    if (!churn_value_ok(i, std::string_view(buffer.data(), len), &counter)) {
      counts.torn++;
      continue;
    }
    // Reading the same value twice is fine: after 12, both 12 and 15 pass, while 11 is an older
    // value. An unset name is not FOUND and leaves the entry as it was.
    if (counter < newest[i]) counts.wrong++;
    newest[i] = counter;
  }
  kelvane_snapshot_close(snapshot);
}

std::string probe_binary() { return READER_PROBE; }

TEST(SnapshotChurn, NoReaderSeesATornOrOlderValue) {
  TempDirectory dir;
  const std::string path = dir.file("s");
  Entries initial;
  for (unsigned i = 0; i < kChurnNames; i++) initial[churn_name(i)] = churn_value(i, 0, 1);
  SnapshotWriter writer(settings_for(path), source(initial));

  // A reader process, told to stop by a name the writer sets last.
  const std::string out = dir.file("probe.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The probe's standard output goes to a file, which is read once the process has exited.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {probe_binary(), path, std::to_string(kChurnNames)};
  std::vector<char *> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn.
  for (auto &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t probe = -1;
  ASSERT_EQ(posix_spawn(&probe, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::atomic<bool> done{false};
  // Sized before the threads start and not resized afterwards, because each thread keeps a
  // reference to its own element.
  std::vector<ChurnCounts> counts(3);
  std::vector<std::thread> readers;
  for (auto &c : counts) readers.emplace_back([&, &c = c] { read_churn(path, done, c); });

  // The fixed seed repeats the same sequence of changes in each run; how the threads interleave
  // with it still varies.
  std::mt19937 random(27);
  const size_t sizes[] = {1, 7, 100, 1000, 4096, 20000, 65536};
  std::vector<uint64_t> counter(kChurnNames, 0);
  bool compaction_done = false;
  int compactions = 0;
  for (int change = 0; change < kChurnChanges; change++) {
    const unsigned i = random() % kChurnNames;
    // About one change in ten removes a name, so readers also meet names that vanish and return.
    if (random() % 10 == 0) {
      writer.unset(churn_name(i));
    } else {
      const size_t size = sizes[random() % 7];
      // The counter goes up with each set and is not reset by an unset. The values of one name
      // therefore always increase, which the check for older values depends on.
      writer.set(churn_name(i), churn_value(i, ++counter[i], size));
    }
    // The compaction is finished here, in the thread that makes the changes, and not in the
    // callback, which just sets the flag.
    if (compaction_done) {
      writer.finish_compaction();
      compaction_done = false;
    }
    // A new compaction waits until the one before it has been finished.
    if (!writer.compacting() && writer.compaction_due()) {
      compactions++;
      // The flag stands in for the main loop the service hands over in.
      writer.start_compaction(
          [&compaction_done] { __atomic_store_n(&compaction_done, true, __ATOMIC_RELEASE); });
    }
    writer.wake();
  }
  // The loop can end with a compaction still open, its flag set or not, so it is finished here
  // before the last change is made.
  writer.finish_compaction();
  // The probe is another process and cannot see the done flag, so it gets its signal through the
  // snapshot itself. This must come after all the other changes.
  writer.set("churn.stop", "1");
  writer.wake();
  done = true;
  for (auto &thread : readers) thread.join();
  int status = 0;
  // The probe's output is complete once it has exited, so this comes before the file is read.
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ChurnCounts total;
  for (const auto &c : counts) {
    total.reads += c.reads;
    total.found += c.found;
    total.torn += c.torn;
    total.wrong += c.wrong;
    total.asked += c.asked;
    total.stale += c.stale;
  }
  std::ifstream probe_out(out);
  // With no output from the probe the counts stay at zero, and the lower bound on probe_found
  // fails.
  long probe_reads = 0, probe_found = 0, probe_torn = 0, probe_wrong = 0;
  probe_out >> probe_reads >> probe_found >> probe_torn >> probe_wrong;
  RecordProperty("reads", std::to_string(total.reads + probe_reads));
  // The lower bounds make sure that the run had enough compactions and reads for the zero counts
  // below to mean something.
  EXPECT_GT(compactions, 3);
  EXPECT_GT(writer.generations(), 3u);
  EXPECT_GT(total.found, 1000);
  EXPECT_GT(probe_found, 100);
  EXPECT_EQ(total.torn, 0);
  EXPECT_EQ(total.wrong, 0);
  EXPECT_EQ(probe_torn, 0);
  EXPECT_EQ(probe_wrong, 0);
  // Asking the service is the reader's way out of contention, not its
  // usual answer.
  EXPECT_LT(total.asked, total.reads / 100 + 10);
}

// Hostile files: a valid file cut short and with flipped bits, opened and
// read in every way. Nothing may crash or loop; a damaged header must be
// refused.
std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the first @used bytes of @bytes, the rest left sparse (zeros).
void put_file(const std::string &path, const std::string &bytes, size_t used) {
  // Removes the file of the round before, because O_EXCL insists on creating a new one.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), std::min(used, bytes.size())),
            static_cast<ssize_t>(std::min(used, bytes.size())));
  // Extends the file to its full length without writing the tail, so its size agrees with bytes
  // even when used is smaller.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  close(fd);
}

// The results are ignored: the test is that each call returns. The one-shot reads come first, so
// they are tried even on a file that the open refuses. names must not be empty, since its first
// element is used below.
void read_everything(const std::string &path, const std::vector<std::string> &names) {
  char buffer[KELVANE_SNAPSHOT_MAX_VALUE + 1];
  char name[256];
  size_t len = 0;
  for (const auto &n : names)
    (void)kelvane_snapshot_read_once(path.c_str(), n.data(), n.size(), buffer, sizeof buffer, &len);
  KelvaneSnapshot *snapshot = nullptr;
  if (kelvane_snapshot_open(path.c_str(), &snapshot) != 0) return;
  for (const auto &n : names)
    (void)kelvane_snapshot_get(snapshot, n.data(), n.size(), buffer, sizeof buffer, &len);
  KelvaneSnapshotItem items[2] = {{names[0].data(), names[0].size(), {}, 0, 0}, {"zz", 2, {}, 0, 0}};
  (void)kelvane_snapshot_get_many(snapshot, items, 2, buffer, sizeof buffer);
  KelvaneSnapshotIter iter;
  if (kelvane_snapshot_iter_init(&iter, snapshot, "", 0) == KELVANE_SNAPSHOT_FOUND) {
    size_t value_len = 0;
    // The bound ends the loop if damage makes the listing go round in circles; the undamaged file
    // has 200 names.
    for (int i = 0;
         i < 100000 && kelvane_snapshot_iter_next(&iter, name, sizeof name, &len, buffer, sizeof buffer,
                                                  &value_len) == KELVANE_SNAPSHOT_FOUND;
         i++) {
    }
  }
  uint64_t cursor = 0;
  for (int i = 0; i < 10000 && kelvane_snapshot_next_change(snapshot, &cursor, name, sizeof name, &len) ==
                                   KELVANE_SNAPSHOT_FOUND;
       i++) {
  }
  kelvane_snapshot_close(snapshot);
}

TEST(SnapshotHostile, TruncatedAndFlippedFilesNeverCrashAReader) {
  TempDirectory dir;
  Entries entries;
  std::vector<std::string> names;
  for (int i = 0; i < 200; i++) {
    // The lengths run from 0 to 597 bytes, so an empty value is included.
    entries["h." + std::to_string(i)] = std::string(i * 3, 'v');
    names.push_back("h." + std::to_string(i));
  }
  const std::string good = dir.file("good");
  SnapshotWriter writer(settings_for(good, {{"s.", true}}), source(entries));
  // Replaces the first 50 values, so that the file holds later changes besides its initial
  // entries.
  for (int i = 0; i < 50; i++) writer.set(names[i], "changed");
  const std::string bytes = file_bytes(good);
  // The heap's unused end is sparse: cut the copy to what holds data.
  const KsnapHeader *h = reinterpret_cast<const KsnapHeader *>(bytes.data());
  // Covers everything before the heap and the heap's first 64 KiB. Flips stay below this offset,
  // and put_file() leaves what lies beyond it as zeros.
  const size_t used = h->heap_offset + 64 * 1024;
  const std::string bad = dir.file("bad");

  // The cuts fall on both sides of the header page's end, at the start of the index, shortly into
  // the heap and one byte before the end. Unlike the flipped copies below, these files really are
  // shorter, and each must be refused.
  for (size_t size :
       {size_t{0}, size_t{100}, size_t{KSNAP_PAGE - 1}, size_t{KSNAP_PAGE}, size_t{KSNAP_PAGE + 1},
        size_t(h->index_offset), size_t(h->heap_offset + 100), bytes.size() - 1}) {
    put_file(bad, bytes.substr(0, size), size);
    KelvaneSnapshot *snapshot = nullptr;
    EXPECT_NE(kelvane_snapshot_open(bad.c_str(), &snapshot), 0) << size;
    read_everything(bad, names);
  }

  std::mt19937 random(2727);
  int opened = 0;
  for (int round = 0; round < 400; round++) {
    // Starts from the good bytes in every round, so damage does not add up over the rounds.
    std::string copy = bytes;
    const int flips = 1 + random() % 8;
    // All flips of a round land in the same part: the header page in odd rounds, the rest in even
    // ones.
    for (int f = 0; f < flips; f++) {
      // Half the flips in the header page, half in the rest that matters.
      const size_t at = round % 2 ? random() % KSNAP_PAGE : KSNAP_PAGE + random() % (used - KSNAP_PAGE);
      copy[at] = static_cast<char>(copy[at] ^ (1u << (random() % 8)));
    }
    put_file(bad, copy, used);
    KelvaneSnapshot *snapshot = nullptr;
    // Whether a single file opens is not checked, just counted; the totals are judged after the
    // loop.
    if (kelvane_snapshot_open(bad.c_str(), &snapshot) == 0) {
      opened++;
      kelvane_snapshot_close(snapshot);
    }
    read_everything(bad, names);
  }
  // The flips in the rest leave the header whole: those files open.
  EXPECT_GT(opened, 100);
  // At least one of the 200 rounds that damage the header page must have been refused.
  EXPECT_LT(opened, 400);
}

TEST(SnapshotOwner, AFileOthersMayWriteOrOwnIsRefused) {
  TempDirectory dir;
  const std::string path = dir.file("s");
  SnapshotWriter writer(settings_for(path), source({{"k", "v"}}));
  char buffer[16];
  size_t len;
  KelvaneSnapshot *snapshot = nullptr;
  // Shows that the file opens with the mode the writer gave it, so the refusals below come from
  // the changes made here.
  ASSERT_EQ(kelvane_snapshot_open(path.c_str(), &snapshot), 0);
  kelvane_snapshot_close(snapshot);
  // Writable by group and others, by the group alone, and by others alone: each must be enough for
  // a refusal.
  for (mode_t mode : {0666, 0664, 0646}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(kelvane_snapshot_open(path.c_str(), &snapshot), -EPERM) << std::oct << mode;
    // The one-shot read has no error code to return, so it sends the caller to the service.
    EXPECT_EQ(kelvane_snapshot_read_once(path.c_str(), "k", 1, buffer, sizeof buffer, &len),
              KELVANE_SNAPSHOT_ASK_SERVICE);
  }
  // With the mode put right the same file is accepted again, so the refusal depended on the mode
  // alone.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(kelvane_snapshot_read_once(path.c_str(), "k", 1, buffer, sizeof buffer, &len),
            KELVANE_SNAPSHOT_FOUND);
  // A symbolic link is not followed.
  ASSERT_EQ(symlink(path.c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(kelvane_snapshot_open(dir.file("link").c_str(), &snapshot), -ELOOP);
  // Another owner: only root can make such a file here.
  if (geteuid() != 0) GTEST_SKIP() << "chown needs root";
  // The mode is 0644 again at this point, which leaves the owner as the sole reason for the
  // refusal.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(kelvane_snapshot_open(path.c_str(), &snapshot), -EPERM);
  EXPECT_EQ(kelvane_snapshot_read_once(path.c_str(), "k", 1, buffer, sizeof buffer, &len),
            KELVANE_SNAPSHOT_ASK_SERVICE);
}

TEST(SnapshotPath, TheEnvironmentNamesTheFileUnlessAPathIsGiven) {
  TempDirectory dir;
  SnapshotWriter writer(settings_for(dir.file("s")), source({{"k", "v"}}));
  setenv("KELVANE_SNAPSHOT", dir.file("s").c_str(), 1);
  KelvaneSnapshot *snapshot = nullptr;
  // A null path makes the reader take the one from the environment.
  EXPECT_EQ(kelvane_snapshot_open(nullptr, &snapshot), 0);
  kelvane_snapshot_close(snapshot);
  // The variable still names a good file, so the error shows that a given path is used without
  // falling back to it.
  EXPECT_EQ(kelvane_snapshot_open(dir.file("none").c_str(), &snapshot), -ENOENT);
  // Lets the built-in default show, and keeps the variable from reaching later tests in this
  // process.
  unsetenv("KELVANE_SNAPSHOT");
  EXPECT_STREQ(kelvane_snapshot_default_path(), "/run/kelvane/public.snapshot");
}

TEST(SnapshotRetire, AStopRetiresTheFileAndFreesItsValues) {
  TempDirectory dir;
  const std::string path = dir.file("s");
  // The value is distinctive enough to be searched for in the raw bytes of the file at the end.
  auto writer = std::make_unique<SnapshotWriter>(settings_for(path), source({{"k", "marker-value-4711"}}));
  Reader reader(path);
  // An open descriptor keeps the file's contents readable after its name is gone, so they can be
  // examined after the stop.
  const int held = open(path.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  writer->stop();
  // A reader that still has the file open must learn that it is retired and not go on answering
  // from it. The reopen fails because no file has taken its place.
  EXPECT_EQ(reader.get("k"), KELVANE_SNAPSHOT_STALE);
  EXPECT_NE(kelvane_snapshot_reopen(reader.snapshot), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  std::string held_bytes;
  char chunk[65536];
  ssize_t n;
  while ((n = read(held, chunk, sizeof chunk)) > 0) held_bytes.append(chunk, static_cast<size_t>(n));
  close(held);
  // Removing the name alone would leave the value readable through held; the stop must also clear
  // it from the file.
  EXPECT_EQ(held_bytes.find("marker-value-4711"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::test
