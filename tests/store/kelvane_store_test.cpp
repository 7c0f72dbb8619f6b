// KelvaneStore against kelvaned as a child process on the test program's
// bus: reads served by the snapshot (with the service frozen, so that no
// call could answer), the fallbacks to the bus (a read-protected name, no
// snapshot, a damaged or foreign file, a retired one), listings, atomic
// change sets, waits and the changed signal in the creator's context.
#include "kelvane_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "glib_ptr.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every test's service starts with this configuration. RefusedApply relies on locked.* refusing
// writes, and the tests of protected reads rely on secret.* staying out of the snapshot. The size
// limit of 200000 leaves room for the 100000-byte value that ALargeValueIsAskedOfTheService sets;
// lowering it below that would make the change itself fail.
constexpr char kConfig[] =
    "[defaults]\ndirectories=\n"
    "[writers]\ngroups=\npolkit=false\n"
    "[store]\nmax-value-size=200000\n"
    "[rule locked.*]\nlocked=true\n"
    "[rule secret.*]\nreaders=writers\n";
// A distinctive string, so that a search through the snapshot's raw bytes can match only if the
// value itself was written there.
constexpr char kSecret[] = "marker-6c1f0e";

// Copies a NULL-terminated string array and leaves ownership with the caller. A NULL array gives
// an empty list, so handlers may pass an output that was not filled in.
std::vector<std::string> names_of(GStrv names) {
  std::vector<std::string> list;
  for (gchar **name = names; name != nullptr && *name != nullptr; name++) list.emplace_back(*name);
  return list;
}

// Each test gets a fresh directory, service process and connection, so changes made by one test
// are not seen by the next. Tests choose a store through snapshot_store() or bus_store() and
// compare results through get() and apply().
class StoreTest : public ::testing::Test {
 protected:
  // The configuration and the parameters have to be on disk before the service starts, because it
  // is given both paths on its command line.
  void SetUp() override {
    write_file(dir_.file("kelvaned.conf"), kConfig);
    write_file(dir_.file("parameters"),
               std::string("[parameters]\nalpha=one\nbeta=two\nnet.mtu=1500\nnet.name=eth0\nlocked.a=l\n") +
                   "secret.key=" + kSecret + "\n");
    start_service();
    connection_ = adopt_ref(connect_to_bus());
  }

  // Separate from SetUp so that a test can start the service again on the same files after
  // stopping it. The new process is created before the old Kelvaned object is replaced, so the old
  // one must already be stopped. The function returns void because ASSERT_TRUE requires that.
  void start_service() {
    service_ = std::make_unique<Kelvaned>(
        std::vector<std::string>{"--config", dir_.file("kelvaned.conf"), "--store", dir_.file("parameters"),
                                 "--write-delay", "0", "--snapshot", snapshot_path()});
    ASSERT_TRUE(service_->ready()) << service_->err();
  }

  std::string snapshot_path() const { return dir_.file("public.snapshot"); }

  // A store on the test's connection reading @path ("" for no snapshot).
  GRef<KelvaneStore> make_store(const std::string &path) {
    // The streamed message is evaluated only when the expectation fails, so error is not
    // dereferenced after a success. An unusable snapshot does not count as a failure here: the
    // Fallback cases expect a working store all the same.
    GUniqueOutPtr<GError> error;
    auto store = adopt_ref(static_cast<KelvaneStore *>(
        g_initable_new(KELVANE_TYPE_STORE, nullptr, error.out(), "connection", connection_.get(),
                       "snapshot-path", path.c_str(), nullptr)));
    EXPECT_TRUE(store) << error->message;
    return store;
  }

  GRef<KelvaneStore> snapshot_store() { return make_store(snapshot_path()); }
  GRef<KelvaneStore> bus_store() { return make_store(""); }

  // Folds success and failure into one string, so that a test can check either with a single
  // matcher: "one" for a value, or "error: " followed by the message.
  static std::string get(KelvaneStore *store, const char *name) {
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> value(kelvane_store_get(store, name, nullptr, error.out()));
    // The error is read only when no value came back. The std::string on the right also turns the
    // whole conditional into a std::string, so the value is copied before its owner frees it.
    return value ? value.get() : std::string("error: ") + error->message;
  }

  static bool apply(KelvaneStore *store, const std::vector<std::pair<std::string, std::string>> &set,
                    const std::vector<const char *> &reset = {}, GError **error = nullptr) {
    // Without destroy functions the table only borrows its strings. That holds because the set
    // outlives the synchronous call below. If a name occurs twice in the set, the later value
    // replaces the earlier one.
    GRef<GHashTable> table = adopt_ref(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto &[name, value] : set)
      g_hash_table_insert(table.get(), const_cast<char *>(name.c_str()), const_cast<char *>(value.c_str()));
    // Copied so that the terminating null can be appended. An empty reset list becomes an array
    // holding just the terminator.
    std::vector<const char *> resets = reset;
    resets.push_back(nullptr);
    return kelvane_store_apply(store, table.get(), resets.data(), nullptr, error);
  }

  // Members are destroyed in reverse order: the connection first, then the service, and the
  // directory last, so the service's files outlive the object that runs it.
  TempDir dir_;
  std::unique_ptr<Kelvaned> service_;
  GRef<GDBusConnection> connection_;
};

// --- Reads from the snapshot ---------------------------------------------------

TEST_F(StoreTest, PublicReadsComeFromTheSnapshotWithTheServiceFrozen) {
  auto store = snapshot_store();
  // Checked before the freeze, because from then on the snapshot is the only source that can
  // answer.
  ASSERT_TRUE(kelvane_store_is_snapshot_served(store.get()));
  // A bus call would wait for the stopped service.
  service_->freeze();
  char buffer[16];
  gsize length = 0;
  GUniqueOutPtr<GError> error;
  EXPECT_TRUE(kelvane_store_peek(store.get(), "alpha", buffer, sizeof buffer, &length, error.out()));
  EXPECT_STREQ(buffer, "one");
  // The length leaves out the terminating NUL: "one" counts as 3 although it takes 4 bytes of the
  // buffer.
  EXPECT_EQ(length, 3u);
  EXPECT_FALSE(kelvane_store_peek(store.get(), "no.such", buffer, sizeof buffer, &length, error.out()));
  EXPECT_TRUE(g_error_matches(error.get(), KELVANE_STORE_ERROR, KELVANE_STORE_ERROR_UNKNOWN_PARAMETER));
  EXPECT_STREQ(error->message, "No parameter named “no.such”");
  // GLib expects an empty error location for each call, so the previous error has to be cleared
  // before the next call that may fail.
  error.reset();
  // "eth0" has 4 characters and needs 5 bytes with its NUL, so a buffer of 4 is the largest that
  // still fails.
  EXPECT_FALSE(kelvane_store_peek(store.get(), "net.name", buffer, 4, &length, error.out()));
  EXPECT_TRUE(g_error_matches(error.get(), KELVANE_STORE_ERROR, KELVANE_STORE_ERROR_BUFFER_TOO_SMALL));
  // The length is reported on this failure too, which tells a caller that length + 1 bytes would
  // be enough.
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(get(store.get(), "net.mtu"), "1500");

  const char *names[] = {"alpha", "net.mtu", "no.such", nullptr};
  GRef<GHashTable> many = adopt_ref(kelvane_store_get_many(store.get(), names, nullptr, error.out()));
  ASSERT_TRUE(many);
  // Three names are asked for and two come back: an unknown name is left out of the table and does
  // not fail the call.
  EXPECT_EQ(g_hash_table_size(many.get()), 2u);
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(many.get(), "net.mtu")), "1500");

  // The found flags start out as the opposite of what is expected, FALSE for the two that exist
  // and TRUE for "no.such", so a flag the call did not write would show up as a failure.
  KelvaneStoreItem items[] = {{"beta", FALSE, 0, 0}, {"no.such", TRUE, 0, 0}, {"alpha", FALSE, 0, 0}};
  char packed[32];
  ASSERT_TRUE(kelvane_store_peek_many(store.get(), items, 3, packed, sizeof packed, error.out()));
  // Asserted before the offsets are used, since an offset only points at a value when its item was
  // found.
  ASSERT_TRUE(items[0].found && items[2].found);
  EXPECT_FALSE(items[1].found);
  EXPECT_STREQ(packed + items[0].value_offset, "two");
  EXPECT_STREQ(packed + items[2].value_offset, "one");

  GStrv names_out = nullptr, values_out = nullptr;
  // Names and values come back as two parallel arrays: "net.mtu" and "1500" share index 0,
  // "net.name" and "eth0" index 1.
  ASSERT_TRUE(kelvane_store_list(store.get(), "net.", &names_out, &values_out, nullptr, error.out()));
  GUniquePtr<char *> names_owner(names_out), values_owner(values_out);
  EXPECT_THAT(names_of(names_out), ElementsAre("net.mtu", "net.name"));
  EXPECT_THAT(names_of(values_out), ElementsAre("1500", "eth0"));
  service_->thaw();
}

TEST_F(StoreTest, AProtectedNameIsAskedOfTheServiceAndNeverInTheFile) {
  auto store = snapshot_store();
  ASSERT_TRUE(kelvane_store_is_snapshot_served(store.get()));
  // The test runs as root, whom the rule lets read.
  EXPECT_EQ(get(store.get(), "secret.key"), kSecret);
  // The search covers the whole file as bytes, for the value and for the name: even the existence
  // of a protected parameter must not be readable there.
  const auto file = read_file(snapshot_path());
  EXPECT_EQ(file.find(kSecret), std::string::npos);
  EXPECT_EQ(file.find("secret.key"), std::string::npos);
  // Unknown under a protected rule: only the service can say so.
  EXPECT_THAT(get(store.get(), "secret.none"), HasSubstr("No parameter named “secret.none”"));
  // A listing that a protected rule may cover is the service's, too.
  GStrv names_out = nullptr;
  GUniqueOutPtr<GError> error;
  // "se" is a beginning of "secret.", so names under the protected rule may match it, whereas
  // "net." cannot reach them. The values are not wanted here, hence the null in their place.
  ASSERT_TRUE(kelvane_store_list(store.get(), "se", &names_out, nullptr, nullptr, error.out()));
  GUniquePtr<char *> owner(names_out);
  EXPECT_THAT(names_of(names_out), ElementsAre("secret.key"));
}

TEST_F(StoreTest, ALargeValueIsAskedOfTheService) {
  auto store = snapshot_store();
  const std::string large(100000, 'x');
  GUniqueOutPtr<GError> error;
  // Within the configured limit, so the service accepts it. The read afterwards compares all
  // 100000 bytes, so a shortened value would fail.
  ASSERT_TRUE(apply(store.get(), {{"large", large}}, {}, error.out())) << error->message;
  EXPECT_EQ(get(store.get(), "large"), large);
}

// --- Reads from the bus, where the snapshot cannot answer -------------------------

struct FallbackCase {
  // Also the source of the test's name, in which characters other than letters and digits become
  // underscores, so labels must still differ after that.
  const char *label;
  // Makes the file the store is given, from the service's own.
  void (*prepare)(const std::string &published, const std::string &given);
};

// googletest finds this overload by argument-dependent lookup and prints the label in failures;
// without it the struct would appear as raw bytes.
void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.label; }

// The mode is set with chmod because the process umask does not apply to it. With a umask of 022,
// for example, a file created with mode 0666 would end up as 0644, and the "Writable by others"
// case would test nothing.
void copy_file(const std::string &from, const std::string &to, mode_t mode) {
  write_file(to, read_file(from));
  chmod(to.c_str(), mode);
}

// Each entry gives the store a snapshot it must not serve from. An empty function leaves the path
// without a file, while a null one makes the test pass an empty path. The damaged copies get mode
// 0644 so that their contents are the reason for refusal and not their permissions.
const FallbackCase kFallbackCases[] = {
    {"Absent", [](const std::string &, const std::string &) {}},
    {"Turned off", nullptr},
    {"Truncated",
     [](const std::string &published, const std::string &given) {
       write_file(given, read_file(published).substr(0, 100));
       chmod(given.c_str(), 0644);
     }},
    {"Bit flipped in the header",
     [](const std::string &published, const std::string &given) {
       std::string bytes = read_file(published);
       // Changes one bit of byte 12, for example 0x00 to 0x10, and leaves the size and all other
       // bytes as published.
       bytes[12] = static_cast<char>(bytes[12] ^ 0x10);
       write_file(given, bytes);
       chmod(given.c_str(), 0644);
     }},
    {"Zeroed",
     [](const std::string &published, const std::string &given) {
       // Keeps the size of the real file, so a check of the length alone would not notice.
       write_file(given, std::string(read_file(published).size(), '\0'));
       chmod(given.c_str(), 0644);
     }},
    {"Writable by others",
     [](const std::string &published, const std::string &given) { copy_file(published, given, 0666); }},
    {"Not a file", [](const std::string &, const std::string &given) { mkdir(given.c_str(), 0755); }},
};

class Fallback : public StoreTest, public ::testing::WithParamInterface<FallbackCase> {};

// The same public, protected, unknown, listing and write steps run for every case, so a store
// without a usable snapshot has to behave like one that has it, apart from what is_snapshot_served
// reports.
TEST_P(Fallback, ReadsListsAndChangesThroughTheBus) {
  const FallbackCase &c = GetParam();
  const std::string given = dir_.file("given.snapshot");
  // Works on a second path, so the service's own published file stays intact.
  if (c.prepare != nullptr) c.prepare(snapshot_path(), given);
  auto store = make_store(c.prepare != nullptr ? given : "");
  EXPECT_FALSE(kelvane_store_is_snapshot_served(store.get()));
  EXPECT_EQ(get(store.get(), "alpha"), "one");
  EXPECT_EQ(get(store.get(), "secret.key"), kSecret);
  EXPECT_THAT(get(store.get(), "no.such"), HasSubstr("No parameter named “no.such”"));
  char buffer[8];
  gsize length = 0;
  GUniqueOutPtr<GError> error;
  EXPECT_TRUE(kelvane_store_peek(store.get(), "net.mtu", buffer, sizeof buffer, &length, error.out()));
  EXPECT_STREQ(buffer, "1500");
  GStrv names_out = nullptr;
  ASSERT_TRUE(kelvane_store_list(store.get(), "net.", &names_out, nullptr, nullptr, error.out()));
  GUniquePtr<char *> owner(names_out);
  EXPECT_THAT(names_of(names_out), ElementsAre("net.mtu", "net.name"));
  // Writes through the same store and then reads back, which shows that the fallback is not
  // limited to the state at start-up.
  ASSERT_TRUE(apply(store.get(), {{"alpha", "uno"}}, {}, error.out())) << error->message;
  EXPECT_EQ(get(store.get(), "alpha"), "uno");
}

// Test names may not contain spaces or punctuation, so "Bit flipped in the header" becomes
// "Bit_flipped_in_the_header".
INSTANTIATE_TEST_SUITE_P(Table, Fallback, ::testing::ValuesIn(kFallbackCases), [](const auto &info) {
  std::string label = info.param.label;
  for (char &c : label)
    if (!g_ascii_isalnum(c)) c = '_';
  return label;
});

TEST_F(StoreTest, AfterACleanStopReadsAskTheBusAndARestartServesAgain) {
  auto store = snapshot_store();
  ASSERT_TRUE(kelvane_store_is_snapshot_served(store.get()));
  ASSERT_EQ(service_->stop(SIGTERM), 0);
  GUniqueOutPtr<GError> error;
  // A store that went on serving the old mapping would still answer "one". The error shows that
  // the stop retired the snapshot and that the read went to a bus with no service on it.
  GUniquePtr<char> value(kelvane_store_get(store.get(), "alpha", nullptr, error.out()));
  EXPECT_EQ(value, nullptr);
  EXPECT_TRUE(g_error_matches(error.get(), KELVANE_STORE_ERROR, KELVANE_STORE_ERROR_SERVICE_UNKNOWN))
      << error->message;
  EXPECT_FALSE(kelvane_store_is_snapshot_served(store.get()));
  start_service();
  // The store's watcher maps the new generation in a thread of its own,
  // which tells the test nothing.
  ASSERT_TRUE(poll_until([&] { return kelvane_store_is_snapshot_served(store.get()); }));
  // With the new service frozen, the read below can only be answered from the newly mapped
  // snapshot.
  service_->freeze();
  EXPECT_EQ(get(store.get(), "alpha"), "one");
  service_->thaw();
}

// --- Errors ------------------------------------------------------------------------

struct ErrorCase {
  const char *label;
  // The changes to attempt. The test adds a reset of beta to each of them.
  std::vector<std::pair<std::string, std::string>> set;
  KelvaneStoreError code;
  const char *message_part;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.label; }

class RefusedApply : public StoreTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(RefusedApply, ChangesNothingAndSaysWhy) {
  const ErrorCase &c = GetParam();
  auto store = snapshot_store();
  GUniqueOutPtr<GError> error;
  // The reset of beta is valid in itself, so finding "two" afterwards shows that resets are
  // dropped together with the refused values.
  EXPECT_FALSE(apply(store.get(), c.set, {"beta"}, error.out()));
  ASSERT_TRUE(error);
  EXPECT_TRUE(g_error_matches(error.get(), KELVANE_STORE_ERROR, c.code)) << error->message;
  EXPECT_THAT(error->message, HasSubstr(c.message_part));
  // GLib puts "GDBus.Error:" and the remote error's name in front of messages received over the
  // bus; the store must hand on the message without that prefix.
  EXPECT_THAT(error->message, Not(HasSubstr("GDBus.Error")));
  EXPECT_EQ(get(store.get(), "alpha"), "one");
  EXPECT_EQ(get(store.get(), "beta"), "two");
}

// Each set pairs an acceptable change to alpha with one that is refused. If changes were applied
// one by one, alpha could end up as "1" and not "one". These labels are used as test names
// unaltered, so they may hold only letters, digits and underscores.
const ErrorCase kRefusedCases[] = {
    {"Locked", {{"alpha", "1"}, {"locked.a", "2"}}, KELVANE_STORE_ERROR_ACCESS_DENIED, "locked.a"},
    {"BadName", {{"alpha", "1"}, {"bad name", "2"}}, KELVANE_STORE_ERROR_INVALID_ARGUMENT, "“bad name”"},
};

INSTANTIATE_TEST_SUITE_P(Table, RefusedApply, ::testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return std::string(info.param.label); });

// --- Change sets -------------------------------------------------------------------

TEST_F(StoreTest, AnAppliedChangeSetIsReadWholeAtOnce) {
  auto store = snapshot_store();
  GUniqueOutPtr<GError> error;
  ASSERT_TRUE(apply(store.get(), {{"alpha", "A"}, {"gamma", "G"}}, {"beta"}, error.out())) << error->message;
  const char *names[] = {"alpha", "beta", "gamma", nullptr};
  GRef<GHashTable> many = adopt_ref(kelvane_store_get_many(store.get(), names, nullptr, error.out()));
  ASSERT_TRUE(many);
  // Three names are asked for, but beta was reset and has no value left, so only alpha and gamma
  // remain.
  EXPECT_EQ(g_hash_table_size(many.get()), 2u);
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(many.get(), "alpha")), "A");
  EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(many.get(), "gamma")), "G");
}

// Every round writes a different number, so a read that lags behind is visible: in round 7 it
// would return "6". Many rounds give a race between the write's reply and the snapshot more
// chances to appear.
TEST_F(StoreTest, ReadsSeeTheirOwnWritesAtOnce) {
  auto store = snapshot_store();
  for (int round = 0; round < 200; round++) {
    const std::string value = std::to_string(round);
    GUniqueOutPtr<GError> error;
    ASSERT_TRUE(apply(store.get(), {{"counter", value}}, {}, error.out())) << error->message;
    ASSERT_EQ(get(store.get(), "counter"), value);
  }
}

TEST_F(StoreTest, ApplyAsyncCompletesInTheCallersContext) {
  auto store = snapshot_store();
  GRef<GHashTable> table = adopt_ref(g_hash_table_new(g_str_hash, g_str_equal));
  // The table has no destroy functions and holds string literals, which live as long as the
  // program; the const_cast only satisfies the GLib signature.
  g_hash_table_insert(table.get(), const_cast<char *>("alpha"), const_cast<char *>("async"));
  struct Outcome {
    bool done = false;
    bool applied = false;
  } outcome;
  kelvane_store_apply_async(
      store.get(), table.get(), nullptr, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *out = static_cast<Outcome *>(data);
        out->applied = kelvane_store_apply_finish(KELVANE_STORE(source), result, nullptr);
        out->done = true;
      },
      &outcome);
  // The callback needs a running main context, so the test has to run one until the flag is set.
  // The outcome lives on this stack frame, which must stay alive until then.
  ASSERT_TRUE(run_until([&] { return outcome.done; }));
  EXPECT_TRUE(outcome.applied);
  EXPECT_EQ(get(store.get(), "alpha"), "async");
}

// --- The changed signal and waits, with the snapshot and without -----------

struct Heard {
  // One entry per emission, in order of arrival, so that tests can check both the names and their
  // sequence.
  std::vector<std::vector<std::string>> changes;
  // Counts emissions with a null name list, which name no particular change. The tests expect
  // none.
  int resyncs = 0;
  GMainContext *context = nullptr;
  bool elsewhere = false;
};

void on_changed(KelvaneStore *, GStrv names, gpointer data) {
  auto *heard = static_cast<Heard *>(data);
  // A thread owns a context while it dispatches from it, so a handler called from some other
  // thread, or from another context's loop, is caught here.
  if (!g_main_context_is_owner(heard->context)) heard->elsewhere = true;
  if (names == nullptr)
    heard->resyncs++;
  else
    heard->changes.push_back(names_of(names));
}

// The parameter is true for a store that reads the snapshot and false for one that uses the bus
// alone.
class BothSources : public StoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BothSources, ArrivesInTheCreatorsContextNamingWhatChanged) {
  // The creator's context is not the global default one.
  GRef<GMainContext> context = adopt_ref(g_main_context_new());
  // Must come before the store is created, since the store delivers its signal in the context that
  // is the thread's default at that moment. The matching pop at the end has to happen in the same
  // thread.
  g_main_context_push_thread_default(context.get());
  auto store = GetParam() ? snapshot_store() : bus_store();
  ASSERT_EQ(kelvane_store_is_snapshot_served(store.get()), GetParam());
  Heard heard;
  heard.context = context.get();
  g_signal_connect(store.get(), "changed", G_CALLBACK(on_changed), &heard);
  // Another client changes a public and a protected name.
  auto writer = bus_store();
  GUniqueOutPtr<GError> error;
  ASSERT_TRUE(apply(writer.get(), {{"alpha", "x"}, {"net.mtu", "9000"}}, {}, error.out())) << error->message;
  ASSERT_TRUE(apply(writer.get(), {{"secret.key", "other"}}, {}, error.out())) << error->message;
  // Flattens the emissions, because the test does not fix how many signals carry the three names.
  auto seen = [&] {
    std::vector<std::string> all;
    for (const auto &change : heard.changes) all.insert(all.end(), change.begin(), change.end());
    return all;
  };
  ASSERT_TRUE(run_until([&] { return seen().size() >= 3; }));
  // Any order is accepted, since public and protected changes may arrive by different routes, but
  // a name reported twice by this point would fail the match.
  EXPECT_THAT(seen(), ::testing::UnorderedElementsAre("alpha", "net.mtu", "secret.key"));
  EXPECT_EQ(heard.resyncs, 0);
  EXPECT_FALSE(heard.elsewhere);
  g_main_context_pop_thread_default(context.get());
}

TEST_P(BothSources, ListAsyncCompletesInTheCallersContext) {
  auto store = GetParam() ? snapshot_store() : bus_store();
  // "net." the snapshot can list; "se" a protected rule may cover.
  for (const char *prefix : {"net.", "se"}) {
    struct Outcome {
      bool done = false;
      std::vector<std::string> names, values;
    } outcome;
    kelvane_store_list_async(
        store.get(), prefix, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *out = static_cast<Outcome *>(data);
          GStrv names = nullptr, values = nullptr;
          if (kelvane_store_list_finish(KELVANE_STORE(source), result, &names, &values, nullptr)) {
            out->names = names_of(names);
            out->values = names_of(values);
          }
          // g_strfreev accepts NULL, so a failed listing takes the same path. names_of has already
          // copied the strings.
          g_strfreev(names);
          g_strfreev(values);
          out->done = true;
        },
        &outcome);
    // Never before the call returns.
    EXPECT_FALSE(outcome.done);
    ASSERT_TRUE(run_until([&] { return outcome.done; }));
    if (std::string(prefix) == "net.") {
      EXPECT_THAT(outcome.names, ElementsAre("net.mtu", "net.name"));
      EXPECT_THAT(outcome.values, ElementsAre("1500", "eth0"));
    } else {
      EXPECT_THAT(outcome.names, ElementsAre("secret.key"));
      EXPECT_THAT(outcome.values, ElementsAre(kSecret));
    }
  }
}

// Applies to every TEST_P of BothSources, including the one further down, because googletest
// expands the instantiations only after all tests are registered.
INSTANTIATE_TEST_SUITE_P(Sources, BothSources, ::testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "Snapshot" : "Bus"); });

// A store whose bus has no service on it hears of public changes from the
// snapshot alone.
TEST_F(StoreTest, TheSnapshotAloneTellsOfPublicChangesInOrder) {
  // A second bus, separate from the one the service is on. The store's connection cannot reach the
  // service, which leaves the snapshot file as the only link between them.
  PrivateBus elsewhere(OTHER_BUS_CONFIG);
  auto other_connection = adopt_ref(connect_to_bus(elsewhere.address()));
  GUniqueOutPtr<GError> error;
  GRef<KelvaneStore> store = adopt_ref(static_cast<KelvaneStore *>(
      g_initable_new(KELVANE_TYPE_STORE, nullptr, error.out(), "connection", other_connection.get(),
                     "snapshot-path", snapshot_path().c_str(), nullptr)));
  ASSERT_TRUE(store) << error->message;
  Heard heard;
  // No thread-default context is pushed in this test, so the creator's context is the global
  // default one.
  heard.context = g_main_context_default();
  g_signal_connect(store.get(), "changed", G_CALLBACK(on_changed), &heard);
  // Connected to the service's own bus, so these changes reach the store under test only through
  // the file.
  auto writer = bus_store();
  ASSERT_TRUE(apply(writer.get(), {{"net.mtu", "1"}}, {}, error.out())) << error->message;
  ASSERT_TRUE(apply(writer.get(), {{"alpha", "2"}}, {"beta"}, error.out())) << error->message;
  ASSERT_TRUE(apply(writer.get(), {{"net.mtu", "3"}}, {}, error.out())) << error->message;
  // Rebuilt on every check, because the condition runs repeatedly and would otherwise add the same
  // names again.
  std::vector<std::string> seen;
  ASSERT_TRUE(run_until([&] {
    seen.clear();
    for (const auto &change : heard.changes) seen.insert(seen.end(), change.begin(), change.end());
    return seen.size() >= 4;
  }));
  // The three change sets name 1 + 2 + 1 = 4 parameters. The second net.mtu must stay a separate
  // entry, so changes may not be merged or reordered.
  EXPECT_THAT(seen, ElementsAre("net.mtu", "alpha", "beta", "net.mtu"));
  EXPECT_EQ(heard.resyncs, 0);
  EXPECT_FALSE(heard.elsewhere);
  // And reads them there, with no service on its bus.
  EXPECT_EQ(get(store.get(), "net.mtu"), "3");
}

// --- Waits --------------------------------------------------------------------------

TEST_F(StoreTest, AWaitEndsWhenAnotherClientSetsTheValue) {
  auto store = snapshot_store();
  // One public and one protected name, so that the wait is tried both where the snapshot can
  // answer and where only the service can.
  for (const char *name : {"alpha", "secret.key"}) {
    struct Outcome {
      bool done = false;
      std::string value;
    } outcome;
    kelvane_store_wait_async(
        store.get(), name, "wanted", -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *out = static_cast<Outcome *>(data);
          GUniquePtr<char> value(kelvane_store_wait_finish(KELVANE_STORE(source), result, nullptr));
          // A failed wait gets a text of its own, so it shows in the comparison and is not taken
          // for an empty value.
          out->value = value ? value.get() : "(failed)";
          out->done = true;
        },
        &outcome);
    auto writer = bus_store();
    GUniqueOutPtr<GError> error;
    // An intermediate value must not end the wait; if it did, the outcome would be "not yet".
    ASSERT_TRUE(apply(writer.get(), {{name, "not yet"}}, {}, error.out())) << error->message;
    ASSERT_TRUE(apply(writer.get(), {{name, "wanted"}}, {}, error.out())) << error->message;
    ASSERT_TRUE(run_until([&] { return outcome.done; })) << name;
    EXPECT_EQ(outcome.value, "wanted") << name;
  }
}

TEST_F(StoreTest, ABlockingWaitNeedsNoMainLoopAndSeesAParameterAppear) {
  auto store = snapshot_store();
  // The writer has its own connection and store and may run before or after the wait begins. Both
  // orders must succeed, as a wait whose condition already holds returns at once.
  std::thread writer([] {
    auto connection = adopt_ref(connect_to_bus());
    GRef<KelvaneStore> other = adopt_ref(kelvane_store_new_sync(connection.get(), nullptr, nullptr));
    GRef<GHashTable> table = adopt_ref(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char *>("appears"), const_cast<char *>("here"));
    kelvane_store_apply(other.get(), table.get(), nullptr, nullptr, nullptr);
  });
  GUniqueOutPtr<GError> error;
  // A null value means that any value will do, so the wait ends as soon as the parameter exists.
  // The timeout keeps a lost change from blocking the test forever.
  GUniquePtr<char> value(kelvane_store_wait(store.get(), "appears", nullptr, 20000, nullptr, error.out()));
  // Joined before the assertion, because a failing ASSERT_TRUE returns from the function and
  // destroying a joinable std::thread terminates the program.
  writer.join();
  ASSERT_TRUE(value) << error->message;
  EXPECT_STREQ(value.get(), "here");
}

// A timeout of 0 still reads once, from the snapshot or the service.
TEST_P(BothSources, AWaitThatIsAlreadySatisfiedReturnsAtOnce) {
  auto store = GetParam() ? snapshot_store() : bus_store();
  for (const char *name : {"beta", "secret.key"}) {
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> value(kelvane_store_wait(store.get(), name, nullptr, 0, nullptr, error.out()));
    ASSERT_TRUE(value) << error->message;
    EXPECT_STREQ(value.get(), std::string(name) == "beta" ? "two" : kSecret);
  }
}

TEST_F(StoreTest, AWaitTimesOutOrIsCancelled) {
  auto store = snapshot_store();
  GUniqueOutPtr<GError> error;
  // alpha holds "one" and nobody changes it, so only the timeout can end this wait.
  GUniquePtr<char> value(kelvane_store_wait(store.get(), "alpha", "never", 50, nullptr, error.out()));
  EXPECT_EQ(value, nullptr);
  EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
  error.reset();
  GRef<GCancellable> cancellable = adopt_ref(g_cancellable_new());
  // Cancelled before the wait starts. With a timeout of -1 there is no time limit, so the
  // cancellation is the only thing that can end the next call.
  g_cancellable_cancel(cancellable.get());
  value.reset(kelvane_store_wait(store.get(), "alpha", "never", -1, cancellable.get(), error.out()));
  EXPECT_EQ(value, nullptr);
  EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

}  // namespace
}  // namespace kelvane::test
