// The shipped bus policy, on a bus that denies by default as the system bus
// does, with callers that drop to nobody (65534) before they connect: only
// root owns the name, anyone reads, and kelvaned itself refuses writes
// from everyone but root and its writer group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;

const std::string kServiceRefusal =
    "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Only root and members of the group “users” may "
    "change "
    "parameters";
const std::string kIface = std::string(kInterfaceName) + ".";
const std::string kBusRefusal = "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Rejected send message";

// A gdbus call on the test program's bus. The address is looked up when
// the command is run, since the tables below are built before the bus.
std::vector<std::string> gdbus_call(const std::string &dest, const std::string &path,
                                    const std::string &method, const std::vector<std::string> &args = {}) {
  std::vector<std::string> argv = {"gdbus",         "call", "--dest",   dest,
                                   "--object-path", path,   "--method", method};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> prefixed(std::vector<std::string> prefix, const std::vector<std::string> &call) {
  prefix.insert(prefix.end(), call.begin(), call.begin() + 2);
  prefix.insert(prefix.end(), {"--address", system_bus().address()});
  prefix.insert(prefix.end(), call.begin() + 2, call.end());
  return prefix;
}

TEST(OwningTheName, IsRefusedToNobody) {
  TempDir dir;
  // A store nobody can write, so that only the name stands in the way.
  const std::string home = dir.file("home");
  ASSERT_EQ(g_mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  Kelvaned service({"--store", home + "/parameters"}, as_nobody());
  EXPECT_EQ(service.wait(), 1);
  EXPECT_THAT(service.err(),
              HasSubstr("kelvaned: could not own the name com.zolt.PolicyKitKelvane: another "
                        "instance is running, or the bus policy does not allow this user to own "
                        "the name\n"));
}

class CallsToTheService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    write_file(dir->file("parameters"), "[parameters]\ngreeting=hello\n");
    service = new Kelvaned({"--store", dir->file("parameters"), "--writer-group", kWriterGroup});
  }
  static void TearDownTestSuite() {
    delete service;
    delete dir;
  }
  void SetUp() override { ASSERT_TRUE(service->ready()) << service->err(); }

  static TempDir *dir;
  static Kelvaned *service;
};

TempDir *CallsToTheService::dir = nullptr;
Kelvaned *CallsToTheService::service = nullptr;

struct CallCase {
  const char *label;
  std::vector<std::string> prefix;  // run_as, or nothing for root
  std::vector<std::string> call;
  int status;
  std::string out;
  std::string err;  // a substring of standard error
  // What root then reads of the parameter the call wrote.
  std::string written_name = {};
  std::string written_out = {};
};

void PrintTo(const CallCase &c, std::ostream *os) { *os << c.label; }

class Calls : public CallsToTheService, public ::testing::WithParamInterface<CallCase> {};

TEST_P(Calls, AreAllowedOrRefusedByTheRightParty) {
  auto result = run_command(prefixed(GetParam().prefix, GetParam().call));
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_THAT(result.err, HasSubstr(GetParam().err));
  if (!GetParam().written_name.empty()) {
    auto read = run_command(
        prefixed({}, gdbus_call(kBusName, kObjectPath, kIface + "GetParameter", {GetParam().written_name})));
    EXPECT_EQ(read.out, GetParam().written_out) << read.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Calls,
    ::testing::Values(
        CallCase{"nobody_reads", as_nobody(),
                 gdbus_call(kBusName, kObjectPath, kIface + "GetParameter", {"greeting"}), 0, "('hello',)\n",
                 ""},
        CallCase{"nobody_reads_several", as_nobody(),
                 gdbus_call(kBusName, kObjectPath, kIface + "GetParameters", {"['greeting']"}), 0,
                 "({'greeting': 'hello'},)\n", ""},
        CallCase{"nobody_pings", as_nobody(),
                 gdbus_call(kBusName, kObjectPath, "org.freedesktop.DBus.Peer.Ping"), 0, "()\n", ""},
        CallCase{
            "nobody_gets_properties", as_nobody(),
            gdbus_call(kBusName, kObjectPath, "org.freedesktop.DBus.Properties.GetAll", {kInterfaceName}), 0,
            "(@a{sv} {},)\n", ""},
        CallCase{"nobody_lists_objects", as_nobody(),
                 gdbus_call(kBusName, kManagerPath, "org.freedesktop.DBus.ObjectManager.GetManagedObjects"),
                 0,
                 "({objectpath '/com/zolt/PolicyKitKelvane': {'com.zolt.PolicyKitKelvane.Store1': @a{sv} {}, "
                 "'com.zolt.PolicyKitKelvane': {}}},)\n",
                 ""},
        CallCase{"nobody_writes", as_nobody(),
                 gdbus_call(kBusName, kObjectPath, kIface + "SetParameter", {"greeting", "nobody"}), 1, "",
                 kServiceRefusal, "greeting", "('hello',)\n"},
        CallCase{"nobody_syncs", as_nobody(), gdbus_call(kBusName, kObjectPath, kIface + "SynchParameters"),
                 1, "", kServiceRefusal},
        CallCase{"writer_group_writes", as_nobody({kWriterGid}),
                 gdbus_call(kBusName, kObjectPath, kIface + "SetParameter", {"writer", "yes"}), 0, "(1,)\n",
                 "", "writer", "('yes',)\n"},
        CallCase{"writer_group_syncs", as_nobody({"5", kWriterGid}),
                 gdbus_call(kBusName, kObjectPath, kIface + "SynchParameters"), 0, "(1,)\n", ""},
        CallCase{"root_writes",
                 {},
                 gdbus_call(kBusName, kObjectPath, kIface + "SetParameter", {"root", "yes"}),
                 0,
                 "(1,)\n",
                 "",
                 "root",
                 "('yes',)\n"},
        // The bus, not the service, refuses what the policy does not open.
        CallCase{"other_interfaces_are_closed", as_nobody(),
                 gdbus_call(kBusName, kObjectPath, "org.example.Other.Method"), 1, "", kBusRefusal}),
    [](const auto &info) { return std::string(info.param.label); });

// The policy opens the interface on the service only, not on every
// connection that happens to answer to it.
TEST_F(CallsToTheService, TheInterfaceIsNotOpenedOnOtherServices) {
  auto bystander = adopt_ref(connect_to_bus());
  const std::string unique_name = g_dbus_connection_get_unique_name(bystander.get());
  auto result = run_command(
      prefixed(as_nobody(), gdbus_call(unique_name, kObjectPath, kIface + "GetParameter", {"greeting"})));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr(kBusRefusal));
}

TEST_F(CallsToTheService, RefusedWritesChangeNothingAndAreLoggedWithoutTheirValue) {
  auto refused = run_command(prefixed(as_nobody(), gdbus_call(kBusName, kObjectPath, kIface + "SetParameter",
                                                              {"refused.name", "refused-value"})));
  EXPECT_THAT(refused.err, HasSubstr(kServiceRefusal));
  auto read = run_command(
      prefixed({}, gdbus_call(kBusName, kObjectPath, kIface + "GetParameters", {"['refused.name']"})));
  EXPECT_EQ(read.out, "(@a{ss} {},)\n");
  EXPECT_THAT(service->err(), HasSubstr("Refused SetParameter of “refused.name” from uid 65534\n"));
  EXPECT_THAT(service->err(), ::testing::Not(HasSubstr("refused-value")));
}

}  // namespace
}  // namespace kelvane::test
