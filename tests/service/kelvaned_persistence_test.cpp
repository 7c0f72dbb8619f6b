// What kelvaned keeps across restarts: synchronised values come back
// exactly, a clean stop writes what was not yet synchronised, a kill loses
// only that, and a damaged store stops the service instead of being
// emptied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <policykit_kelvane_generated_dbus.h>
#include <signal.h>
#include <sys/stat.h>

#include "glib_ptr.h"
#include "parameter_store.h"
#include "private_bus.h"
#include "service_support.h"

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The library's typed proxy on a connection of its own.
class Client {
 public:
  Client() : connection_(connect_to_bus()) {
    ScopedError error;
    proxy_ = adopt_object(policy_kit_kelvane_proxy_new_sync(connection_.get(), G_DBUS_PROXY_FLAGS_NONE,
                                                            kBusName, kPath, nullptr, error.out()));
    if (!proxy_) throw std::runtime_error(error.message());
  }

  std::string get(const std::string &name) {
    gchar *value = nullptr;
    ScopedError error;
    if (!policy_kit_kelvane_call_get_parameter_sync(proxy_.get(), name.c_str(), &value, nullptr, error.out()))
      return std::string("(error: ") + error.message() + ")";
    GCharPtr owned(value);
    return value;
  }

  int set(const std::string &name, const std::string &value) {
    gint result = 0;
    ScopedError error;
    if (!policy_kit_kelvane_call_set_parameter_sync(proxy_.get(), name.c_str(), value.c_str(), &result,
                                                    nullptr, error.out()))
      ADD_FAILURE() << error.message();
    return result;
  }

  int sync() {
    gint result = 0;
    ScopedError error;
    if (!policy_kit_kelvane_call_synch_parameters_sync(proxy_.get(), &result, nullptr, error.out()))
      ADD_FAILURE() << error.message();
    return result;
  }

 private:
  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<PolicyKitKelvane> proxy_;
};

const std::vector<std::pair<std::string, std::string>> &awkward_values() {
  static const std::vector<std::pair<std::string, std::string>> values = {
      {"newline", "first\nsecond\n"},
      {"equals", "a=b=c"},
      {"bracket", "[parameters]"},
      {"leading_blanks", "  two leading"},
      {"trailing_blanks", "two trailing  "},
      {"tab", "\tindented\t"},
      {"backslash", "C:\\path\\n not a newline"},
      {"empty", ""},
      {"comment_sign", "# not a comment"},
      {"non_ascii", "grüße ✓ 日本語"},
      {"size_64k", std::string(65536, 'x')},
  };
  return values;
}

TEST(Persistence, SynchronisedValuesComeBackExactlyAfterARestart) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  {
    Kelvaned service({"--store", store});
    ASSERT_TRUE(service.ready()) << service.err();
    Client client;
    for (const auto &[name, value] : awkward_values()) EXPECT_EQ(client.set(name, value), 1) << name;
    EXPECT_EQ(client.sync(), 1);
    struct stat info {};
    ASSERT_EQ(stat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
  }
  Kelvaned restarted({"--store", store});
  ASSERT_TRUE(restarted.ready()) << restarted.err();
  Client client;
  for (const auto &[name, value] : awkward_values()) EXPECT_EQ(client.get(name), value) << name;
  EXPECT_THAT(restarted.err(), HasSubstr("Loaded " + std::to_string(awkward_values().size()) +
                                         " parameters from “" + store + "”\n"));
}

class CleanStop : public ::testing::TestWithParam<int> {};

TEST_P(CleanStop, WritesWhatWasNotSynchronised) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  Kelvaned service({"--store", store});
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  EXPECT_EQ(client.set("pending", "unsynchronised value"), 1);
  EXPECT_FALSE(g_file_test(store.c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(service.stop(GetParam()), 0) << service.err();
  EXPECT_EQ(read_file(store), "[parameters]\npending=unsynchronised value\n");
  EXPECT_THAT(service.err(), HasSubstr("Synchronised 1 parameters to “" + store + "”\n"));
  EXPECT_THAT(service.err(), Not(HasSubstr("unsynchronised value")));
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(Persistence, LosingTheBusWritesWhatWasNotSynchronised) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  PrivateBus bus(SYSTEM_LIKE_BUS);
  Kelvaned service(Kelvaned::Launch{{"--store", store}, {}, {}, {}, bus.address()});
  ASSERT_TRUE(service.ready()) << service.err();
  {
    GObjectPtr<GDBusConnection> connection(connect_to_bus(bus.address()));
    GVariantPtr reply(g_dbus_connection_call_sync(connection.get(), kBusName, kPath, kBusName, "SetParameter",
                                                  g_variant_new("(ss)", "pending", "unsynchronised value"),
                                                  G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                  nullptr));
    ASSERT_TRUE(reply);
  }
  bus.stop();
  // A failure, so that systemd's Restart=on-failure brings the service back.
  EXPECT_EQ(service.wait(), 1) << service.err();
  EXPECT_EQ(read_file(store), "[parameters]\npending=unsynchronised value\n");
  EXPECT_THAT(service.err(), HasSubstr("Lost the name com.zolt.PolicyKitKelvane\n"));
}

TEST(Persistence, AKillLosesOnlyWhatWasNeverSynchronised) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  Kelvaned service({"--store", store});
  ASSERT_TRUE(service.ready()) << service.err();
  Client client;
  client.set("kept", "synchronised");
  client.sync();
  client.set("lost", "never synchronised");
  EXPECT_EQ(service.stop(SIGKILL), -1);
  EXPECT_EQ(service::read_parameter_file(store, false), (service::ParameterMap{{"kept", "synchronised"}}));
}

TEST(Persistence, ACorruptStoreStopsTheServiceAndIsLeftAlone) {
  TempDir dir;
  const std::string store = dir.file("parameters");
  const std::string damaged = "[parameters]\nkept=1\ntorn li";
  write_file(store, damaged);
  Kelvaned service({"--store", store});
  EXPECT_EQ(service.wait(), 1);
  EXPECT_THAT(service.err(),
              HasSubstr("\nkelvaned: " + store +
                        ":3: the line is neither a [group] header, a name=value pair nor a comment\n"));
  EXPECT_THAT(service.err(), Not(HasSubstr("Acquired the name")));
  EXPECT_EQ(read_file(store), damaged);
}

}  // namespace
}  // namespace kelvane::test
