// The example programs, built with the project, run against kelvaned on the
// test program's bus: the asynchronous typed-proxy client, the C++ client
// with RAII owners, the Python client through the typelib, and the service
// exported through an object manager server, reached with gdbus call and
// with an ObjectManagerClient.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "policykit_kelvane_generated_dbus.h"
#include "service_support.h"

#ifndef ASYNC_CLIENT
#error "the build must name the example programs"
#endif

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;

// One run of an example client and what it must leave behind. The status and the standard output
// have to match exactly, while standard error only has to contain err_part.
struct ClientCase {
  const char *label;
  std::vector<std::string> argv;
  int status;
  const char *out;
  // An empty string is found in any text, so the rows that leave this empty accept whatever the
  // client writes to standard error.
  const char *err_part;
};

// Each row runs against its own kelvaned with a new store, so no row may count on a parameter that
// another one set.
std::vector<ClientCase> client_cases() {
  std::vector<ClientCase> cases = {
      {"AsyncClientSetsAndReads",
       {ASYNC_CLIENT, "example.async", "from C"},
       0,
       "SetParameter (\"example.async\", \"from C\") = 1\nGetParameter (\"example.async\") = \"from C\"\n",
       ""},
      {"AsyncClientReportsTheServicesError",
       {ASYNC_CLIENT, "example.no_such_parameter"},
       1,
       "",
       "GetParameter: GDBus.Error:com.zolt.PolicyKitKelvane.Error.UnknownParameter"},
      {"RaiiClientSetsAndReads",
       {RAII_CLIENT, "example.raii", "from C++"},
       0,
       "SetParameter = 1\nGetParameter = from C++\npolicykit_kelvane_get_param = from C++\n",
       ""},
  };
  // The comparison goes through std::string because != on two literals would compare addresses,
  // not text. Without an interpreter the Python row does not exist at all, so it is not reported
  // as skipped.
  if (std::string(PYTHON_GI) != "")
    cases.push_back({"PythonClientSetsAndReads",
                     {PYTHON_GI, PYTHON_CLIENT, "example.python", "from Python"},
                     0,
                     "SetParameter = 1\nGetParameter = from Python\nget_param = from Python\n",
                     ""});
  return cases;
}

// Adds nothing to the gtest base; it only ties the row type to a suite name.
class ExampleClient : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ExampleClient, RunsAgainstKelvaned) {
  // Declared before the service so that it is destroyed after it: kelvaned's store stays in place
  // for as long as the service object lives.
  TempDir state;
  Kelvaned service({"--store", state.file("parameters")});
  ASSERT_TRUE(service.ready()) << service.err();
  const ClientCase &example = GetParam();
  // The directory macros must be string literals, since they are joined to the variable names at
  // compile time. The variables let the Python client find the typelib and the library behind it.
  auto ran = run_command(example.argv, {}, {"GI_TYPELIB_PATH=" TYPELIB_DIR, "LD_LIBRARY_PATH=" LIBRARY_DIR});
  EXPECT_EQ(ran.status, example.status) << ran.err;
  EXPECT_EQ(ran.out, example.out);
  EXPECT_THAT(ran.err, HasSubstr(example.err_part));
}

// The label becomes the end of the test's name, so labels must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleClient, ::testing::ValuesIn(client_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

// Follows one service process through its life: start, ready line, a call from the command line,
// calls through a typed proxy, then SIGTERM and a successful exit.
TEST(ObjectManagerService, AnswersGdbusCallAndAnObjectManagerClient) {
  constexpr char kName[] = "com.zolt.PolicyKitKelvane.Example";
  GUniqueOutPtr<GError> error;
  GRef<GSubprocess> service = adopt_ref(
      g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, error.out(), OBJECT_MANAGER_SERVICE, kName, nullptr));
  ASSERT_TRUE(service) << error_message(error);
  // It prints its line once it owns the name.
  GRef<GDataInputStream> lines =
      adopt_ref(g_data_input_stream_new(g_subprocess_get_stdout_pipe(service.get())));
  // Blocks until the service prints a line, as a call sent earlier could find the name without an
  // owner. If the output ends first, the result is null and the test stops here.
  GUniquePtr<char> ready(g_data_input_stream_read_line_utf8(lines.get(), nullptr, nullptr, error.out()));
  ASSERT_TRUE(ready) << error_message(error);
  EXPECT_EQ(std::string(ready.get()), std::string("ready ") + kName);

  auto called = run_command({"gdbus", "call", "--system", "--dest", kName, "--object-path", kObjectPath,
                             "--method", "com.zolt.PolicyKitKelvane.GetParameter", "example.colour"});
  EXPECT_EQ(called.status, 0) << called.err;
  // gdbus prints the reply as a tuple in GVariant text form, where a tuple of one element keeps a
  // trailing comma.
  EXPECT_EQ(called.out, "('teal',)\n");

  // The generated constructor, unlike GIO's plain one, creates the generated object and proxy
  // types that the OBJECT cast and the proxy check below depend on.
  GRef<GDBusObjectManager> manager = adopt_ref(object_manager_client_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, kName, "/com/zolt", nullptr, error.out()));
  ASSERT_TRUE(manager) << error_message(error);
  // The caller owns both the list and a reference to each object in it. The length check also
  // guards the use of the first element.
  GList *objects = g_dbus_object_manager_get_objects(manager.get());
  ASSERT_EQ(g_list_length(objects), 1u);
  // The getter returns a reference of its own, so the proxy outlives the list freed on the next
  // line.
  GRef<PolicyKitKelvane> proxy = adopt_ref(object_get_policy_kit_kelvane(OBJECT(objects->data)));
  g_list_free_full(objects, g_object_unref);
  ASSERT_TRUE(IS_POLICY_KIT_KELVANE_PROXY(proxy.get()));
  // Asks for one known and one unknown name: the unknown one must be missing from the reply
  // without making the call fail.
  const gchar *names[] = {"example.size", "example.missing", nullptr};
  GVariant *values = nullptr;
  ASSERT_TRUE(policy_kit_kelvane_call_get_parameters_sync(proxy.get(), names, &values, nullptr, error.out()))
      << error_message(error);
  GRef<GVariant> owned = adopt_ref(values);
  // FALSE leaves out type annotations, which keeps the expected text plain.
  GUniquePtr<char> printed(g_variant_print(values, FALSE));
  EXPECT_STREQ(printed.get(), "{'example.size': '42'}");
  // Left to the skeleton: no handler, so UnknownMethod.
  gint result = 0;
  // GLib wants an unset error here, and it is one: each earlier call that could have set it was
  // asserted to succeed.
  EXPECT_FALSE(policy_kit_kelvane_call_synch_parameters_sync(proxy.get(), &result, nullptr, error.out()));
  GUniquePtr<char> remote(g_dbus_error_get_remote_error(error.get()));
  EXPECT_STREQ(remote.get(), "org.freedesktop.DBus.Error.UnknownMethod");

  g_subprocess_send_signal(service.get(), SIGTERM);
  // A second holder, because the first still carries the UnknownMethod error. The wait fails on
  // death by signal as well as on a non-zero status, so the service has to handle SIGTERM and exit
  // with 0.
  GUniqueOutPtr<GError> wait_error;
  EXPECT_TRUE(g_subprocess_wait_check(service.get(), nullptr, wait_error.out())) << error_message(wait_error);
}

// The store examples, in C and in Python through the typelib, against a
// kelvaned that publishes its snapshot where they look for it.
struct StoreExample {
  const char *label;
  std::vector<std::string> argv;
  // Compared as a whole. Every row must also exit with 0 and print no errors, so those need no
  // fields.
  const char *out;
};

std::vector<StoreExample> store_examples() {
  // The count in the C row is the length of the value passed in: "from C" is 6 bytes.
  std::vector<StoreExample> examples = {
      {"C",
       {STORE_CLIENT, "example", "from C"},
       "changed: example.first\nchanged: example.second\nexample.first = from C (6 bytes)\n"
       "list: example.first = from C\nlist: example.second = from C\n"},
  };
  if (std::string(PYTHON_GI) != "")
    examples.push_back({"Python",
                        {PYTHON_GI, STORE_PYTHON_CLIENT, "example", "from Python"},
                        "changed: example.python\nwait: from Python\nget: from Python\n"
                        "missing: unknown parameter\nlist: example.python = from Python\n"});
  return examples;
}

class StoreExampleClient : public ::testing::TestWithParam<StoreExample> {};

TEST_P(StoreExampleClient, RunsAgainstKelvanedWithItsSnapshot) {
  TempDir state;
  // Both sides must name the same file: kelvaned gets it as an option, the client through
  // KELVANE_SNAPSHOT.
  const std::string snapshot = state.file("public.snapshot");
  Kelvaned service({"--store", state.file("parameters"), "--write-delay", "0", "--snapshot", snapshot});
  ASSERT_TRUE(service.ready()) << service.err();
  const StoreExample &example = GetParam();
  auto ran = run_command(example.argv, {},
                         {"GI_TYPELIB_PATH=" STORE_TYPELIB_DIR, "LD_LIBRARY_PATH=" STORE_LIBRARY_DIR,
                          "KELVANE_SNAPSHOT=" + snapshot});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, example.out);
  // Stricter than the ExampleClient check: any output on standard error fails the test.
  EXPECT_EQ(ran.err, "");
}

INSTANTIATE_TEST_SUITE_P(Examples, StoreExampleClient, ::testing::ValuesIn(store_examples()),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kelvane::test
