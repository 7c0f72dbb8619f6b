// kelvanectl's commands on kelvaned's own interface (unset, list --origin,
// dump, load, watch, wait), its exit statuses and its help, run as a child
// process against kelvaned on the test program's private bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "awkward_values.h"
#include "fake_service.h"
#include "glib_ptr.h"
#include "kelvanectl_runner.h"
#include "private_bus.h"

#ifndef KELVANECTL_PATH
#error "KELVANECTL_PATH must name the program under test"
#endif
#ifndef PYTHON3
#error "PYTHON3 must name a Python with the dbus module"
#endif

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs kelvanectl against two kinds of service and compares exit status, output and errors, mostly
// from tables of cases. The StoreCommands fixture starts a real service for each test, and values
// are set through kelvanectl itself. FakeService takes its place where a test must script an
// error, or place a change at an exact moment. The long-running watch and wait are held by a
// Reader; a line read from watch also tells the test that it has subscribed, so that changes made
// from then on must show up in order.
constexpr const char *kDefaults =
    "[parameters]\n"
    "alpha=one\n"
    "net:dns=9.9.9.9\n"
    "net:mtu=1500\n";

// A new service for each test means a new temporary store, so nothing set by one test is seen by
// the next. Before a test sets anything, the listing holds just the three defaults above.
class StoreCommands : public ::testing::Test {
 protected:
  void SetUp() override { service_ = std::make_unique<ServiceProcess>(kDefaults); }
  void TearDown() override { service_.reset(); }

  // The "--" ends the options, so a name or value that begins with a dash is still taken as an
  // argument. The assertion leaves only this helper: a failed set marks the test as failed, but
  // the test body goes on.
  void set(const std::string &name, const std::string &value) {
    const ProcessResult result = run_kelvanectl({"set", "--", name, value});
    ASSERT_EQ(result.status, 0) << result.err;
  }

  std::unique_ptr<ServiceProcess> service_;
};

// --- Output and exit status of each command ------------------------------------

struct StatusCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique within its table.
  const char *label;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err_part;  // empty: nothing on standard error
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.label; }

// TEST_P needs one class that is both fixture and parameter source; WithParamInterface adds the
// parameter to a fixture that already derives from Test.
class StatusTable : public StoreCommands, public ::testing::WithParamInterface<StatusCase> {};

// Both values are set before each case. One overrides a default and the other is new, so the full
// listing has alpha and net:gateway as stored, and net:dns and net:mtu as defaults.
TEST_P(StatusTable, PrintsAndExits) {
  const StatusCase &c = GetParam();
  set("net:gateway", "10.0.0.1");
  set("alpha", "mine");
  const ProcessResult result = run_kelvanectl(c.args);
  EXPECT_EQ(result.status, c.status) << result.err;
  // Standard output is compared whole, so a failing command must leave it empty. Errors are
  // matched by a part.
  EXPECT_EQ(result.out, c.out);
  if (c.err_part.empty())
    EXPECT_THAT(result.err, IsEmpty());
  else
    EXPECT_THAT(result.err, HasSubstr(c.err_part));
}

// Statuses here: 1 for a refused name or an absent service, 2 for wrong usage, 3 for a name that
// is missing or does not appear in time. Dumping "net:" leaves out net:dns because it is only a
// default; --all brings it in. Getting several names prints name=value lines, so an empty
// --default gives "missing=".
const StatusCase kStatusCases[] = {
    {"ListPrefix", {"list", "net:"}, 0, "net:dns=9.9.9.9\nnet:gateway=10.0.0.1\nnet:mtu=1500\n", ""},
    {"ListOrigin",
     {"list", "--origin"},
     0,
     "stored alpha=mine\ndefault net:dns=9.9.9.9\nstored net:gateway=10.0.0.1\ndefault net:mtu=1500\n",
     ""},
    {"ListOriginJson",
     {"list", "--origin", "--json", "alpha"},
     0,
     "{\n  \"alpha\" : {\"value\" : \"mine\", \"origin\" : \"stored\"}\n}\n",
     ""},
    {"GetDefaultForAMissingName", {"get", "missing", "--default", "fallback"}, 0, "fallback\n", ""},
    {"GetDefaultForAnExistingName", {"get", "alpha", "--default", "fallback"}, 0, "mine\n", ""},
    {"GetDefaultForSeveral", {"get", "alpha", "missing", "--default", ""}, 0, "alpha=mine\nmissing=\n", ""},
    {"DumpStoredOnly", {"dump", "net:"}, 0, "# prefix: net:\n[parameters]\nnet:gateway=10.0.0.1\n", ""},
    {"DumpAll", {"dump", "--all", "net:d"}, 0, "# prefix: net:d\n[parameters]\nnet:dns=9.9.9.9\n", ""},
    {"GetUnknownIsThree", {"get", "missing"}, 3, "", "No parameter named “missing”"},
    {"WaitTimesOutWithThree",
     {"wait", "never.there", "--timeout", "0.2"},
     3,
     "",
     "“never.there” did not appear within the timeout"},
    {"WaitForWhatIsThere", {"wait", "alpha", "mine"}, 0, "", ""},
    {"RefusedUnsetIsOne", {"unset", "alpha", "bad name"}, 1, "", "“bad name”"},
    {"UsageIsTwo", {"help", "frobnicate"}, 2, "", "Unknown command “frobnicate”"},
    {"OptionOfAnotherCommand", {"list", "--replace"}, 2, "", "--replace applies to load only"},
    {"BadPrefix", {"dump", "a\nb"}, 2, "", "cannot begin a parameter name"},
    {"NoServiceIsOne",
     {"--dest", "com.zolt.PolicyKitKelvane.Absent", "list", "--origin"},
     1,
     "",
     "com.zolt.PolicyKitKelvane.Absent"},
};

INSTANTIATE_TEST_SUITE_P(Commands, StatusTable, ::testing::ValuesIn(kStatusCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(StoreCommands, HelpDocumentsTheExitStatuses) {
  const ProcessResult help = run_kelvanectl({"help"});
  ASSERT_EQ(help.status, 0);
  for (const char *text : {"unset NAME...", "dump [PREFIX]", "load FILE|-", "watch [PREFIX...]", "wait NAME",
                           "3  no such parameter", "4  access denied", "2  usage error"})
    EXPECT_THAT(help.out, HasSubstr(text));
  // Both spellings must print the same text, byte for byte.
  EXPECT_EQ(run_kelvanectl({"--help"}).out, help.out);
  EXPECT_THAT(run_kelvanectl({"help", "load"}).out, HasSubstr("--replace also removes"));
}

// Status 4 keeps a denied change apart from the 1 that unset gives for a malformed name. The error
// must also tell which parameter and which action were denied.
TEST_F(StoreCommands, RefusedIsFour) {
  if (geteuid() != 0) GTEST_SKIP() << "running a child as another user needs root";
  const ProcessResult refused = run_kelvanectl({"unset", "alpha"}, {}, {}, 65534);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("changing “alpha” (action com.zolt.PolicyKitKelvane.set-parameter)"));
}

// The two names differ in having a default: alpha falls back to "one", while extra has nothing to
// fall back to and get then exits with 3.
TEST_F(StoreCommands, UnsetShowsTheDefaultAgainOrRemoves) {
  set("alpha", "mine");
  set("extra", "x");
  ASSERT_EQ(run_kelvanectl({"unset", "alpha", "extra"}).status, 0);
  EXPECT_EQ(run_kelvanectl({"get", "alpha"}).out, "one\n");
  EXPECT_EQ(run_kelvanectl({"get", "extra"}).status, 3);
}

// --- dump and load -------------------------------------------------------------------

TEST_F(StoreCommands, DumpLoadReproducesTheStoredSetOnAnotherService) {
  const std::vector<AwkwardValue> awkward = awkward_values();
  for (const auto &[name, value] : awkward) set(std::string("awkward.") + name, value);
  const ProcessResult dump = run_kelvanectl({"dump"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  // The listing with origins is kept as well as the dump, so that a value restored as stored where
  // it was a default, or the reverse, would show.
  const std::string listed = run_kelvanectl({"list", "--origin", "--json"}).out;
  // The first service must be gone before the second is built. Assigning directly would construct
  // the new one while the old one still owned the bus name.
  service_.reset();

  service_ = std::make_unique<ServiceProcess>(kDefaults);
  const ProcessResult load = run_kelvanectl({"load", "-"}, dump.out);
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(run_kelvanectl({"dump"}).out, dump.out);
  EXPECT_EQ(run_kelvanectl({"list", "--origin", "--json"}).out, listed);
  // get prints the raw value and adds one newline, also when the value itself ends in one.
  for (const auto &[name, value] : awkward)
    EXPECT_EQ(run_kelvanectl({"get", std::string("awkward.") + name}).out, value + "\n") << name;
}

// What load reads: the store's format, the line of a fault named, the last
// of a name given twice taken, escapes undone.
struct LoadFileCase {
  const char *label;
  std::string file;
  int status;
  std::string err;  // a part of the error; empty when it loads
};

void PrintTo(const LoadFileCase &c, std::ostream *os) { *os << c.label; }

class LoadFile : public StoreCommands, public ::testing::WithParamInterface<LoadFileCase> {};

// In the failing cases k must not exist afterwards, although several of the files give it a valid
// line before the fault: the file is checked as a whole before anything is set.
TEST_P(LoadFile, ReadsTheStoreFormatOrNamesTheFault) {
  const ProcessResult result = run_kelvanectl({"load", "-"}, GetParam().file);
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  if (GetParam().err.empty()) {
    // Traced from the table: the second k line wins, its \s becomes a space, the literal tab
    // stays, and \n becomes a newline. The last newline is the one get adds.
    EXPECT_EQ(run_kelvanectl({"get", "k"}).out, " x\ty\n\n");
  } else {
    EXPECT_THAT(result.err, HasSubstr(GetParam().err));
    EXPECT_EQ(run_kelvanectl({"get", "k"}).status, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadFile,
    ::testing::Values(
        LoadFileCase{"escapes_and_last_wins", "# a comment\n[parameters]\nk=first\nk=\\sx\ty\\n\n", 0, ""},
        LoadFileCase{"other_group", "[parameters]\nk=1\n[other]\n", 2,
                     "The file has a group “other”; only [parameters] is allowed"},
        LoadFileCase{"before_the_group", "k=1\n[parameters]\n", 2,
                     "The file is not a store file: line 1: a parameter comes before the [parameters] group"},
        LoadFileCase{"not_a_pair", "[parameters]\nk=1\nnot a pair\n", 2,
                     "The file is not a store file: line 3: the line is neither"},
        LoadFileCase{"empty_name", "[parameters]\n=1\n", 2, "The file is not a store file: line 2: "},
        LoadFileCase{"bad_escape", "[parameters]\nk=\\q\n", 2, "The value of “k” cannot be read"}),
    [](const auto &info) { return std::string(info.param.label); });

// Loads the same file twice to show what the option adds. Without it net:proxy survives; with it
// net:proxy goes, while "other" stays because it lies outside the prefix. net:dns is left out of
// the file too, but it is a default and stays listed, and net:mtu turns from default to stored.
TEST_F(StoreCommands, LoadReplaceResetsWhatTheFileLeavesOutUnderItsPrefix) {
  set("net:gateway", "10.0.0.1");
  set("net:proxy", "none");
  set("other", "kept");
  // The prefix line looks like a comment but has meaning: it is the line dump writes, and it sets
  // the scope of a replacing load.
  const std::string file = "# prefix: net:\n[parameters]\nnet:gateway=10.0.0.254\nnet:mtu=9000\n";
  ASSERT_EQ(run_kelvanectl({"load", "-"}, file).status, 0);
  EXPECT_EQ(run_kelvanectl({"get", "net:proxy"}).out, "none\n");  // without --replace: kept
  const ProcessResult replaced = run_kelvanectl({"load", "--replace", "-"}, file);
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(run_kelvanectl({"list", "--origin"}).out,
            "default alpha=one\ndefault net:dns=9.9.9.9\nstored net:gateway=10.0.0.254\nstored net:mtu=9000\n"
            "stored other=kept\n");
  // One refused name: nothing of the file is applied.
  EXPECT_EQ(run_kelvanectl({"load", "-"}, "[parameters]\nnet:gateway=1\nbad name=2\n").status, 1);
  // The first entry of the refused file was valid, so its value 1 would show here if entries were
  // applied one by one.
  EXPECT_EQ(run_kelvanectl({"get", "net:gateway"}).out, "10.0.0.254\n");
}

// A replacing load removes only what the file stands for: the prefixes it
// names, or everything when --replace-all says so; a file that names no
// prefix, or nothing at all, removes nothing.
struct ReplaceCase {
  const char *label;
  std::string option;
  std::string file;
  int status;
  std::string err_part;  // empty: nothing on standard error
  std::string listed;    // list --origin afterwards
};

void PrintTo(const ReplaceCase &c, std::ostream *os) { *os << c.label; }

class ReplaceTable : public StoreCommands, public ::testing::WithParamInterface<ReplaceCase> {};

// The listing is compared in the refused cases too, so an error status is not enough: the store
// must also be as it was.
TEST_P(ReplaceTable, RemovesWhatTheFileStandsFor) {
  const ReplaceCase &c = GetParam();
  set("net:gateway", "10.0.0.1");
  set("other", "kept");
  const ProcessResult result = run_kelvanectl({"load", c.option, "-"}, c.file);
  EXPECT_EQ(result.status, c.status);
  if (c.err_part.empty())
    EXPECT_THAT(result.err, IsEmpty());
  else
    EXPECT_THAT(result.err, HasSubstr(c.err_part));
  EXPECT_EQ(run_kelvanectl({"list", "--origin"}).out, c.listed);
}

// The defaults with the two values the test sets on top, as they stand when a load is refused.
constexpr const char *kUntouched =
    "default alpha=one\ndefault net:dns=9.9.9.9\nstored net:gateway=10.0.0.1\ndefault net:mtu=1500\n"
    "stored other=kept\n";
// Neither of these two texts is contained in the other, so a case cannot pass on the wrong
// message.
constexpr const char *kNoPrefix = "names no prefix";
constexpr const char *kNothing = "names no parameter and no prefix";

// PrefixOnly shows that a prefix without parameters is a valid request to clear it: net:gateway
// goes and the defaults show. With --replace-all the scope is the whole store, so
// NoPrefixWithReplaceAll also drops "other". A file with neither prefix nor parameter is refused
// under both options, so an empty input cannot clear the store.
const ReplaceCase kReplaceCases[] = {
    {"PrefixNamed", "--replace", "# prefix: net:\n[parameters]\nnet:mtu=9000\n", 0, "",
     "default alpha=one\ndefault net:dns=9.9.9.9\nstored net:mtu=9000\nstored other=kept\n"},
    {"PrefixOnly", "--replace", "# prefix: net:\n", 0, "",
     "default alpha=one\ndefault net:dns=9.9.9.9\ndefault net:mtu=1500\nstored other=kept\n"},
    {"NoPrefix", "--replace", "[parameters]\nnet:host=delta\n", 2, kNoPrefix, kUntouched},
    {"EmptyWithReplace", "--replace", "", 2, kNothing, kUntouched},
    {"EmptyGroupWithReplace", "--replace", "[parameters]\n", 2, kNothing, kUntouched},
    {"NoPrefixWithReplaceAll", "--replace-all", "[parameters]\nnet:host=delta\n", 0, "",
     "default alpha=one\ndefault net:dns=9.9.9.9\nstored net:host=delta\ndefault net:mtu=1500\n"},
    {"EmptyWithReplaceAll", "--replace-all", "", 2, kNothing, kUntouched},
};

INSTANTIATE_TEST_SUITE_P(Files, ReplaceTable, ::testing::ValuesIn(kReplaceCases),
                         [](const auto &info) { return std::string(info.param.label); });

// The input is empty here, which alone would also end in status 2; the message is what shows that
// the pair of options was the reason.
TEST_F(StoreCommands, ReplaceAndReplaceAllExcludeEachOther) {
  const ProcessResult result = run_kelvanectl({"load", "--replace", "--replace-all", "-"});
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("--replace and --replace-all exclude each other"));
}

// --- watch and wait -------------------------------------------------------------------

TEST_F(StoreCommands, WatchSeesEveryChangeOfABurstInOrder) {
  constexpr int kChanges = 1000;
  // The second prefix matches a default, so watch has a line to print at once. Reading it proves
  // the subscription before the burst begins.
  Reader watch({KELVANECTL_PATH, "watch", "burst.", "alpha"});
  // Its first lines are what it read after subscribing.
  ASSERT_EQ(watch.line(), std::optional<std::string>("alpha=one"));
  // Another process, one SetParameter after the other.
  const std::string script =
      "import dbus\n"
      "o = dbus.SystemBus().get_object('com.zolt.PolicyKitKelvane', '/com/zolt/PolicyKitKelvane')\n"
      "for i in range(" +
      std::to_string(kChanges) +
      "):\n"
      "    o.SetParameter('burst.%04d' % i, 'v%d' % i, dbus_interface='com.zolt.PolicyKitKelvane')\n"
      "o.SetParameter('burst.done', 'yes', dbus_interface='com.zolt.PolicyKitKelvane')\n";
  const ProcessResult burst = run_process({PYTHON3, "-c", script});
  ASSERT_EQ(burst.status, 0) << burst.err;
  for (int i = 0; i < kChanges; i++) {
    char expected[64];
    // The zero-padded index makes each name distinct and its place in the burst readable: 7 gives
    // "burst.0007=v7". A lost, repeated or swapped change fails at the first line that is out of
    // place.
    g_snprintf(expected, sizeof expected, "burst.%04d=v%d", i, i);
    ASSERT_EQ(watch.line(), std::optional<std::string>(expected));
  }
  // This last change closes the burst, so a surplus line after the thousandth would appear here
  // instead.
  EXPECT_EQ(watch.line(), std::optional<std::string>("burst.done=yes"));
}

TEST_F(StoreCommands, WatchFormats) {
  Reader json({KELVANECTL_PATH, "watch", "--json", "w."});
  Reader names({KELVANECTL_PATH, "watch", "--names-only", "w."});
  set("w.sync", "1");  // both have subscribed once they print it
  // It does not matter whether the set came before or after a watcher started: the line comes from
  // its first listing or from the change. Either way, what follows is seen as changes.
  ASSERT_THAT(json.line().value_or(""), HasSubstr("w.sync"));
  ASSERT_EQ(names.line(), std::optional<std::string>("w.sync"));
  set("w.x", "a\"b\n");
  ASSERT_EQ(run_kelvanectl({"unset", "w.x"}).status, 0);
  EXPECT_EQ(json.line(), std::optional<std::string>("{\"name\" : \"w.x\", \"value\" : \"a\\\"b\\n\"}"));
  // Unsetting a name without a default removes it, which the JSON form shows as null. The
  // names-only form prints the same bare name for a set and a removal, hence the two equal lines
  // below.
  EXPECT_EQ(json.line(), std::optional<std::string>("{\"name\" : \"w.x\", \"value\" : null}"));
  EXPECT_EQ(names.line(), std::optional<std::string>("w.x"));
  EXPECT_EQ(names.line(), std::optional<std::string>("w.x"));
}

// A change that the service announces right after the listing's reply is
// a change after the listing: watch prints it even though its name was
// listed.
struct ReplayCase {
  const char *label;
  Store after;  // the store once the listing has been answered
  std::string line;
};

void PrintTo(const ReplayCase &c, std::ostream *os) { *os << c.label; }

// Uses the fake service, since a real one gives no way to place a change directly behind a
// listing's reply.
class WatchReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(WatchReplay, KeepsTheChangeAfterTheListing) {
  FakeService fake(Store{{"a", "1"}});
  // Armed before watch starts, because it takes effect at the next listing, which is the first
  // thing watch asks for.
  fake.change_after_next_list(GetParam().after, {"a"});
  Reader watch({KELVANECTL_PATH, "watch"});
  ASSERT_EQ(watch.line(), std::optional<std::string>("a=1"));
  // A later change of another name comes next: a dropped change shows as
  // that line in its place.
  Store later = GetParam().after;
  later["z"] = "9";
  // The store is updated before the signal, which carries names only: watch reads the value after
  // hearing of the change.
  fake.set_store(later);
  fake.emit_changed({"z"});
  ASSERT_EQ(watch.line(), std::optional<std::string>(GetParam().line));
  EXPECT_EQ(watch.line(), std::optional<std::string>("z=9"));
}

// A removed name is printed bare, without an equals sign, so it differs from a name with an empty
// value.
const ReplayCase kReplayCases[] = {
    {"Changed", {{"a", "2"}}, "a=2"},
    {"Removed", {}, "a"},
};

INSTANTIATE_TEST_SUITE_P(Changes, WatchReplay, ::testing::ValuesIn(kReplayCases),
                         [](const auto &info) { return std::string(info.param.label); });

// watch outlives the service: a change whose value cannot be read (the
// service stopping right after it), then a restart with other values,
// and watch prints what changed while the service was away and goes on.
TEST(WatchRestart, CatchesUpFromAFreshListingAndGoesOn) {
  FakeService fake(Store{{"a", "1"}, {"gone", "x"}});
  Reader watch({KELVANECTL_PATH, "watch"});
  ASSERT_EQ(watch.line(), std::optional<std::string>("a=1"));
  ASSERT_EQ(watch.line(), std::optional<std::string>("gone=x"));
  fake.answer(Method::kGetParameters,
              Answer::fail("org.freedesktop.DBus.Error.UnknownInterface",
                           "No such interface “com.zolt.PolicyKitKelvane” on object at path /"));
  fake.set_store({{"a", "2"}, {"gone", "x"}});
  fake.emit_changed({"a"});
  fake.release_name();
  // The new contents are in place before the name is owned again, since watch lists afresh once
  // the service is back.
  fake.set_store({{"a", "3"}, {"b", "1"}});
  fake.reset();
  fake.own_name();
  ASSERT_EQ(watch.line(), std::optional<std::string>("a=3"));
  ASSERT_EQ(watch.line(), std::optional<std::string>("b=1"));
  ASSERT_EQ(watch.line(), std::optional<std::string>("gone"));
  // And it goes on.
  fake.set_store({{"a", "3"}, {"b", "1"}, {"c", "4"}});
  // The store holds three names but the signal names one, so just that one is printed.
  fake.emit_changed({"c"});
  EXPECT_EQ(watch.line(), std::optional<std::string>("c=4"));
}

// What a service's error makes of a command: its exit status, and its
// text with every control character escaped before it reaches a terminal.
struct ServiceErrorCase {
  const char *label;
  std::vector<std::string> args;
  // The call that the fake service answers with the error below.
  Method method;
  std::string error_name;
  std::string error_message;
  int status;
  std::string err;
};

void PrintTo(const ServiceErrorCase &c, std::ostream *os) { *os << c.label; }

class ServiceErrorTable : public ::testing::TestWithParam<ServiceErrorCase> {};

// The store does hold "present", so a failure can come only from the scripted answer. The error
// text is compared whole, with the program's prefix and its closing newline.
TEST_P(ServiceErrorTable, ExitsWithItsStatusAndItsTextEscaped) {
  const ServiceErrorCase &c = GetParam();
  FakeService fake(Store{{"present", "1"}});
  fake.answer(c.method, Answer::fail(c.error_name, c.error_message));
  const ProcessResult result = run_kelvanectl(c.args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_EQ(result.err, c.err);
}

// In the first case each control character becomes visible text: the escape byte turns into the
// four characters \x1b, and the line feed into \n. Printable text, the curly quotes included,
// passes unchanged. A demand for authentication counts as denied access, hence 4. The fake store
// has no "secret", so wait finds it missing from the listing and learns the reason from the single
// read; without that it would run out its timeout and exit with 3.
const ServiceErrorCase kServiceErrorCases[] = {
    {"ControlCharacters",
     {"get", "present"},
     Method::kGetParameter,
     "com.zolt.Test.Error.Odd",
     "\x1b[31mred\nsecond line\r\x07",
     1,
     "kelvanectl: \\x1b[31mred\\nsecond line\\r\\x07\n"},
    {"InteractiveAuthorizationRequired",
     {"set", "present", "2"},
     Method::kSetParameter,
     "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
     "Authentication is required",
     4,
     "kelvanectl: Authentication is required\n"},
    // GetParameters leaves out what the caller may not read: wait asks why.
    {"WaitOnAnUnreadableName",
     {"--timeout", "10", "wait", "secret"},
     Method::kGetParameter,
     "org.freedesktop.DBus.Error.AccessDenied",
     "Not allowed to read “secret”",
     4,
     "kelvanectl: Not allowed to read “secret”\n"},
};

INSTANTIATE_TEST_SUITE_P(Errors, ServiceErrorTable, ::testing::ValuesIn(kServiceErrorCases),
                         [](const auto &info) { return std::string(info.param.label); });

// list PREFIX asks for the prefix's entries alone: a store too large for
// one reply of everything still lists a prefix whose entries fit.
TEST(ListPrefix, ListsThePrefixWhenTheWholeStoreIsTooLarge) {
  FakeService fake(Store{{"a.one", "1"}, {"a.two", "2"}, {"b", "3"}});
  fake.answer(Method::kGetParameters,
              Answer::fail("com.zolt.PolicyKitKelvane.Error.LimitsExceeded", "The reply would be too large"));
  const ProcessResult lines = run_kelvanectl({"list", "a."});
  EXPECT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.out, "a.one=1\na.two=2\n");
  const ProcessResult json = run_kelvanectl({"list", "--json", "a."});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"a.one\" : \"1\",\n  \"a.two\" : \"2\"\n}\n");
}

// The name exists from the start with another value, so wait must hold out for the value and not
// merely for the name.
TEST_F(StoreCommands, WaitWakesOnTheChange) {
  set("late", "first");
  Reader wait({KELVANECTL_PATH, "wait", "late", "second"});
  set("late", "second");
  GUniqueOutPtr<GError> error;
  ASSERT_TRUE(g_subprocess_wait(wait.process(), nullptr, error.out()));
  // The wait succeeds however the child ended, and an exit status exists only for a child that
  // exited by itself rather than by a signal.
  ASSERT_TRUE(g_subprocess_get_if_exited(wait.process()));
  EXPECT_EQ(g_subprocess_get_exit_status(wait.process()), 0);
}

}  // namespace
}  // namespace kelvane::test
