// kelvanectl as a user runs it: a child process talking to kelvaned (also
// a child process) on the test program's private bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <policykit_kelvane_generated_dbus.h>

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "kelvanectl_runner.h"
#include "private_bus.h"
#include "service_thread.h"

#ifndef KELVANECTL_PATH
#error "KELVANECTL_PATH must name the program under test"
#endif
#ifndef KELVANE_COMPLETION_FILE
#error "KELVANE_COMPLETION_FILE must name the bash completion file"
#endif
#ifndef KELVANE_VERSION
#error "KELVANE_VERSION must be the project's version"
#endif
#ifndef KELVANE_TEST_BUS_CONFIG
#error "KELVANE_TEST_BUS_CONFIG must name the private bus's config"
#endif

namespace kelvane::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// gamma holds a newline, a backslash and a tab, escaped as the key file
// writes them.
constexpr const char *kDefaults =
    "[parameters]\n"
    "alpha=one\n"
    "beta=two words\n"
    "gamma=x\\ny\\\\z\\t\n";

constexpr const char *kUsageHint = "Try “kelvanectl --help” for more information.\n";

// Each test gets its own service with the defaults above and an empty store.
class KelvanectlTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = std::make_unique<ServiceProcess>(kDefaults); }
  void TearDown() override { service_.reset(); }

  std::unique_ptr<ServiceProcess> service_;
};

// The name → value object that --json printed, or a failed assertion.
std::map<std::string, std::string> parse_json_object(const std::string &text) {
  auto parser = adopt_ref(json_parser_new());
  GUniqueOutPtr<GError> error;
  if (!json_parser_load_from_data(parser.get(), text.c_str(), static_cast<gssize>(text.size()),
                                  error.out())) {
    ADD_FAILURE() << "not JSON: " << error_message(error) << "\n" << text;
    return {};
  }
  JsonNode *root = json_parser_get_root(parser.get());
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
    ADD_FAILURE() << "not a JSON object:\n" << text;
    return {};
  }
  std::map<std::string, std::string> values;
  JsonObjectIter iter;
  const gchar *name = nullptr;
  JsonNode *member = nullptr;
  json_object_iter_init(&iter, json_node_get_object(root));
  while (json_object_iter_next(&iter, &name, &member)) {
    EXPECT_EQ(json_node_get_value_type(member), G_TYPE_STRING) << name;
    values.emplace(name, json_node_get_string(member) != nullptr ? json_node_get_string(member) : "");
  }
  return values;
}

// ---------------------------------------------------------------------------
// Each command's output and exit status.

struct CommandCase {
  const char *label;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::vector<std::string> err_parts;  // each must appear on stderr; none: stderr empty
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.label; }

class CommandTable : public KelvanectlTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTable, PrintsAndExits) {
  const CommandCase &c = GetParam();
  const ProcessResult result = run_kelvanectl(c.args);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.out, c.out);
  if (c.err_parts.empty()) {
    EXPECT_THAT(result.err, IsEmpty());
  } else {
    // The service's own words, without GIO's "GDBus.Error:NAME: " prefix.
    EXPECT_THAT(result.err, AllOf(StartsWith("kelvanectl: "), EndsWith("\n"), Not(HasSubstr("GDBus.Error"))));
    for (const std::string &part : c.err_parts) EXPECT_THAT(result.err, HasSubstr(part));
  }
}

const CommandCase kCommandCases[] = {
    {"GetOne", {"get", "alpha"}, 0, "one\n", {}},
    {"GetOneIsRaw", {"get", "gamma"}, 0, "x\ny\\z\t\n", {}},
    {"GetSeveralInOrder",
     {"get", "gamma", "alpha", "beta"},
     0,
     "gamma=x\\ny\\\\z\\t\nalpha=one\nbeta=two words\n",
     {}},
    {"ListSorted", {"list"}, 0, "alpha=one\nbeta=two words\ngamma=x\\ny\\\\z\\t\n", {}},
    {"OptionsAfterTheCommand", {"get", "--system", "alpha", "--timeout", "30"}, 0, "one\n", {}},
    {"ExplicitDestination",
     {"--dest", "com.zolt.PolicyKitKelvane", "--object-path", "/com/zolt/PolicyKitKelvane", "get", "beta"},
     0,
     "two words\n",
     {}},
    // The test main points the session bus at the private bus too.
    {"SessionBus", {"--session", "get", "alpha"}, 0, "one\n", {}},
    {"SetPrintsNothing", {"set", "delta", "4"}, 0, "", {}},
    {"SyncPrintsNothing", {"sync"}, 0, "", {}},
    {"Version", {"--version"}, 0, "kelvanectl " KELVANE_VERSION "\n", {}},
    // An unknown parameter has an exit status of its own.
    {"GetUnknown", {"get", "missing"}, 3, "", {"No parameter named “missing”"}},
    {"GetSomeUnknownPrintsNothing",
     {"get", "alpha", "missing", "absent"},
     3,
     "",
     {"No parameter named “missing”\n", "No parameter named “absent”\n"}},
    {"SetInvalidName", {"set", "bad name", "v"}, 1, "", {"“bad name”"}},
    {"SetNameStartingWithAPunctuation",
     {"set", "--", ".hidden", "v"},
     1,
     "",
     {"“.hidden”", "letter or a digit"}},
    {"WrongObjectPath", {"--object-path", "/nowhere", "get", "alpha"}, 1, "", {"/nowhere"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, CommandTable, ::testing::ValuesIn(kCommandCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(KelvanectlTest, HelpNamesEveryCommandAndTheOutputFormats) {
  const ProcessResult result = run_kelvanectl({"--help"});
  ASSERT_EQ(result.status, 0);
  for (const char *text : {"get NAME...", "list", "set NAME VALUE", "sync", "--json", "--timeout",
                           "NAME=VALUE", "\\xNN", "\\uNNNN", "Exit status"})
    EXPECT_THAT(result.out, HasSubstr(text));
}

TEST_F(KelvanectlTest, RefusedWritesLeaveNothingBehind) {
  ASSERT_EQ(run_kelvanectl({"set", "bad name", "v"}).status, 1);
  const ProcessResult after = run_kelvanectl({"list"});
  EXPECT_EQ(after.out, "alpha=one\nbeta=two words\ngamma=x\\ny\\\\z\\t\n");
}

// An ordinary user may read but not write; the service's refusal is
// printed as it is. The fixture's writer group is the test's own group,
// which the user (nobody, with no supplementary groups) is not in.
TEST_F(KelvanectlTest, OrdinaryUserReadsButCannotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "running a child as another user needs root";
  constexpr uid_t kNobody = 65534;
  const ProcessResult read = run_kelvanectl({"get", "alpha"}, {}, {}, kNobody);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "one\n");
  for (const std::vector<std::string> &write :
       {std::vector<std::string>{"set", "alpha", "two"}, std::vector<std::string>{"sync"}}) {
    const ProcessResult refused = run_kelvanectl(write, {}, {}, kNobody);
    // A refusal has an exit status of its own.
    EXPECT_EQ(refused.status, 4) << write.front();
    EXPECT_THAT(refused.out, IsEmpty());
    // No polkit answers on the test's bus: that is said, and refused.
    EXPECT_THAT(refused.err, AllOf(StartsWith("kelvanectl: Only root and members of the group “"),
                                   HasSubstr("” may change parameters without polkit; authorization for "),
                                   HasSubstr(" could not be checked, so it is refused: ")));
  }
  EXPECT_EQ(run_kelvanectl({"get", "alpha"}).out, "one\n");
}

// ---------------------------------------------------------------------------
// Usage errors: exit 2, nothing on stdout, one message and the hint.

struct UsageCase {
  const char *label;
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.label; }

class UsageTable : public KelvanectlTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTable, ExitsTwo) {
  const UsageCase &c = GetParam();
  const ProcessResult result = run_kelvanectl(c.args);
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_EQ(result.err, "kelvanectl: " + c.message + "\n" + kUsageHint);
}

const UsageCase kUsageCases[] = {
    {"NoCommand", {}, "No command given (get, list, set, unset, sync, dump, load, watch, wait, help)"},
    {"UnknownCommand", {"frob"}, "Unknown command “frob”"},
    {"GetWithoutName", {"get"}, "“get” needs more arguments"},
    {"SetWithoutValue", {"set", "alpha"}, "“set” needs more arguments"},
    {"SetTooMany", {"set", "a", "b", "c"}, "Too many arguments for “set”"},
    {"ListWithTwoArguments", {"list", "alpha", "beta"}, "Too many arguments for “list”"},
    {"SyncWithArgument", {"sync", "now"}, "Too many arguments for “sync”"},
    {"JsonOnSet", {"--json", "set", "a", "b"}, "--json applies to get, list and watch only"},
    {"JsonOnSync", {"sync", "--json"}, "--json applies to get, list and watch only"},
    {"TimeoutNotANumber",
     {"--timeout", "soon", "list"},
     "--timeout takes a positive number of seconds, not “soon”"},
    {"TimeoutZero", {"--timeout", "0", "list"}, "--timeout takes a positive number of seconds, not “0”"},
    {"TimeoutTrailingText",
     {"--timeout", "5s", "list"},
     "--timeout takes a positive number of seconds, not “5s”"},
    {"TwoBuses", {"--system", "--session", "list"}, "--system, --session and --address exclude each other"},
    {"AddressAndSession",
     {"--address", "unix:path=/nonexistent", "--session", "list"},
     "--system, --session and --address exclude each other"},
    {"BadDestination", {"--dest", "not a name", "list"}, "“not a name” is not a valid bus name"},
    {"BadObjectPath",
     {"--object-path", "relative/path", "list"},
     "“relative/path” is not a valid object path"},
    {"UnknownOption", {"--bogus", "list"}, "Unknown option --bogus"},
    // A value that looks like an option needs "--" before it.
    {"ValueLikeAnOption", {"set", "n", "-5"}, "Unknown option -5"},
    {"ArgumentNotUtf8", {"set", "n", "caf\xe9"}, "Argument 3 is not valid UTF-8"},
    {"OptionValueNotUtf8", {"--dest", "\xff", "list"}, "Argument 2 is not valid UTF-8"},
};

INSTANTIATE_TEST_SUITE_P(Usage, UsageTable, ::testing::ValuesIn(kUsageCases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Values travel exactly, from the command line and from standard input.

struct ValueCase {
  const char *label;
  std::string value;
};

void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.label; }

class ValueTable : public KelvanectlTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueTable, RoundTripsExactly) {
  const std::string &value = GetParam().value;
  const ProcessResult from_stdin = run_kelvanectl({"set", "from.stdin", "-"}, value);
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  // On the command line "-" means standard input, so that value is given there.
  const ProcessResult from_argv =
      run_kelvanectl({"set", "--", "from.argv", value}, value == "-" ? value : "");
  ASSERT_EQ(from_argv.status, 0) << from_argv.err;

  const ProcessResult json = run_kelvanectl({"--json", "get", "from.stdin", "from.argv"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::map<std::string, std::string> expected{{"from.argv", value}, {"from.stdin", value}};
  EXPECT_EQ(parse_json_object(json.out), expected);

  // The plain form of one value adds one newline and nothing else.
  EXPECT_EQ(run_kelvanectl({"get", "from.stdin"}).out, value + "\n");
}

const ValueCase kValueCases[] = {
    {"Empty", ""},
    {"TrailingNewline", "line\n"},
    {"OnlyNewlines", "\n\n"},
    {"KeyFileSyntax", "a=b [c] ;d #e"},
    {"Blanks", "  leading and trailing  "},
    {"ControlCharacters", "tab\tback\\slash\r\nend"},
    {"NonAscii", "héllo ✓ 日本語"},
    {"LooksLikeAnOption", "-5"},
    {"Dash", "-"},
};

INSTANTIATE_TEST_SUITE_P(Values, ValueTable, ::testing::ValuesIn(kValueCases),
                         [](const auto &info) { return std::string(info.param.label); });

// Arguments are UTF-8 bytes whatever the locale says, as in cron jobs and
// units that set none.
class LocaleTable : public KelvanectlTest, public ::testing::WithParamInterface<EnvChanges> {};

TEST_P(LocaleTable, ArgumentsAreUtf8) {
  const EnvChanges &env = GetParam();
  const ProcessResult set = run_kelvanectl({"set", "greeting", "café ✓"}, {}, env);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_THAT(set.err, IsEmpty());
  const ProcessResult get = run_kelvanectl({"get", "greeting", "alpha"}, {}, env);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "greeting=café ✓\nalpha=one\n");
  const ProcessResult refused = run_kelvanectl({"set", "greeting", "caf\xe9"}, {}, env);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, std::string("kelvanectl: Argument 3 is not valid UTF-8\n") + kUsageHint);
}

INSTANTIATE_TEST_SUITE_P(Locales, LocaleTable,
                         ::testing::Values(EnvChanges{{"LC_ALL", "C"}}, EnvChanges{{"LC_ALL", "POSIX"}},
                                           EnvChanges{{"LC_ALL", std::nullopt},
                                                      {"LC_CTYPE", std::nullopt},
                                                      {"LANG", std::nullopt}}),
                         [](const auto &info) {
                           const auto &value = info.param.front().second;
                           return value ? std::string(*value) : std::string("None");
                         });

TEST_F(KelvanectlTest, StdinThatIsNoStringIsAUsageError) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\xff\xfe", 2), "kelvanectl: The value on standard input is not valid UTF-8\n"},
      {std::string("a\0b", 3), "kelvanectl: The value on standard input contains a NUL byte\n"},
  };
  for (const auto &[input, message] : cases) {
    const ProcessResult result = run_kelvanectl({"set", "from.stdin", "-"}, input);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, message + kUsageHint);
  }
  EXPECT_EQ(run_kelvanectl({"get", "from.stdin"}).status, 3);
}

// Standard input is read up to the largest message the bus carries and no
// further, however much more there is.
TEST_F(KelvanectlTest, StdinLargerThanTheBusCarriesIsAUsageError) {
  const std::string message = "kelvanectl: Standard input holds more than " +
                              std::to_string(kMaxMessageSize) +
                              " bytes, more than a message on the bus can carry\n" + kUsageHint;
  const ProcessResult just_over = run_kelvanectl({"set", "big", "-"}, std::string(kMaxMessageSize + 1, 'a'));
  EXPECT_EQ(just_over.status, 2);
  EXPECT_EQ(just_over.err, message);

  const ProcessResult endless =
      run_process({"sh", "-c", "exec \"$0\" set big - </dev/zero", KELVANECTL_PATH}, {}, {});
  EXPECT_FALSE(endless.hung);
  EXPECT_EQ(endless.status, 2);
  EXPECT_EQ(endless.err, message);
  EXPECT_EQ(run_kelvanectl({"get", "big"}).status, 3);
}

// ---------------------------------------------------------------------------
// JSON output, read back with a JSON parser.

TEST_F(KelvanectlTest, JsonListHoldsEveryParameter) {
  const ProcessResult result = run_kelvanectl({"list", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::map<std::string, std::string> expected{
      {"alpha", "one"}, {"beta", "two words"}, {"gamma", "x\ny\\z\t"}};
  EXPECT_EQ(parse_json_object(result.out), expected);
}

TEST_F(KelvanectlTest, JsonGetHoldsTheNamesAsked) {
  const ProcessResult one = run_kelvanectl({"--json", "get", "gamma"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(parse_json_object(one.out), (std::map<std::string, std::string>{{"gamma", "x\ny\\z\t"}}));

  // A name asked twice is one member.
  const ProcessResult several = run_kelvanectl({"--json", "get", "beta", "alpha", "beta"});
  ASSERT_EQ(several.status, 0) << several.err;
  EXPECT_EQ(parse_json_object(several.out),
            (std::map<std::string, std::string>{{"alpha", "one"}, {"beta", "two words"}}));
}

TEST_F(KelvanectlTest, JsonGetOfAnUnknownNamePrintsNoObject) {
  const ProcessResult result = run_kelvanectl({"--json", "get", "alpha", "missing"});
  EXPECT_EQ(result.status, 3);
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_THAT(result.err, HasSubstr("missing"));
}

// ---------------------------------------------------------------------------
// Control characters in values: escaped in NAME=VALUE lines and in JSON, so
// that a value can neither forge a line nor reach the terminal; raw from
// "get NAME" alone.

struct ControlCase {
  gunichar character;
  std::string line_escape;  // how NAME=VALUE lines write it
};

void PrintTo(const ControlCase &c, std::ostream *os) { *os << "U+" << std::hex << c.character; }

std::string printf_string(const char *format, gunichar c) {
  GUniquePtr<char> text(g_strdup_printf(format, c));
  return text.get();
}

// Every C0 control but NUL (which no D-Bus string carries), DEL, every C1
// control and the Unicode line and paragraph separators.
std::vector<ControlCase> control_cases() {
  std::vector<ControlCase> cases;
  const std::map<gunichar, std::string> named{{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
  for (gunichar c = 0x01; c < 0x20; ++c)
    cases.push_back({c, named.count(c) != 0 ? named.at(c) : printf_string("\\x%02x", c)});
  cases.push_back({0x7f, "\\x7f"});
  for (gunichar c = 0x80; c < 0xa0; ++c) cases.push_back({c, printf_string("\\u%04x", c)});
  cases.push_back({0x2028, "\\u2028"});
  cases.push_back({0x2029, "\\u2029"});
  return cases;
}

std::string utf8(gunichar c) {
  char buffer[6];
  return std::string(buffer, static_cast<size_t>(g_unichar_to_utf8(c, buffer)));
}

std::string hex_bytes(const std::string &text) {
  std::string hex;
  for (const unsigned char byte : text) hex += printf_string("%02x", byte);
  return hex;
}

// Reads a JSON object with Python's strict parser, which refuses a raw C0
// control in a string; then refuses DEL, a C1 control or a line separator
// that JSON allows raw but a terminal or a line reader would act on. Prints
// "NAME HEX-OF-VALUE" per member, sorted.
constexpr const char *kStrictJsonReader = R"(
import json, sys
text = sys.stdin.buffer.read().decode('utf-8')
members = json.loads(text)
raw = ['U+%04X' % ord(c) for c in text if 0x7f <= ord(c) <= 0x9f or c in '\u2028\u2029']
if raw:
    sys.exit('unescaped: ' + ' '.join(raw))
for name in sorted(members):
    print(name, members[name].encode('utf-8').hex())
)";

std::string control_name(gunichar c) { return printf_string("c.%04x", c); }

// The character between text that would pass for a line of its own.
std::string control_value(gunichar c) { return "x" + utf8(c) + "admin=1"; }

// One service for the whole table, with a parameter for each character.
class ControlCharacters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = std::make_unique<ServiceProcess>(kDefaults);
    for (const ControlCase &c : control_cases()) {
      const ProcessResult set =
          run_kelvanectl({"set", control_name(c.character), control_value(c.character)});
      ASSERT_EQ(set.status, 0) << set.err;
    }
  }
  static void TearDownTestSuite() { service_.reset(); }

  static inline std::unique_ptr<ServiceProcess> service_;
};

class ControlCharacterTable : public ControlCharacters, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlCharacterTable, LinesEscapeIt) {
  const std::string name = control_name(GetParam().character);
  const ProcessResult lines = run_kelvanectl({"get", name, "alpha"});
  ASSERT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.out, name + "=x" + GetParam().line_escape + "admin=1\nalpha=one\n");

  const ProcessResult raw = run_kelvanectl({"get", name});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, control_value(GetParam().character) + "\n");
}

// Every character of the table in one object, read by one strict parser.
TEST_F(ControlCharacters, JsonEscapesEachOfThem) {
  std::vector<std::string> args{"--json", "get", "alpha"};
  std::string expected = "alpha " + hex_bytes("one") + "\n";
  for (const ControlCase &c : control_cases()) {
    args.push_back(control_name(c.character));
    expected += control_name(c.character) + " " + hex_bytes(control_value(c.character)) + "\n";
  }
  const ProcessResult json = run_kelvanectl(args);
  ASSERT_EQ(json.status, 0) << json.err;
  const ProcessResult parsed = run_process({"python3", "-c", kStrictJsonReader}, json.out);
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Characters, ControlCharacterTable, ::testing::ValuesIn(control_cases()),
                         [](const auto &info) { return printf_string("U%04X", info.param.character); });

// ---------------------------------------------------------------------------
// sync reaches the service: the store holds the value before the service stops.

TEST_F(KelvanectlTest, SyncWritesTheStore) {
  ASSERT_EQ(run_kelvanectl({"set", "persisted.value", "kept\nacross restarts"}).status, 0);
  EXPECT_FALSE(g_file_test(service_->store_path().c_str(), G_FILE_TEST_EXISTS));
  const ProcessResult sync = run_kelvanectl({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;

  GUniquePtr<GKeyFile> store(g_key_file_new());
  GUniqueOutPtr<GError> error;
  ASSERT_TRUE(
      g_key_file_load_from_file(store.get(), service_->store_path().c_str(), G_KEY_FILE_NONE, error.out()))
      << error_message(error);
  GUniquePtr<char> value(g_key_file_get_string(store.get(), "parameters", "persisted.value", error.out()));
  ASSERT_NE(value, nullptr) << error_message(error);
  EXPECT_STREQ(value.get(), "kept\nacross restarts");
}

// ---------------------------------------------------------------------------
// What a command sends: Hello, then its one call, addressed to the
// service's well-known name, so that the bus may still start the service.

struct SeenCall {
  std::string destination;
  std::string interface;
  std::string member;
  bool operator==(const SeenCall &other) const {
    return destination == other.destination && interface == other.interface && member == other.member;
  }
};

void PrintTo(const SeenCall &c, std::ostream *os) {
  *os << c.destination << " " << c.interface << "." << c.member;
}

// Every method call on the private bus, by sender, as a monitor sees it.
class CallMonitor {
 public:
  CallMonitor() {
    constexpr auto kFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GUniqueOutPtr<GError> error;
    monitor_ = adopt_ref(g_dbus_connection_new_for_address_sync(system_bus().address().c_str(), kFlags,
                                                                nullptr, nullptr, error.out()));
    if (!monitor_) throw std::runtime_error(error_message(error));
    g_dbus_connection_add_filter(monitor_.get(), on_message, this, nullptr);
    const gchar *rules[] = {"type='method_call'", nullptr};
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        monitor_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        error.out()));
    if (!reply) throw std::runtime_error(error_message(error));
  }
  ~CallMonitor() { g_dbus_connection_close_sync(monitor_.get(), nullptr, nullptr); }
  CallMonitor(const CallMonitor &) = delete;
  CallMonitor &operator=(const CallMonitor &) = delete;

  // The calls seen so far. A call made now from a connection of its own
  // marks the end: once the monitor has seen it, it has seen everything
  // sent before it.
  std::map<std::string, std::vector<SeenCall>> calls_until_now() {
    constexpr auto kFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GUniqueOutPtr<GError> error;
    auto marker = adopt_ref(g_dbus_connection_new_for_address_sync(system_bus().address().c_str(), kFlags,
                                                                   nullptr, nullptr, error.out()));
    if (!marker) throw std::runtime_error(error_message(error));
    const std::string marker_name = g_dbus_connection_get_unique_name(marker.get());
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        marker.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!reply) throw std::runtime_error(error_message(error));
    const gint64 bound = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
    g_mutex_lock(&mutex_);
    auto marked = [&] {
      auto it = calls_.find(marker_name);
      return it != calls_.end() && !it->second.empty() && it->second.back().member == "GetId";
    };
    while (!marked() && g_cond_wait_until(&changed_, &mutex_, bound)) {
    }
    if (!marked()) ADD_FAILURE() << "the monitor never saw the marking call";
    auto calls = calls_;
    g_mutex_unlock(&mutex_);
    calls.erase(marker_name);
    return calls;
  }

 private:
  // In GDBus's worker thread. A monitor may not answer what it sees: each
  // call is dropped here, before GDBus would reply to it.
  static GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer data) {
    auto *self = static_cast<CallMonitor *>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    if (g_dbus_message_get_sender(message) != nullptr) {
      auto text = [](const char *value) { return std::string(value != nullptr ? value : ""); };
      g_mutex_lock(&self->mutex_);
      self->calls_[g_dbus_message_get_sender(message)].push_back(
          {text(g_dbus_message_get_destination(message)), text(g_dbus_message_get_interface(message)),
           text(g_dbus_message_get_member(message))});
      g_cond_broadcast(&self->changed_);
      g_mutex_unlock(&self->mutex_);
    }
    g_object_unref(message);
    return nullptr;
  }

  GRef<GDBusConnection> monitor_;
  GMutex mutex_{};
  GCond changed_{};
  std::map<std::string, std::vector<SeenCall>> calls_;
};

struct OneCallCase {
  const char *label;
  std::vector<std::string> args;
  const char *interface;
  const char *member;
  // A refused call is made once too, and reported with its status.
  int status = 0;
  const char *err = "";
  bool as_nobody = false;
};

void PrintTo(const OneCallCase &c, std::ostream *os) { *os << c.label; }

class OneCallTable : public KelvanectlTest, public ::testing::WithParamInterface<OneCallCase> {};

TEST_P(OneCallTable, SendsHelloAndTheCallOnly) {
  const OneCallCase &c = GetParam();
  // The service's own calls to the bus (for the caller's credentials) are
  // not kelvanectl's.
  GUniqueOutPtr<GError> error;
  auto bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  ASSERT_TRUE(bus) << error_message(error);
  auto owner = adopt_ref(
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBusName),
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  ASSERT_TRUE(owner) << error_message(error);
  const gchar *service_name = nullptr;
  g_variant_get(owner.get(), "(&s)", &service_name);

  if (c.as_nobody && geteuid() != 0) GTEST_SKIP() << "running a child as another user needs root";
  CallMonitor monitor;
  const ProcessResult result =
      run_kelvanectl(c.args, {}, {}, c.as_nobody ? std::optional<uid_t>(65534) : std::nullopt);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.err, c.err);
  auto calls = monitor.calls_until_now();
  calls.erase(service_name);
  ASSERT_EQ(calls.size(), 1u) << "one connection besides the service's";
  EXPECT_THAT(calls.begin()->second,
              ::testing::ElementsAre(SeenCall{"org.freedesktop.DBus", "org.freedesktop.DBus", "Hello"},
                                     SeenCall{kBusName, c.interface, c.member}));
}

const OneCallCase kOneCallCases[] = {
    {"Get", {"get", "alpha"}, kInterfaceName, "GetParameter"},
    {"Set", {"set", "alpha", "2"}, kInterfaceName, "SetParameter"},
    {"Sync", {"sync"}, kInterfaceName, "SynchParameters"},
    {"List", {"list"}, kInterfaceName, "GetParameters"},
    {"Unset", {"unset", "alpha"}, kStoreInterfaceName, "Apply"},
    {"GetUnknown",
     {"get", "no.such"},
     kInterfaceName,
     "GetParameter",
     3,
     "kelvanectl: No parameter named “no.such”\n"},
    {"SetInvalidName",
     {"set", "bad name", "1"},
     kInterfaceName,
     "SetParameter",
     1,
     "kelvanectl: The parameter name “bad name” contains “ ”; only A-Z a-z 0-9 _ . - : / are allowed\n"},
    {"SetRefused",
     {"set", "alpha", "2"},
     kInterfaceName,
     "SetParameter",
     4,
     "kelvanectl: Only root and members of the group “root” may change parameters without polkit; "
     "authorization for changing “alpha” (action com.zolt.PolicyKitKelvane.set-parameter) could not be "
     "checked, so it is refused: The name org.freedesktop.PolicyKit1 was not provided by any .service "
     "files\n",
     true},
};

INSTANTIATE_TEST_SUITE_P(Commands, OneCallTable, ::testing::ValuesIn(kOneCallCases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The bus cannot deliver: every command exits 1 with the bus's reason.

class StoppedService : public KelvanectlTest,
                       public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(StoppedService, ExitsOneWithTheBusReason) {
  ASSERT_EQ(service_->stop(), 0);
  const ProcessResult result = run_kelvanectl(GetParam());
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, IsEmpty());
  EXPECT_EQ(result.err,
            "kelvanectl: The name com.zolt.PolicyKitKelvane was not provided by any .service files\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, StoppedService,
                         ::testing::Values(std::vector<std::string>{"get", "alpha"},
                                           std::vector<std::string>{"get", "alpha", "beta"},
                                           std::vector<std::string>{"list", "--json"},
                                           std::vector<std::string>{"set", "alpha", "1"},
                                           std::vector<std::string>{"sync"}));

// ---------------------------------------------------------------------------
// Choosing the bus.

TEST_F(KelvanectlTest, AddressReachesTheBusWithoutTheEnvironment) {
  const EnvChanges no_bus{{"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt},
                          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  const ProcessResult result =
      run_kelvanectl({"--address", system_bus().address(), "get", "alpha"}, {}, no_bus);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "one\n");
}

TEST_F(KelvanectlTest, UnreachableBusExitsOne) {
  const std::string nowhere = "unix:path=/nonexistent/kelvane-test-socket";
  const ProcessResult by_address = run_kelvanectl({"--address", nowhere, "list"});
  EXPECT_EQ(by_address.status, 1);
  EXPECT_THAT(by_address.err, StartsWith("kelvanectl: Cannot connect to the bus at " + nowhere + ": "));

  const ProcessResult system = run_kelvanectl({"list"}, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", nowhere}});
  EXPECT_EQ(system.status, 1);
  EXPECT_THAT(system.err, StartsWith("kelvanectl: Cannot connect to the system bus: "));
}

// An address, or a list of them, is taken as the bus library takes it:
// kelvanectl connects where sd-bus connects, and fails with sd-bus's reason
// where it does not.

// "A" in @pattern stands for the private bus's address.
struct AddressCase {
  const char *label;
  std::string pattern;
  std::optional<bool> connects;  // where known beforehand, whether sd-bus connects
};

void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.label; }

std::string fill_address(const std::string &pattern, const std::string &address) {
  std::string filled;
  for (const char c : pattern)
    if (c == 'A')
      filled += address;
    else
      filled += c;
  return filled;
}

// What sd-bus makes of @address as a bus client: 0 once it has connected
// and registered, or the negative errno it fails with.
int sd_bus_verdict(const std::string &address) {
  sd_bus *bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return r;
  r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  while (r >= 0) {
    r = sd_bus_is_ready(bus);
    if (r != 0) break;
    r = sd_bus_process(bus, nullptr);
    if (r == 0) r = sd_bus_wait(bus, 30 * 1000 * 1000);
  }
  sd_bus_flush_close_unref(bus);
  return r < 0 ? r : 0;
}

class AddressTable : public KelvanectlTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressTable, IsTakenAsSdBusTakesIt) {
  const AddressCase &c = GetParam();
  const std::string address = fill_address(c.pattern, system_bus().address());
  const int verdict = sd_bus_verdict(address);
  if (c.connects) {
    ASSERT_EQ(verdict == 0, *c.connects) << std::strerror(-verdict);
  }
  const ProcessResult result = run_kelvanectl({"--address", address, "get", "alpha"});
  if (verdict == 0) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "one\n");
  } else if (verdict == -EINVAL) {
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "kelvanectl: “" + address + "” is not a D-Bus address\n" + kUsageHint);
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, IsEmpty());
    EXPECT_EQ(result.err,
              "kelvanectl: Cannot connect to the bus at " + address + ": " + std::strerror(-verdict) + "\n");
  }
}

const AddressCase kAddressCases[] = {
    {"Plain", "A", true},
    {"TrailingSeparator", "A;", true},
    {"LeadingSeparator", ";A", true},
    {"GarbageAfter", "A;garbage", true},
    {"GarbageBefore", "garbage;A", std::nullopt},
    {"MissingSocketBefore", "unix:path=/nonexistent/kelvane-socket;A", true},
    {"MissingSocket", "unix:path=/nonexistent/kelvane-socket", false},
    {"NoTransport", "nonsense", false},
    {"UnknownKey", "unix:frob=1", false},
    {"UnknownTransport", "frob:path=/x", false},
    {"Empty", "", false},
};

INSTANTIATE_TEST_SUITE_P(Addresses, AddressTable, ::testing::ValuesIn(kAddressCases),
                         [](const auto &info) { return std::string(info.param.label); });

// A service that takes calls and never answers: --timeout bounds the wait.
TEST(KelvanectlTimeout, GivesUpAfterTheTimeout) {
  constexpr const char *kSilentName = "com.zolt.PolicyKitKelvane.Test.Silent";
  ServiceThread service;
  std::vector<GDBusMethodInvocation *> held;
  GRef<PolicyKitKelvane> skeleton;
  service.run([&] {
    skeleton = adopt_ref(policy_kit_kelvane_skeleton_new());
    g_signal_connect(skeleton.get(), "handle-get-parameter",
                     G_CALLBACK(+[](PolicyKitKelvane *, GDBusMethodInvocation *invocation, const gchar *,
                                    gpointer held) -> gboolean {
                       static_cast<std::vector<GDBusMethodInvocation *> *>(held)->push_back(invocation);
                       return TRUE;
                     }),
                     &held);
    GUniqueOutPtr<GError> error;
    ASSERT_TRUE(g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton.get()),
                                                 service.connection(), "/silent", error.out()))
        << error_message(error);
  });
  service.own_name(kSilentName);

  const ProcessResult result =
      run_kelvanectl({"--dest", kSilentName, "--object-path", "/silent", "--timeout", "0.2", "get", "x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "kelvanectl: Timeout was reached\n");

  service.run([&] {
    ASSERT_EQ(held.size(), 1u);
    for (GDBusMethodInvocation *invocation : held)
      g_dbus_method_invocation_return_dbus_error(invocation, "com.zolt.Test.Late", "too late");
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton.get()));
    skeleton.reset();
  });
}

// ---------------------------------------------------------------------------
// A bus that takes the connection and never answers: --timeout bounds the
// whole command, connecting and authenticating included.

enum class Silence {
  kStoppedDaemon,  // a message bus stopped with SIGSTOP
  kMuteSocket,     // a socket that takes connections and never says a word
};

struct HungBusCase {
  const char *label;
  Silence silence;
  bool by_address;  // --address, or the system bus from the environment
};

void PrintTo(const HungBusCase &c, std::ostream *os) { *os << c.label; }

class HungBus {
 public:
  explicit HungBus(Silence silence) {
    if (silence == Silence::kStoppedDaemon) {
      daemon_ = std::make_unique<PrivateBus>(KELVANE_TEST_BUS_CONFIG);
      kill(daemon_->pid(), SIGSTOP);
      address_ = daemon_->address();
      return;
    }
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> directory(g_dir_make_tmp("kelvanectl-mute-XXXXXX", error.out()));
    if (!directory) throw std::runtime_error(error_message(error));
    directory_ = directory.get();
    const std::string path = directory_ + "/socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 16) != 0)
      throw std::runtime_error("cannot listen on " + path);
    address_ = "unix:path=" + path;
  }
  ~HungBus() {
    if (daemon_) kill(daemon_->pid(), SIGCONT);
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }
  HungBus(const HungBus &) = delete;
  HungBus &operator=(const HungBus &) = delete;

  const std::string &address() const { return address_; }

  // Whether a client connected to the mute socket (always true for the
  // stopped daemon, whose connections wait in its backlog unseen).
  bool was_connected() const {
    if (!listener_) return true;
    UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return static_cast<bool>(connection);
  }

 private:
  std::unique_ptr<PrivateBus> daemon_;
  std::string directory_;
  UniqueFd listener_;
  std::string address_;
};

class HungBusTable : public ::testing::TestWithParam<HungBusCase> {};

// Far longer than the command may take: only catches a hang.
constexpr int kHangBoundMs = 30000;

TEST_P(HungBusTable, TimeoutEndsTheCommand) {
  const HungBusCase &c = GetParam();
  HungBus bus(c.silence);
  RunOptions options;
  options.hang_bound_ms = kHangBoundMs;
  std::vector<std::string> args{"--timeout", "1", "get", "alpha"};
  if (c.by_address)
    args.insert(args.begin(), {"--address", bus.address()});
  else
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  const ProcessResult result = run_kelvanectl(args, options);
  ASSERT_FALSE(result.hung);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, IsEmpty());
  const std::string bus_name = c.by_address ? "the bus at " + bus.address() : std::string("the system bus");
  EXPECT_EQ(result.err, "kelvanectl: Cannot connect to " + bus_name + ": Timeout was reached\n");
  EXPECT_TRUE(bus.was_connected());
}

const HungBusCase kHungBusCases[] = {
    {"StoppedDaemonByAddress", Silence::kStoppedDaemon, true},
    {"StoppedDaemonAsSystemBus", Silence::kStoppedDaemon, false},
    {"MuteSocketByAddress", Silence::kMuteSocket, true},
    {"MuteSocketAsSystemBus", Silence::kMuteSocket, false},
};

INSTANTIATE_TEST_SUITE_P(Buses, HungBusTable, ::testing::ValuesIn(kHungBusCases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// A reader that has gone (kelvanectl list | head -1) ends the command
// quietly and successfully.

class ReaderGoneTable : public KelvanectlTest,
                        public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ReaderGoneTable, EndsQuietly) {
  RunOptions options;
  options.stdout_reader_gone = true;
  const ProcessResult result = run_kelvanectl(GetParam(), options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Commands, ReaderGoneTable,
                         ::testing::Values(std::vector<std::string>{"list"},
                                           std::vector<std::string>{"list", "--json"},
                                           std::vector<std::string>{"get", "alpha"},
                                           std::vector<std::string>{"get", "alpha", "beta"},
                                           std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"--version"}));

// ---------------------------------------------------------------------------
// The bash completion, run in bash the way readline would call it.

struct CompletionCase {
  const char *label;
  std::vector<std::string> words;  // after the program's name; the last is being completed
  std::string expected;            // COMPREPLY joined by blanks
};

void PrintTo(const CompletionCase &c, std::ostream *os) { *os << c.label; }

class CompletionTable : public KelvanectlTest, public ::testing::WithParamInterface<CompletionCase> {};

// bash completing @words (after the program's name) and printing COMPREPLY.
std::vector<std::string> completion_argv(const std::vector<std::string> &words) {
  std::vector<std::string> argv{"bash",
                                "--norc",
                                "--noprofile",
                                "-c",
                                "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _kelvanectl; "
                                "echo \"${COMPREPLY[*]}\"",
                                KELVANE_COMPLETION_FILE,
                                KELVANECTL_PATH};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

TEST_P(CompletionTable, Offers) {
  const CompletionCase &c = GetParam();
  const ProcessResult result = run_process(completion_argv(c.words));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, c.expected + "\n");
}

const CompletionCase kCompletionCases[] = {
    {"Commands", {""}, "get list set unset sync dump load watch wait help"},
    {"CommandPrefix", {"s"}, "set sync"},
    {"NewCommandPrefix", {"w"}, "watch wait"},
    {"NamesToUnset", {"unset", "a"}, "alpha"},
    {"CommandsToHelpWith", {"help", "l"}, "list load"},
    {"CommandAfterOptions", {"--timeout", "3", "--json", "li"}, "list"},
    {"Options", {"--js"}, "--json"},
    {"OptionsAfterTheCommand", {"get", "--ti"}, "--timeout"},
    {"NoGuessForAnOptionValue", {"--dest", ""}, ""},
    {"NamesFromTheService", {"get", ""}, "alpha beta gamma"},
    {"NamePrefix", {"get", "alpha", "g"}, "gamma"},
    {"NameToSet", {"set", "b"}, "beta"},
    {"NoGuessForAValue", {"set", "alpha", ""}, ""},
    // list takes a prefix of names.
    {"NamesAfterList", {"list", "b"}, "beta"},
    {"NothingAfterListsPrefix", {"list", "b", ""}, ""},
};

INSTANTIATE_TEST_SUITE_P(Completion, CompletionTable, ::testing::ValuesIn(kCompletionCases),
                         [](const auto &info) { return std::string(info.param.label); });

// With the bash-completion package, as a login shell has it: readline splits
// "net:d" at the colon, and the completion must hand back what follows it.
TEST_F(KelvanectlTest, CompletesNamesWithColonsInRealBash) {
  constexpr const char *kBashCompletion = "/usr/share/bash-completion/bash_completion";
  if (!g_file_test(kBashCompletion, G_FILE_TEST_EXISTS)) GTEST_SKIP() << "bash-completion is not installed";
  ASSERT_EQ(run_kelvanectl({"set", "net:dns", "1"}).status, 0);
  ASSERT_EQ(run_kelvanectl({"set", "net:domain", "2"}).status, 0);
  const std::string script =
      std::string("source ") + kBashCompletion +
      "; source \"$0\"; COMP_LINE=\"$1 get net:d\"; COMP_POINT=${#COMP_LINE}; "
      "COMP_WORDS=(\"$1\" get net : d); COMP_CWORD=4; _kelvanectl; echo \"${COMPREPLY[*]}\"";
  const ProcessResult result =
      run_process({"bash", "--norc", "--noprofile", "-c", script, KELVANE_COMPLETION_FILE, KELVANECTL_PATH});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "dns domain\n");
}

// The listing behind a completion asks the bus not to start the service.
TEST_F(KelvanectlTest, CompletionNeverStartsTheService) {
  GUniquePtr<char> dir(g_dir_make_tmp("kelvanectl-completion-XXXXXX", nullptr));
  ASSERT_TRUE(dir);
  const std::string fake = std::string(dir.get()) + "/kelvanectl";
  const std::string record = std::string(dir.get()) + "/arguments";
  const std::string program = "#!/bin/sh\necho \"$@\" >" + record + "\n";
  ASSERT_TRUE(g_file_set_contents(fake.c_str(), program.c_str(), -1, nullptr));
  ASSERT_EQ(g_chmod(fake.c_str(), 0755), 0);
  std::vector<std::string> argv = completion_argv({"get", ""});
  argv[6] = fake;
  ASSERT_EQ(run_process(argv).status, 0);
  GUniquePtr<char> arguments;
  char *text = nullptr;
  ASSERT_TRUE(g_file_get_contents(record.c_str(), &text, nullptr, nullptr));
  arguments.reset(text);
  EXPECT_THAT(arguments.get(), HasSubstr("--no-auto-start --timeout 1 list"));
  std::filesystem::remove_all(dir.get());
}

// A bus of its own whose service directory makes the service's name
// activatable; starting it only leaves a marker file behind, so that the
// marker tells whether the bus was asked to start anything. The start
// fails at once (exit 1), so that the bus answers the call without
// waiting for a name that never comes.
class ActivatableBus {
 public:
  ActivatableBus() {
    GUniqueOutPtr<GError> error;
    GUniquePtr<char> directory(g_dir_make_tmp("kelvanectl-activation-XXXXXX", error.out()));
    if (!directory) throw std::runtime_error(error_message(error));
    directory_ = directory.get();
    marker_ = directory_ + "/started";
    const std::string services = directory_ + "/services";
    std::filesystem::create_directory(services);
    const std::string service = std::string("[D-BUS Service]\nName=") + kBusName +
                                "\nExec=/bin/sh -c 'touch " + marker_ + "; exit 1'\n";
    write(services + "/" + kBusName + ".service", service);
    const std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<servicedir>" +
        services +
        "</servicedir>"
        "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
        "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    write(directory_ + "/bus.conf", config);
    bus_ = std::make_unique<PrivateBus>(directory_ + "/bus.conf");
  }
  ~ActivatableBus() {
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ActivatableBus(const ActivatableBus &) = delete;
  ActivatableBus &operator=(const ActivatableBus &) = delete;

  const std::string &address() const { return bus_->address(); }
  bool started() const { return g_file_test(marker_.c_str(), G_FILE_TEST_EXISTS); }

 private:
  static void write(const std::string &path, const std::string &text) {
    GUniqueOutPtr<GError> error;
    if (!g_file_set_contents(path.c_str(), text.c_str(), -1, error.out()))
      throw std::runtime_error(error_message(error));
  }

  std::string directory_;
  std::string marker_;
  std::unique_ptr<PrivateBus> bus_;
};

class NoAutoStartTable : public ::testing::TestWithParam<std::vector<std::string>> {};

// A start that the bus was asked for ends before the call's reply does:
// the marker exists by the time kelvanectl has exited, or never will.
TEST_P(NoAutoStartTable, TheBusStartsNothing) {
  ActivatableBus bus;
  std::vector<std::string> args{"--address", bus.address(), "--no-auto-start", "--timeout", "20"};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  const ProcessResult refused = run_kelvanectl(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, IsEmpty());
  EXPECT_THAT(refused.err, HasSubstr(kBusName));
  EXPECT_FALSE(bus.started());

  // The same command without the option has the bus start the service.
  args.erase(args.begin() + 2);
  const ProcessResult started = run_kelvanectl(args);
  EXPECT_EQ(started.status, 1);
  EXPECT_TRUE(bus.started());
  // The bus's reason, then where the service's own is.
  EXPECT_THAT(started.err,
              StartsWith("kelvanectl: Process com.zolt.PolicyKitKelvane exited with status 1\n"));
  EXPECT_THAT(started.err, EndsWith("\nkelvanectl: The service did not start; see the journal "
                                    "(journalctl -u kelvaned) or " KELVANED_LOG_FILE "\n"));
}

INSTANTIATE_TEST_SUITE_P(Commands, NoAutoStartTable,
                         ::testing::Values(std::vector<std::string>{"get", "x"},
                                           std::vector<std::string>{"get", "x", "y"},
                                           std::vector<std::string>{"list"},
                                           std::vector<std::string>{"set", "x", "1"},
                                           std::vector<std::string>{"unset", "x"}),
                         [](const auto &info) {
                           std::string label;
                           for (const std::string &arg : info.param)
                             if (g_ascii_isalpha(arg[0])) label += arg;
                           return label;
                         });

// Completing a name on a bus that never answers offers nothing and gives
// the shell back.
class HungBusCompletion : public ::testing::TestWithParam<Silence> {};

TEST_P(HungBusCompletion, OffersNothing) {
  HungBus bus(GetParam());
  RunOptions options;
  options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  options.hang_bound_ms = kHangBoundMs;
  const ProcessResult result = run_child(completion_argv({"get", ""}), options);
  ASSERT_FALSE(result.hung);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "\n");
  EXPECT_TRUE(bus.was_connected());
}

INSTANTIATE_TEST_SUITE_P(Buses, HungBusCompletion,
                         ::testing::Values(Silence::kStoppedDaemon, Silence::kMuteSocket),
                         [](const auto &info) {
                           return std::string(info.param == Silence::kStoppedDaemon ? "StoppedDaemon"
                                                                                    : "MuteSocket");
                         });

}  // namespace
}  // namespace kelvane::test
