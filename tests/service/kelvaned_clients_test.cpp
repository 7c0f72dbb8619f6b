// kelvaned as a child process, called by clients that no one here wrote:
// gdbus, busctl, dbus-send and Python's dbus module, and seen by gdbus
// introspect. What a client writes is read back through the library's
// typed proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <policykit_kelvane_generated_dbus.h>

#include <memory>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"

#ifndef PYTHON3
#error "PYTHON3 must name a Python with the dbus module"
#endif
#ifndef PYTHON_CLIENT
#error "PYTHON_CLIENT must name python_client.py"
#endif

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;

// gtest runs the static set-up once for each suite, so the parameterised Clients suite and the
// plain ServiceProcess suite each start a service of their own, and the two static pointers are
// filled anew for the second. Within a suite the cases share one running service, so what one case
// writes is still there for the next; the writing cases therefore use names that no other case
// reads.
class ServiceProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    // The file must exist before the service starts, because its path is passed on the command
    // line. Reading cases depend on these two values; the blank in "x y" shows how each client
    // quotes or prints a value with a space.
    write_file(dir->file("defaults"), "[parameters]\ngreeting=hello\nother=x y\n");
    service = new Kelvaned({"--store", dir->file("parameters"), "--defaults", dir->file("defaults")});
  }
  static void TearDownTestSuite() {
    // The service goes first because its store and its defaults lie in the directory that is
    // deleted after it.
    delete service;
    delete dir;
  }
  // Readiness is checked before each case, not in the static set-up, so a service that failed to
  // start fails every case with its own standard error as the explanation.
  void SetUp() override { ASSERT_TRUE(service->ready()) << service->err(); }

  // Reads one parameter over a fresh connection and the generated proxy, so the check doesn't
  // depend on the client that did the writing. A failure comes back as text in parentheses instead
  // of stopping the test, and the comparison in the caller then shows the reason.
  static std::string read_back(const std::string &name) {
    GUniqueOutPtr<GError> error;
    auto connection = adopt_ref(connect_to_bus());
    auto proxy = adopt_ref(policy_kit_kelvane_proxy_new_sync(connection.get(), G_DBUS_PROXY_FLAGS_NONE,
                                                             kBusName, kObjectPath, nullptr, error.out()));
    GUniqueOutPtr<char> value;
    // The short circuit matters: without a proxy the call is not made, so the error still holds
    // the reason the proxy could not be created.
    if (!proxy || !policy_kit_kelvane_call_get_parameter_sync(proxy.get(), name.c_str(), value.out(), nullptr,
                                                              error.out()))
      return std::string("(error: ") + error_message(error) + ")";
    return value.get();
  }

  static TempDir *dir;
  static Kelvaned *service;
};

TempDir *ServiceProcess::dir = nullptr;
Kelvaned *ServiceProcess::service = nullptr;

enum class Tool { Gdbus, Busctl, DbusSend, Python };

struct ClientCase {
  // The label becomes the gtest name of the case, so it may hold only letters, digits and
  // underscores and must be unique in the table.
  const char *label;
  Tool tool;
  // The first element is the method's bare name, and command_for takes it with front(), so the
  // list must not be empty. What follows is in the tool's own notation: busctl wants a signature
  // such as "ss" before the values, dbus-send a type before each one, as in "string:greeting".
  std::vector<std::string> args;  // after the tool's own address and target arguments
  int status;
  std::string out;
  std::string err;  // a substring of standard error
  // A parameter the call wrote, read back through the typed proxy.
  std::string written_name = {};
  // An empty value is a real expectation. Whether to read back is decided by written_name alone,
  // so dbus_send_set, which stores an empty string, is still checked.
  std::string written_value = {};
};

void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.label; }

// Builds the argument vector without a shell, so blanks, newlines and brackets in a value reach
// the tool untouched. Two tools want interface and method joined and return early; the other two
// take the method as a word of its own and share the append at the end.
std::vector<std::string> command_for(const ClientCase &c) {
  const std::string address = system_bus().address();
  std::vector<std::string> argv;
  switch (c.tool) {
    case Tool::Gdbus:
      argv = {"gdbus",  "call",          "--address", address,   "--dest",
              kBusName, "--object-path", kObjectPath, "--method"};
      // gdbus takes the method as one word, INTERFACE.METHOD, so the first argument is joined here
      // and only the rest is appended: {"GetParameter", "greeting"} ends as "--method", the joined
      // name, "greeting".
      argv.push_back(std::string(kInterfaceName) + "." + c.args.front());
      argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
      return argv;
    case Tool::Busctl:
      // busctl takes interface and method as separate words, so the arguments can follow
      // unchanged, the method first.
      argv = {"busctl", "--address=" + address, "call", kBusName, kObjectPath, kInterfaceName};
      break;
    case Tool::DbusSend:
      // With the literal form dbus-send prints the reply's body without the header line, whose
      // sender and serial would differ from run to run and could not be compared.
      argv = {"dbus-send", "--bus=" + address, "--print-reply=literal", std::string("--dest=") + kBusName,
              kObjectPath};
      argv.push_back(std::string(kInterfaceName) + "." + c.args.front());
      argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
      return argv;
    case Tool::Python:
      argv = {PYTHON3, PYTHON_CLIENT, address};
      break;
  }
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  return argv;
}

class Clients : public ServiceProcess, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(Clients, GetTheServicesAnswers) {
  const auto &c = GetParam();
  auto result = run_command(command_for(c));
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.out, c.out);
  // An empty expectation matches anything, so for the successful cases standard error is not
  // checked; it is shown only if the status differs.
  EXPECT_THAT(result.err, HasSubstr(c.err));
  if (!c.written_name.empty()) {
    EXPECT_EQ(read_back(c.written_name), c.written_value);
  }
}

const std::string kUnknown = "No parameter named “missing”";

// Some rows carry a rule of the service beside the client's format. busctl_get_several asks for
// other, missing and greeting and gets two entries sorted by name, the unknown one left out.
// python_set_too_large sends 65537 bytes, one more than the limit of 65536.
INSTANTIATE_TEST_SUITE_P(
    Table, Clients,
    ::testing::Values(
        ClientCase{"gdbus_get", Tool::Gdbus, {"GetParameter", "greeting"}, 0, "('hello',)\n", ""},
        ClientCase{"gdbus_get_unknown",
                   Tool::Gdbus,
                   {"GetParameter", "missing"},
                   1,
                   "",
                   "GDBus.Error:com.zolt.PolicyKitKelvane.Error.UnknownParameter: " + kUnknown},
        ClientCase{"gdbus_get_several",
                   Tool::Gdbus,
                   {"GetParameters", "['greeting', 'missing']"},
                   0,
                   "({'greeting': 'hello'},)\n",
                   ""},
        ClientCase{"gdbus_set",
                   Tool::Gdbus,
                   {"SetParameter", "gdbus.value", "two\nlines"},
                   0,
                   "(1,)\n",
                   "",
                   "gdbus.value",
                   "two\nlines"},
        ClientCase{"gdbus_sync", Tool::Gdbus, {"SynchParameters"}, 0, "(1,)\n", ""},
        ClientCase{"busctl_get", Tool::Busctl, {"GetParameter", "s", "greeting"}, 0, "s \"hello\"\n", ""},
        ClientCase{"busctl_get_several",
                   Tool::Busctl,
                   {"GetParameters", "as", "3", "other", "missing", "greeting"},
                   0,
                   "a{ss} 2 \"greeting\" \"hello\" \"other\" \"x y\"\n",
                   ""},
        ClientCase{"busctl_set_invalid",
                   Tool::Busctl,
                   {"SetParameter", "ss", "bad name", "v"},
                   1,
                   "",
                   "The parameter name “bad name” contains “ ”; only A-Z a-z 0-9 _ . - : / are allowed"},
        ClientCase{"busctl_set",
                   Tool::Busctl,
                   {"SetParameter", "ss", "busctl/value", " =[x]"},
                   0,
                   "i 1\n",
                   "",
                   "busctl/value",
                   " =[x]"},
        ClientCase{"dbus_send_get", Tool::DbusSend, {"GetParameter", "string:greeting"}, 0, "   hello", ""},
        ClientCase{"dbus_send_get_unknown",
                   Tool::DbusSend,
                   {"GetParameter", "string:missing"},
                   1,
                   "",
                   "Error com.zolt.PolicyKitKelvane.Error.UnknownParameter: " + kUnknown},
        ClientCase{"dbus_send_set",
                   Tool::DbusSend,
                   {"SetParameter", "string:dbus-send:value", "string:"},
                   0,
                   "   int32 1\n",
                   "",
                   "dbus-send:value",
                   ""},
        ClientCase{"dbus_send_sync", Tool::DbusSend, {"SynchParameters"}, 0, "   int32 1\n", ""},
        ClientCase{"python_get", Tool::Python, {"GetParameter", "other"}, 0, "x y\n", ""},
        ClientCase{"python_get_unknown",
                   Tool::Python,
                   {"GetParameter", "missing"},
                   1,
                   "",
                   "com.zolt.PolicyKitKelvane.Error.UnknownParameter: " + kUnknown},
        ClientCase{"python_get_several",
                   Tool::Python,
                   {"GetParameters", "other", "greeting", "missing"},
                   0,
                   "greeting=hello\nother=x y\n",
                   ""},
        ClientCase{"python_set_too_large",
                   Tool::Python,
                   {"SetParameter", "big", std::string(65537, 'b')},
                   1,
                   "",
                   "org.freedesktop.DBus.Error.InvalidArgs: The value for “big” is 65537 bytes long; at most "
                   "65536 bytes are allowed"},
        ClientCase{"python_set",
                   Tool::Python,
                   {"SetParameter", "python_value", "\ttab, grüße ✓\\"},
                   0,
                   "1\n",
                   "",
                   "python_value",
                   "\ttab, grüße ✓\\"},
        ClientCase{"python_sync", Tool::Python, {"SynchParameters"}, 0, "1\n", ""}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ServiceProcess, IntrospectionShowsTheInterfaceAndTheObjectManager) {
  auto object = run_command({"gdbus", "introspect", "--address", system_bus().address(), "--dest", kBusName,
                             "--object-path", kObjectPath});
  ASSERT_EQ(object.status, 0) << object.err;
  // The strings include gdbus's line breaks and alignment, so they pin the direction, type and
  // name of every argument of the four methods, not merely that the methods exist.
  for (const char *expected :
       {"  interface com.zolt.PolicyKitKelvane {\n",
        "      GetParameter(in  s name,\n                   out s value);\n",
        "      GetParameters(in  as parameters,\n                    out a{ss} values);\n",
        "      SetParameter(in  s name,\n                   in  s value,\n                   out i value);\n",
        "      SynchParameters(out i value);\n", "  interface org.freedesktop.DBus.Peer {\n"})
    EXPECT_THAT(object.out, HasSubstr(expected));

  auto manager = run_command({"gdbus", "introspect", "--address", system_bus().address(), "--dest", kBusName,
                              "--object-path", kManagerPath});
  ASSERT_EQ(manager.status, 0) << manager.err;
  EXPECT_THAT(manager.out, HasSubstr("  interface org.freedesktop.DBus.ObjectManager {\n"));
  EXPECT_THAT(manager.out, HasSubstr("  node PolicyKitKelvane {\n"));

  auto objects =
      run_command({"gdbus", "call", "--address", system_bus().address(), "--dest", kBusName, "--object-path",
                   kManagerPath, "--method", "org.freedesktop.DBus.ObjectManager.GetManagedObjects"});
  // The whole reply is compared, so an additional object or interface would fail here. Both
  // interfaces have empty property dictionaries; the printer annotates only the first with its
  // type, as the second must have the same one.
  EXPECT_EQ(objects.out,
            "({objectpath '/com/zolt/PolicyKitKelvane': {'com.zolt.PolicyKitKelvane.Store1': @a{sv} {}, "
            "'com.zolt.PolicyKitKelvane': {}}},)\n");
}

TEST_F(ServiceProcess, ASecondInstanceCannotOwnTheNameAndSaysWhy) {
  // The second instance gets a store in a directory of its own. Sharing the first one's directory
  // would bring the directory lock into play, and the exit would no longer prove anything about
  // the name.
  TempDir other;
  Kelvaned second({"--store", other.file("parameters")});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.err(),
              HasSubstr("kelvaned: could not own the name com.zolt.PolicyKitKelvane: another "
                        "instance is running, or the bus policy does not allow this user to own "
                        "the name\n"));
  // Losing the name must leave nothing on disk and must not disturb the instance that owns it,
  // which the next check confirms.
  EXPECT_FALSE(g_file_test(other.file("parameters").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(service->ready());
}

}  // namespace
}  // namespace kelvane::test
