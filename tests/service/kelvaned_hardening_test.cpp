// kelvaned against what a careless or hostile neighbour does: files next to
// the store that only look like its temporaries, a second service on the
// same store, a store path that is no regular file, a file-size limit,
// requests naming more parameters than allowed or flooding the service,
// and writers storing without end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Calls on a connection of the test's own; a failure keeps the error's
// D-Bus name and text.
class Caller {
 public:
  // The reference that connect_to_bus() hands over is adopted, so each Caller holds its own
  // connection. Two Callers are two separate peers to the service, which the Fairness test below
  // depends on.
  explicit Caller(const std::string &address = {}) : connection_(adopt_ref(connect_to_bus(address))) {}

  // Blocks for at most 60 seconds. Returns null on failure and leaves the text in error_, which
  // the wrappers below return in place of a result. A reply whose type differs from @type also
  // counts as a failure, so the wrappers can unpack a reply without checking it again. Floating
  // @parameters are consumed by the call.
  GRef<GVariant> call(const char *method, GVariant *parameters, const char *type,
                      const char *interface = kInterfaceName) {
    GUniqueOutPtr<GError> error;
    auto reply = adopt_ref(g_dbus_connection_call_sync(connection_.get(), kBusName, kObjectPath, interface,
                                                       method, parameters, G_VARIANT_TYPE(type),
                                                       G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, error.out()));
    // Cleared on each call, so error_ speaks only of the latest one.
    error_.clear();
    if (!reply) {
      // The D-Bus name has to be read before the strip, which cuts the "GDBus.Error:NAME: " prefix
      // from the message; for errors GLib has no mapping for, that prefix is where the name is
      // kept. It is null for failures that arose on this side, such as a timeout, and those are
      // marked "(local)".
      GUniquePtr<char> remote(g_dbus_error_get_remote_error(error.get()));
      g_dbus_error_strip_remote_error(error.get());
      error_ = std::string(remote ? remote.get() : "(local)") + ": " + error_message(error);
    }
    return reply;
  }

  // "1", or the error.
  std::string set(const std::string &name, const std::string &value) {
    auto reply = call("SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str()), "(i)");
    if (!reply) return error_;
    gint result = 0;
    g_variant_get(reply.get(), "(i)", &result);
    // The number becomes text so that a test can compare success and failure with one string: "1"
    // when accepted, "NAME: message" when refused.
    return std::to_string(result);
  }

  // Store1.Apply: "", or the error.
  std::string apply(const std::vector<std::pair<std::string, std::string>> &set,
                    const std::vector<std::string> &reset) {
    // Both builders get a definite type, so that a case with nothing to set or nothing to reset
    // still sends a well-typed empty array. g_variant_new() ends and clears the two builders when
    // it takes them for "a{ss}" and "as", so they need no clearing here.
    GVariantBuilder sets, resets;
    g_variant_builder_init(&sets, G_VARIANT_TYPE("a{ss}"));
    for (const auto &[name, value] : set) g_variant_builder_add(&sets, "{ss}", name.c_str(), value.c_str());
    g_variant_builder_init(&resets, G_VARIANT_TYPE("as"));
    for (const auto &name : reset) g_variant_builder_add(&resets, "s", name.c_str());
    auto reply = call("Apply", g_variant_new("(a{ss}as)", &sets, &resets), "()", kStoreInterfaceName);
    return reply ? std::string() : error_;
  }

  // Returns the value, or the error text if the call failed; a test for an absent parameter
  // therefore compares with the whole error. "&s" borrows the string from the reply, and the
  // returned std::string copies it before the reply is released.
  std::string get(const std::string &name) {
    auto reply = call("GetParameter", g_variant_new("(s)", name.c_str()), "(s)");
    if (!reply) return error_;
    const gchar *value = nullptr;
    g_variant_get(reply.get(), "(&s)", &value);
    return value;
  }

  // Asks for the write at once and waits for its outcome. With "--write-delay never" the tests use
  // this to choose the moment of writing and to see the write error as a string.
  std::string sync() {
    auto reply = call("SynchParameters", nullptr, "(i)");
    if (!reply) return error_;
    gint result = 0;
    g_variant_get(reply.get(), "(i)", &result);
    return std::to_string(result);
  }

  // The names the reply holds, or the error as the only entry.
  std::vector<std::string> get_many(const std::vector<std::string> &names) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto &name : names) g_variant_builder_add(&builder, "s", name.c_str());
    auto reply = call("GetParameters", g_variant_new("(as)", &builder), "(a{ss})");
    if (!reply) return {error_};
    std::vector<std::string> found;
    GVariantIter *iter = nullptr;
    g_variant_get(reply.get(), "(a{ss})", &iter);
    // g_variant_get() allocates the iterator for "a{ss}" and the caller must free it. The strings
    // read in the loop are borrowed through "&s" and need no freeing; the names are copied into
    // the result, the values are dropped.
    GUniquePtr<GVariantIter> owned(iter);
    const gchar *name = nullptr;
    const gchar *value = nullptr;
    while (g_variant_iter_next(iter, "{&s&s}", &name, &value)) found.emplace_back(name);
    return found;
  }

  // Borrowed, valid as long as the Caller. It is for asynchronous calls, which call() cannot make;
  // their failures do not reach error_.
  GDBusConnection *connection() const { return connection_.get(); }

 private:
  GRef<GDBusConnection> connection_;
  std::string error_;
};

// Hidden files are listed too, which matters because the service's temporaries begin with a dot;
// "." and ".." are left out by GLib. The order is that of the file system, so compare without
// regard to it. A directory that cannot be opened gives an empty list.
std::vector<std::string> directory_entries(const std::string &path) {
  std::vector<std::string> names;
  GUniquePtr<GDir> dir(g_dir_open(path.c_str(), 0, nullptr));
  // The condition only covers a failed open, as dir does not change inside the loop; the end of
  // the directory leaves through the break.
  while (dir) {
    const gchar *name = g_dir_read_name(dir.get());
    if (name == nullptr) break;
    names.emplace_back(name);
  }
  return names;
}

// Names p00000, p00001…
std::vector<std::string> numbered_names(gsize count) {
  // Five digits keep the names equally long up to 100000 of them, and a shorter list is always the
  // beginning of a longer one: a count of 3 gives p00000, p00001 and p00002.
  std::vector<std::string> names;
  for (gsize i = 0; i < count; i++) {
    GUniquePtr<char> name(g_strdup_printf("p%05zu", i));
    names.emplace_back(name.get());
  }
  return names;
}

// For {"p00000", "p00002"} and "x" this gives "[parameters]\np00000=x\np00002=x\n". Nothing is
// escaped, so names and value must be plain text that a key file takes literally.
std::string store_text(const std::vector<std::string> &names, const std::string &value) {
  std::string text = "[parameters]\n";
  for (const auto &name : names) text += name + "=" + value + "\n";
  return text;
}

// --- Temporaries ----------------------------------------------------------

TEST(Temporaries, OnlyKelvanedsOwnAreRemovedAtStart) {
  TempDir dir;
  // Each name misses part of the pattern: the first three lack "kelvaned-tmp", the fourth has it
  // but no leading dot. Only the file written after them has both.
  const std::vector<std::string> kept = {"parameters.backup", "parameters.2024q4", "parameters.Ab12Cd",
                                         "parameters.kelvaned-tmp.Ab12Cd"};
  for (const auto &name : kept) write_file(dir.file(name), "[parameters]\nkept=1\n");
  // The text breaks off after "half=", as a write cut short would leave it.
  write_file(dir.file(".parameters.kelvaned-tmp.Zz99Yy"), "[parameters]\nhalf=");
  Kelvaned service({"--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  EXPECT_THAT(service.err(), HasSubstr("Removed 1 temporary files left by an interrupted synchronisation\n"));
  // The list is exact, so it also shows that starting up creates no "parameters" file of its own.
  EXPECT_THAT(directory_entries(dir.path()),
              UnorderedElementsAre("parameters.backup", "parameters.2024q4", "parameters.Ab12Cd",
                                   "parameters.kelvaned-tmp.Ab12Cd"));
  for (const auto &name : kept) EXPECT_EQ(read_file(dir.file(name)), "[parameters]\nkept=1\n") << name;
}

// --- One service per store ------------------------------------------------

TEST(StoreLock, ASecondServiceOnTheSameStoreExitsBeforeOwningItsName) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  // With a delay of 0 the file is expected to hold the change as soon as the set below has been
  // answered.
  Kelvaned first({"--store", store, "--write-delay", "0"});
  ASSERT_TRUE(first.ready()) << first.err();

  const char *config = std::getenv("KELVANE_TEST_BUS_CONFIG_OVERRIDE");
  ASSERT_NE(config, nullptr);
  // The second service gets a bus of its own, where the name is free. On a shared bus it could
  // fail for want of the name; here only the lock on the store's directory can stop it.
  PrivateBus other_bus(config);
  Kelvaned::Launch launch{{"--store", store, "--write-delay", "0"}};
  launch.bus_address = other_bus.address();
  Kelvaned second(launch);
  EXPECT_EQ(second.wait(), 1);
  // The process's name follows its number, as the kernel knows it (the
  // harness may start kelvaned through a descriptor).
  EXPECT_THAT(second.err(),
              HasSubstr("\nkelvaned: the store “" + store + "” cannot be used: its directory “" + dir.path() +
                        "” is locked by process " + std::to_string(first.pid()) + " ("));
  EXPECT_THAT(second.err(), HasSubstr("), and one service uses the stores of a directory\n"));
  EXPECT_THAT(second.err(), Not(HasSubstr("Acquired the name")));
  EXPECT_THAT(second.err(), Not(HasSubstr("Loaded")));

  // The first one's writes are its own.
  Caller caller;
  EXPECT_EQ(caller.set("owner", "first"), "1");
  EXPECT_EQ(try_read_file(store), "[parameters]\nowner=first\n");
  // The first service must have exited before the third starts with the same launch, since the
  // lock goes with its process.
  EXPECT_EQ(first.stop(SIGTERM), 0);
  // And the store is free again once it has gone.
  Kelvaned third(launch);
  EXPECT_TRUE(third.ready()) << third.err();
}

// --- The store path -------------------------------------------------------

struct PathCase {
  // Becomes the last part of the test's name, so it must be unique in the table and consist of
  // letters, digits and underscores.
  const char *label;
  // Makes the store at the path; returns false when it could not.
  bool (*make)(const std::string &path);
  // The words the error uses for the file type, article included. For a link they describe its
  // target, not the link.
  const char *kind;
};

// GoogleTest finds this by the argument's type and prints the label in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.label; }

bool make_fifo(const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; }
bool make_directory(const std::string &path) { return g_mkdir(path.c_str(), 0700) == 0; }
// A link to /dev/null gives a character device without the privileges that creating a device node
// needs.
bool make_device_link(const std::string &path) { return symlink("/dev/null", path.c_str()) == 0; }
bool make_fifo_link(const std::string &path) {
  return mkfifo((path + ".fifo").c_str(), 0600) == 0 && symlink((path + ".fifo").c_str(), path.c_str()) == 0;
}
bool make_socket(const std::string &path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused as well, so that a terminating zero always fits: where sun_path has 108
  // bytes, as on Linux, the longest path is 107. The zero itself comes from the value-initialised
  // address, since copy() writes none.
  if (!fd || path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  // bind() creates the socket file. It stays when fd is closed on return, because closing a Unix
  // socket does not remove its path, so the service finds a socket nobody listens on.
  return bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

class StorePath : public ::testing::TestWithParam<PathCase> {};

// Refused before anything is read from it (a FIFO would block), naming the
// path and what it is.
TEST_P(StorePath, AnythingButARegularFileStopsTheServiceAtStart) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  ASSERT_TRUE(GetParam().make(store));
  Kelvaned service({"--store", store});
  // A service that opened the FIFO for reading would wait for a writer and never get to exit;
  // status 1 with the message shows that the type was looked at first.
  EXPECT_EQ(service.wait(), 1);
  EXPECT_THAT(service.err(), HasSubstr("\nkelvaned: Cannot use the store “" + store + "”: it is " +
                                       GetParam().kind + ", not a regular file\n"));
  EXPECT_THAT(service.err(), Not(HasSubstr("Acquired the name")));
}

INSTANTIATE_TEST_SUITE_P(Table, StorePath,
                         ::testing::Values(PathCase{"fifo", make_fifo, "a FIFO"},
                                           PathCase{"link_to_fifo", make_fifo_link, "a FIFO"},
                                           PathCase{"directory", make_directory, "a directory"},
                                           PathCase{"device", make_device_link, "a character device"},
                                           PathCase{"socket", make_socket, "a socket"}),
                         [](const auto &info) { return std::string(info.param.label); });

// A plain test can share the name StorePath with the fixture, since the table's tests are
// registered as "Table/StorePath". Status 2 sets a wrong command line apart from the 1 of a store
// that cannot be used.
TEST(StorePath, AnEmptyOneIsAUsageError) {
  Kelvaned service({"--store", ""});
  EXPECT_EQ(service.wait(), 2);
  EXPECT_THAT(service.err(), HasSubstr("kelvaned: --store needs the path of a file\n"));
}

// --- A file-size limit ----------------------------------------------------

TEST(FileSizeLimit, FailsTheWriteKeepsTheChangeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  // 16 blocks of 512 bytes in dash, 1024 in bash: room for the logs and a
  // small store, never for a 64 KiB value.
  Kelvaned::Launch launch{{"--store", store, "--write-delay", "never"},
                          {"/bin/sh", "-c", "ulimit -f 16 && exec \"$0\" \"$@\""}};
  // The shell sets the limit and then replaces itself by exec, so the service keeps both the limit
  // and the process number, and signals sent to it reach kelvaned directly. 16 blocks are 8192 or
  // 16384 bytes, both well below the 65536 of the large value.
  Kelvaned service(launch);
  ASSERT_TRUE(service.ready()) << service.err();
  Caller caller;
  EXPECT_EQ(caller.set("small", "1"), "1");
  EXPECT_EQ(caller.sync(), "1");
  const std::string large(65536, 'v');
  // Accepted because the change is only made in memory; with the delay at "never" the file is
  // first touched by the sync that follows.
  EXPECT_EQ(caller.set("large", large), "1");
  EXPECT_THAT(caller.sync(), HasSubstr("org.freedesktop.DBus.Error.Failed: Could not write the parameters: "
                                       "Could not write “" +
                                       dir.path() + "/.parameters.kelvaned-tmp."));
  // A second sync fails the same way rather than reporting success, so the failed write has not
  // marked the change as done.
  EXPECT_THAT(caller.sync(), HasSubstr("File too large"));
  // Passing the limit raises SIGXFSZ, which by default ends the process. This checks that the
  // service is still there after two failures.
  ASSERT_TRUE(service.ready()) << service.err();
  EXPECT_EQ(caller.get("large"), large);
  // The file still holds what the first sync wrote: a failed write neither truncates nor replaces
  // the store.
  EXPECT_EQ(read_file(store), "[parameters]\nsmall=1\n");
  EXPECT_THAT(directory_entries(dir.path()), UnorderedElementsAre("parameters"));
}

// How often @needle occurs in @text.
gsize occurrences(const std::string &text, const std::string &needle) {
  // Counts occurrences that do not overlap, as each search starts behind the last match: "aa" is
  // found once in "aaa". @needle must not be empty, or the search would not advance.
  gsize count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    count++;
  return count;
}

TEST(FileSizeLimit, AFailedLastWriteIsLoggedOnceAndFailsTheExit) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  Kelvaned::Launch launch{{"--store", store, "--write-delay", "never"},
                          {"/bin/sh", "-c", "ulimit -f 16 && exec \"$0\" \"$@\""}};
  Kelvaned service(launch);
  ASSERT_TRUE(service.ready()) << service.err();
  Caller caller;
  // No sync follows, so the write at shutdown is the only one, and its failure has to show in the
  // exit status.
  EXPECT_EQ(caller.set("large", std::string(65536, 'v')), "1");
  EXPECT_EQ(service.stop(SIGTERM), 1);
  EXPECT_EQ(occurrences(service.err(), "File too large"), 1u) << service.err();
  EXPECT_THAT(service.err(), HasSubstr("Could not synchronise the parameters to “" + store + "”: "));
  // Nothing was ever written successfully, so there is neither a store nor a temporary.
  EXPECT_THAT(directory_entries(dir.path()), UnorderedElementsAre());
}

// --- Names per request ----------------------------------------------------

struct NamesCase {
  const char *label;
  std::string config;  // the [requests] group, or nothing
  gsize names;
  std::string refusal;  // empty: answered
};

void PrintTo(const NamesCase &c, std::ostream *os) { *os << c.label; }

class NamesPerRequest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(NamesPerRequest, AreCappedWithLimitsExceededNamingTheCap) {
  TempDir dir;
  const auto names = numbered_names(GetParam().names);
  // Both stored names are among the first three, so even the smallest request in the table covers
  // them. p00001 is asked for but not stored, and is expected to be missing from the reply without
  // making the request fail. The cap counts the names asked for, not those found: 4 names are
  // refused under a cap of 3 although only two exist.
  write_file(dir.file("parameters"), store_text({"p00000", "p00002"}, "x"));
  write_file(dir.file("kelvaned.conf"), "[defaults]\ndirectories=\n" + GetParam().config);
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  Caller caller;
  if (GetParam().refusal.empty()) {
    EXPECT_THAT(caller.get_many(names), UnorderedElementsAre("p00000", "p00002"));
  } else {
    EXPECT_THAT(caller.get_many(names),
                ::testing::ElementsAre("org.freedesktop.DBus.Error.LimitsExceeded: " + GetParam().refusal));
  }
  // The empty list asks for everything, whatever the cap.
  EXPECT_THAT(caller.get_many({}), UnorderedElementsAre("p00000", "p00002"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NamesPerRequest,
    ::testing::Values(NamesCase{"default_at_cap", "", 10000, ""},
                      NamesCase{"default_over_cap", "", 10001,
                                "A request may name at most 10000 parameters; this one names 10001"},
                      NamesCase{"configured_at_cap", "[requests]\nmax-names=3\n", 3, ""},
                      NamesCase{"configured_over_cap", "[requests]\nmax-names=3\n", 4,
                                "A request may name at most 3 parameters; this one names 4"}),
    [](const auto &info) { return std::string(info.param.label); });

// One caller keeps many large requests in flight; another caller's small
// request is answered while they keep coming, not after all of them.
TEST(Fairness, ASmallRequestIsNotQueuedBehindAnotherCallersLargeOnes) {
  TempDir dir;
  const auto names = numbered_names(10000);
  write_file(dir.file("parameters"), store_text(names, "value"));
  Kelvaned service({"--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();

  // Asynchronous calls report back in the context that is the thread's default when they are made,
  // so it is pushed before the first call and popped after the last reply has come in.
  auto context = adopt_ref(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  {
    Caller flood;
    Caller small;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto &name : names) g_variant_builder_add(&builder, "s", name.c_str());
    // The same request is sent over and over, so it needs a real reference here; a call would
    // consume a floating one and leave nothing for the next.
    GRef<GVariant> request(g_variant_new("(as)", &builder));

    // Shared by all callbacks of the flood and kept on the stack, so no call may still be in
    // flight when this block is left.
    struct State {
      GDBusConnection *connection;
      GVariant *request;
      gsize answered = 0;
      gsize failed = 0;
      bool flooding = true;
      gsize in_flight = 0;
    } state{flood.connection(), request.get()};
    constexpr gsize kInFlight = 32;
    // one() and done() form a loop: each reply sends the next request, so kInFlight requests stay
    // in flight until flooding is turned off. They are static functions because GIO takes a plain
    // function pointer with a data pointer.
    struct Send {
      static void one(State *state) {
        state->in_flight++;
        g_dbus_connection_call(state->connection, kBusName, kObjectPath, kInterfaceName, "GetParameters",
                               state->request, G_VARIANT_TYPE("(a{ss})"), G_DBUS_CALL_FLAGS_NONE, 120000,
                               nullptr, done, state);
      }
      static void done(GObject *source, GAsyncResult *result, gpointer data) {
        auto *state = static_cast<State *>(data);
        state->in_flight--;
        auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        (reply ? state->answered : state->failed)++;
        if (state->flooding) one(state);
      }
    };
    for (gsize i = 0; i < kInFlight; i++) Send::one(&state);
    // Waiting for two replies makes sure that the service is already working through the flood
    // when the small request is sent.
    ASSERT_TRUE(run_until([&] { return state.answered >= 2; }, 60000));

    bool small_answered = false;
    gsize answered_before = state.answered;
    gsize answered_meanwhile = 0;
    GVariantBuilder one;
    g_variant_builder_init(&one, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&one, "s", "p00001");
    struct Small {
      bool *answered;
      gsize *meanwhile;
      gsize before;
      // Lets the reply's callback see how far the flood has got by then: with 2 answers before and
      // 5 at the reply, 3 came meanwhile. The limit is 32 / 4, so at most 7 may.
      const State *state;
    } small_state{&small_answered, &answered_meanwhile, answered_before, &state};
    g_dbus_connection_call(
        small.connection(), kBusName, kObjectPath, kInterfaceName, "GetParameters",
        g_variant_new("(as)", &one), G_VARIANT_TYPE("(a{ss})"), G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *small = static_cast<Small *>(data);
          auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          *small->answered = reply != nullptr;
          *small->meanwhile = small->state->answered - small->before;
          // A failed small request must not pass as a quick one: the count becomes the largest
          // possible, and the answered flag stays false.
          if (!reply) *small->meanwhile = G_MAXSIZE;
        },
        &small_state);
    EXPECT_TRUE(run_until([&] { return small_answered; }, 60000));
    // Nearly all of the 32 queued before it are still to be answered.
    EXPECT_LT(answered_meanwhile, kInFlight / 4);
    EXPECT_EQ(state.failed, 0u);
    // This has to come before the wait, since each reply would otherwise send another request and
    // in_flight would not reach 0.
    state.flooding = false;
    EXPECT_TRUE(run_until([&] { return state.in_flight == 0; }, 120000));
    // Checked again because the requests that were still in flight at the first check have been
    // answered since.
    EXPECT_EQ(state.failed, 0u);
  }
  g_main_context_pop_thread_default(context.get());
  EXPECT_TRUE(service.ready()) << service.err();
}

// --- What writers may store -----------------------------------------------

struct LimitCase {
  const char *label;
  std::string config;  // the [store] group's limits
  // Stored one by one through SetParameter, each of which must be accepted, so these have to
  // respect the limits themselves.
  std::vector<std::pair<std::string, std::string>> before;
  std::pair<std::string, std::string> write;
  std::string outcome;  // "1", or the error
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.label; }

class StoreLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(StoreLimits, RefuseTheWriteThatWouldPassThemNamingTheLimit) {
  TempDir dir;
  write_file(dir.file("kelvaned.conf"), "[defaults]\ndirectories=\n[store]\n" + GetParam().config);
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  Caller caller;
  for (const auto &[name, value] : GetParam().before) ASSERT_EQ(caller.set(name, value), "1") << name;
  EXPECT_EQ(caller.set(GetParam().write.first, GetParam().write.second), GetParam().outcome);
  // A refused write changes nothing.
  const auto &[name, value] = GetParam().write;
  const bool accepted = GetParam().outcome == "1";
  const std::string unknown =
      "com.zolt.PolicyKitKelvane.Error.UnknownParameter: No parameter named “" + name + "”";
  // What a refused write must leave behind: the earlier value if the name had one, otherwise the
  // error for an unknown name. In "size_growing_update" that is "1234" for a, in
  // "count_over_limit" the error for c.
  std::string before = unknown;
  for (const auto &[earlier, earlier_value] : GetParam().before)
    if (earlier == name) before = earlier_value;
  EXPECT_EQ(caller.get(name), accepted ? value : before);
}

// A parameter's size is the bytes of its name plus those of its value: a=1234 and b=1234 take 5 +
// 5 = 10 and just fit, while five digits for either make 11. An update is measured by its result,
// so emptying a leaves 1 + 5 = 6, and changing b adds nothing to the count.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreLimits,
    ::testing::Values(
        LimitCase{"count_at_limit", "max-parameters=2\n", {{"a", "1"}}, {"b", "2"}, "1"},
        LimitCase{"count_over_limit",
                  "max-parameters=2\n",
                  {{"a", "1"}, {"b", "2"}},
                  {"c", "3"},
                  "org.freedesktop.DBus.Error.LimitsExceeded: There are 2 parameters and at most 2 are "
                  "allowed; “c” would be one more"},
        LimitCase{"count_update", "max-parameters=2\n", {{"a", "1"}, {"b", "2"}}, {"b", "two"}, "1"},
        LimitCase{"size_at_limit", "max-total-size=10\n", {{"a", "1234"}}, {"b", "1234"}, "1"},
        LimitCase{"size_over_limit",
                  "max-total-size=10\n",
                  {{"a", "1234"}},
                  {"b", "12345"},
                  "org.freedesktop.DBus.Error.LimitsExceeded: The parameters' names and values would take "
                  "11 bytes; at most 10 bytes are allowed"},
        LimitCase{"size_growing_update",
                  "max-total-size=10\n",
                  {{"a", "1234"}, {"b", "1234"}},
                  {"a", "12345"},
                  "org.freedesktop.DBus.Error.LimitsExceeded: The parameters' names and values would take "
                  "11 bytes; at most 10 bytes are allowed"},
        LimitCase{
            "size_shrinking_update", "max-total-size=10\n", {{"a", "1234"}, {"b", "1234"}}, {"a", ""}, "1"}),
    [](const auto &info) { return std::string(info.param.label); });

// Apply is measured as a whole: several names that each fit alone, but
// not together, are refused before anything changes; resets in the same
// change make room.
struct ApplyLimitCase {
  const char *label;
  std::string config;  // the [store] group's limits
  std::vector<std::pair<std::string, std::string>> before;
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> reset;
  std::string outcome;  // "" when accepted, or the error
};

void PrintTo(const ApplyLimitCase &c, std::ostream *os) { *os << c.label; }

class ApplyLimits : public ::testing::TestWithParam<ApplyLimitCase> {};

TEST_P(ApplyLimits, AreCheckedForTheWholeChangeBeforeAnythingChanges) {
  const ApplyLimitCase &c = GetParam();
  TempDir dir;
  write_file(dir.file("kelvaned.conf"), "[defaults]\ndirectories=\n[store]\n" + c.config);
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  Caller caller;
  for (const auto &[name, value] : c.before) ASSERT_EQ(caller.set(name, value), "1") << name;
  // A model of the store after the change. It stays as it was when a refusal is expected, so the
  // checks below also prove that no part of a refused change was carried out.
  std::map<std::string, std::string> expected(c.before.begin(), c.before.end());
  if (c.outcome.empty()) {
    for (const auto &name : c.reset) expected.erase(name);
    for (const auto &[name, value] : c.set) expected.insert_or_assign(name, value);
  }
  EXPECT_EQ(caller.apply(c.set, c.reset), c.outcome);
  std::vector<std::string> names;
  for (const auto &[name, value] : expected) {
    names.push_back(name);
    EXPECT_EQ(caller.get(name), value) << name;
  }
  // Reading the expected names one by one would not notice an extra one; the complete list does.
  EXPECT_THAT(caller.get_many({}), ::testing::UnorderedElementsAreArray(names));
}

// Sizes are those of the final state. "resets_one_adds_one_past_the_size" starts with 3 + 5, drops
// a and adds 7 and 2, which makes 14; "shrinks_one_adds_one" ends at 1 + 5 + 3 = 9 and passes. The
// count messages give the number before the change and the names it would add, so resetting one
// and adding two still reads "There are 2" and "add 2". A single value that is too large is
// InvalidArgs instead of LimitsExceeded.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyLimits,
    ::testing::Values(
        ApplyLimitCase{"adds_two_past_the_count",
                       "max-parameters=2\n",
                       {{"a", "1"}},
                       {{"x", "1"}, {"y", "2"}},
                       {},
                       "org.freedesktop.DBus.Error.LimitsExceeded: There are 1 parameters and at most 2 are "
                       "allowed; the change would add 2 (“x” first)"},
        ApplyLimitCase{"adds_one_past_the_count",
                       "max-parameters=2\n",
                       {{"a", "1"}, {"b", "2"}},
                       {{"a", "changed"}, {"c", "3"}},
                       {},
                       "org.freedesktop.DBus.Error.LimitsExceeded: There are 2 parameters and at most 2 are "
                       "allowed; “c” would be one more"},
        ApplyLimitCase{"resets_one_adds_two",
                       "max-parameters=2\n",
                       {{"a", "1"}, {"b", "2"}},
                       {{"c", "3"}, {"d", "4"}},
                       {"a"},
                       "org.freedesktop.DBus.Error.LimitsExceeded: There are 2 parameters and at most 2 are "
                       "allowed; the change would add 2 (“c” first)"},
        ApplyLimitCase{
            "resets_one_adds_one", "max-parameters=2\n", {{"a", "1"}, {"b", "2"}}, {{"c", "3"}}, {"a"}, ""},
        ApplyLimitCase{"adds_two_past_the_size",
                       "max-total-size=10\n",
                       {},
                       {{"a", "123"}, {"b", "123"}, {"c", "12"}},
                       {},
                       "org.freedesktop.DBus.Error.LimitsExceeded: The parameters' names and values would "
                       "take 11 bytes; at most 10 bytes are allowed"},
        ApplyLimitCase{"grows_one_adds_one_past_the_size",
                       "max-total-size=10\n",
                       {{"a", "1234"}},
                       {{"a", "12345"}, {"b", "1234"}},
                       {},
                       "org.freedesktop.DBus.Error.LimitsExceeded: The parameters' names and values would "
                       "take 11 bytes; at most 10 bytes are allowed"},
        ApplyLimitCase{"shrinks_one_adds_one",
                       "max-total-size=10\n",
                       {{"a", "1234"}, {"b", "1234"}},
                       {{"a", ""}, {"c", "12"}},
                       {},
                       ""},
        ApplyLimitCase{"resets_one_adds_one_past_the_size",
                       "max-total-size=10\n",
                       {{"a", "12"}, {"b", "1234"}},
                       {{"c", "123456"}, {"d", "1"}},
                       {"a"},
                       "org.freedesktop.DBus.Error.LimitsExceeded: The parameters' names and values would "
                       "take 14 bytes; at most 10 bytes are allowed"},
        ApplyLimitCase{"one_value_too_large",
                       "max-value-size=4\n",
                       {{"a", "1"}},
                       {{"b", "1234"}, {"c", "12345"}},
                       {},
                       "org.freedesktop.DBus.Error.InvalidArgs: The value for “c” is 5 bytes long; at most 4 "
                       "bytes are allowed"}),
    [](const auto &info) { return std::string(info.param.label); });

// Existing data is never refused: a store and defaults already over every
// limit load with a warning each, and can still be read and shrunk.
TEST(StoreLimits, DataAlreadyOverThemLoadsWithAWarning) {
  TempDir dir;
  write_file(dir.file("kelvaned.conf"),
             "[defaults]\ndirectories=\n[store]\nmax-parameters=3\nmax-total-size=40\nmax-value-size=8\n");
  // Together with the defaults this makes six parameters and 54 bytes: 2 each for a, b, c and d, 4
  // + 16 for long, 6 + 20 for longer. Parameters from the defaults count towards the limits like
  // stored ones.
  write_file(dir.file("parameters"), "[parameters]\na=1\nb=2\nc=3\nlong=0123456789abcdef\n");
  write_file(dir.file("defaults"), "[parameters]\nd=4\nlonger=0123456789abcdefghij\n");
  Kelvaned service({"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters"), "--defaults",
                    dir.file("defaults")});
  ASSERT_TRUE(service.ready()) << service.err();
  EXPECT_THAT(service.err(), HasSubstr("There are 6 parameters, more than the limit of 3; they are kept, and "
                                       "writes that add parameters are refused\n"));
  EXPECT_THAT(service.err(),
              HasSubstr("The parameters' names and values take 54 bytes, more than the limit of "
                        "40 bytes; they are kept, and writes that add to them are refused\n"));
  EXPECT_THAT(service.err(), HasSubstr("2 values are larger than the maximum value size of 8 bytes (the "
                                       "largest, “longer”, has 20 bytes); they are kept\n"));
  // Both large values begin with these digits, so this shows that the warnings name a parameter
  // without logging its value.
  EXPECT_THAT(service.err(), Not(HasSubstr("0123456789")));
  Caller caller;
  EXPECT_THAT(caller.get_many({}), UnorderedElementsAre("a", "b", "c", "d", "long", "longer"));
  EXPECT_EQ(caller.get("longer"), "0123456789abcdefghij");
  EXPECT_THAT(caller.set("e", "5"), HasSubstr("LimitsExceeded: There are 6 parameters and at most 3"));
  // Accepted although the total stays over the limit: 54 - 16 + 5 = 43 bytes against 40. The write
  // shrinks the data, adds no name, and its value of 5 bytes is within the 8 allowed.
  EXPECT_EQ(caller.set("long", "short"), "1");
}

}  // namespace
}  // namespace kelvane::test
