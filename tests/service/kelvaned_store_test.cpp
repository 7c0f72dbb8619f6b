// com.zolt.PolicyKitKelvane.Store1, kelvaned's own interface: atomic change
// sets, listing with origins and the Changed signal, against kelvaned as a
// child process on a bus with the shipped policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <tuple>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

#ifndef OPEN_BUS_CONFIG
#error "OPEN_BUS_CONFIG must name a bus configuration that lets a monitor in"
#endif
#ifndef STORE1_XML
#error "STORE1_XML must name the shipped description of Store1"
#endif

namespace kelvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Listing = std::vector<std::tuple<std::string, std::string, std::string>>;

class Store1 : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.file("defaults"), "[parameters]\nalpha=one\nbeta=two\n");
    Kelvaned::Launch launch{
        {"--store", dir_.file("parameters"), "--defaults", dir_.file("defaults"), "--write-delay", "0"}};
    launch.bus_address = bus_address_;
    service_ = std::make_unique<Kelvaned>(launch);
    ASSERT_TRUE(service_->ready()) << service_->err();
    connection_ = adopt_ref(connect_to_bus(bus_address_));
    subscription_ = g_dbus_connection_signal_subscribe(connection_.get(), kBusName, kStoreInterfaceName,
                                                       kChangedSignal, kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_changed, this, nullptr);
    // A round trip after the subscription: the bus has the match rule once
    // it answers.
    ASSERT_TRUE(call("List", g_variant_new("(s)", "")));
  }
  void TearDown() override {
    if (connection_) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
  }

  static void on_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                         GVariant *parameters, gpointer self) {
    GVariantIter *iter = nullptr;
    g_variant_get(parameters, "(as)", &iter);
    GUniquePtr<GVariantIter> owner(iter);
    std::vector<std::string> list;
    const gchar *name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) list.emplace_back(name);
    static_cast<Store1 *>(self)->signals_.push_back(list);
  }

  // The reply of @method of Store1 (or SetParameter of the main interface),
  // or nothing with the error in last_error_.
  GRef<GVariant> call(const char *method, GVariant *arguments, const char *interface = kStoreInterfaceName) {
    GUniqueOutPtr<GError> error;
    auto reply = adopt_ref(g_dbus_connection_call_sync(connection_.get(), kBusName, kPath, interface, method,
                                                       arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                       nullptr, error.out()));
    last_error_ = error ? error->message : "";
    return reply;
  }

  GRef<GVariant> apply(const std::vector<std::pair<std::string, std::string>> &set,
                       const std::vector<std::string> &reset) {
    GVariantBuilder sets, resets;
    g_variant_builder_init(&sets, G_VARIANT_TYPE("a{ss}"));
    for (const auto &[name, value] : set) g_variant_builder_add(&sets, "{ss}", name.c_str(), value.c_str());
    g_variant_builder_init(&resets, G_VARIANT_TYPE("as"));
    for (const auto &name : reset) g_variant_builder_add(&resets, "s", name.c_str());
    return call("Apply", g_variant_new("(a{ss}as)", &sets, &resets));
  }

  bool set_parameter(const std::string &name, const std::string &value) {
    return bool(call("SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str()), kInterfaceName));
  }

  Listing list(const std::string &prefix = "") {
    auto reply = call("List", g_variant_new("(s)", prefix.c_str()));
    Listing listing;
    if (!reply) return listing;
    GVariantIter *iter = nullptr;
    g_variant_get(reply.get(), "(a(sss))", &iter);
    GUniquePtr<GVariantIter> owner(iter);
    const gchar *name, *value, *origin;
    while (g_variant_iter_next(iter, "(&s&s&s)", &name, &value, &origin))
      listing.emplace_back(name, value, origin);
    return listing;
  }

  // Makes a change of its own and waits for its Changed: every signal the
  // service sent before it has arrived by then.
  std::vector<std::vector<std::string>> signals_until_marker() {
    const std::string marker = "marker." + std::to_string(markers_++);
    EXPECT_TRUE(set_parameter(marker, "m")) << last_error_;
    EXPECT_TRUE(run_until([&] { return !signals_.empty() && signals_.back() == std::vector{marker}; }));
    auto seen = signals_;
    seen.pop_back();
    signals_.clear();
    return seen;
  }

  // The test program's bus, with the shipped policy, unless set.
  std::string bus_address_;
  TempDir dir_;
  std::unique_ptr<Kelvaned> service_;
  GRef<GDBusConnection> connection_;
  guint subscription_ = 0;
  std::vector<std::vector<std::string>> signals_;
  std::string last_error_;
  int markers_ = 0;
};

// --- Apply is all or nothing -----------------------------------------------------

struct RefusedCase {
  const char *label;
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> reset;
  std::string error;  // the D-Bus error and the part of its message that names the parameter
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.label; }

class RefusedApply : public Store1, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedApply, ChangesNothingAndAnnouncesNothing) {
  const RefusedCase &c = GetParam();
  const Listing before = list();
  EXPECT_FALSE(apply(c.set, c.reset));
  EXPECT_THAT(last_error_, HasSubstr(c.error));
  EXPECT_EQ(list(), before);
  EXPECT_THAT(signals_until_marker(), IsEmpty());
}

const RefusedCase kRefusedCases[] = {
    {"BadName", {{"fine", "1"}, {"bad name", "2"}}, {"alpha"}, "InvalidArgs: The parameter name “bad name”"},
    {"TooLarge",
     {{"fine", "1"}, {"large", std::string(65537, 'x')}},
     {"alpha"},
     "InvalidArgs: The value for “large”"},
    {"SetAndReset",
     {{"fine", "1"}, {"alpha", "2"}},
     {"alpha"},
     "InvalidArgs: The parameter “alpha” is both set and reset"},
};

INSTANTIATE_TEST_SUITE_P(Table, RefusedApply, ::testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(Store1, ApplyRefusedToANonWriterChangesNothing) {
  const Listing before = list();
  const auto refused = run_command([] {
    auto argv = as_nobody();
    for (const char *arg : {"gdbus", "call", "--address"}) argv.emplace_back(arg);
    argv.push_back(system_bus().address());
    for (const char *arg :
         {"--dest", kBusName, "--object-path", kPath, "--method", "com.zolt.PolicyKitKelvane.Store1.Apply",
          "{'zeta': '1', 'gamma': '2'}", "['alpha']"})
      argv.emplace_back(arg);
    return argv;
  }());
  EXPECT_NE(refused.status, 0);
  // The first refused name, in name order, is the one the refusal names.
  EXPECT_THAT(refused.err, HasSubstr("AccessDenied: Only root may change parameters"));
  EXPECT_THAT(refused.err, HasSubstr("changing “alpha” (action com.zolt.PolicyKitKelvane.set-parameter)"));
  EXPECT_EQ(list(), before);
  EXPECT_THAT(signals_until_marker(), IsEmpty());
}

// --- Changed ------------------------------------------------------------------------

TEST_F(Store1, ChangedNamesWhatEachAppliedChangeAltered) {
  ASSERT_TRUE(set_parameter("alpha", "new")) << last_error_;
  ASSERT_TRUE(set_parameter("alpha", "new")) << last_error_;  // the same value: no change
  ASSERT_TRUE(set_parameter("beta", "two")) << last_error_;   // the default's value: no change
  ASSERT_TRUE(apply({{"zeta", "z"}, {"eta", "e"}, {"beta", "two"}}, {"alpha", "nothing.stored"}))
      << last_error_;
  ASSERT_TRUE(apply({}, {"zeta"})) << last_error_;
  ASSERT_TRUE(apply({}, {})) << last_error_;
  EXPECT_THAT(signals_until_marker(),
              ElementsAre(ElementsAre("alpha"), ElementsAre("alpha", "eta", "zeta"), ElementsAre("zeta")));

  // A reload whose defaults change what shows: alpha's (reset, so its
  // default shows) and the new gamma. beta and eta are stored: their new
  // defaults stay hidden.
  write_file(dir_.file("defaults"), "[parameters]\nalpha=uno\nbeta=three\ngamma=g\neta=hidden\n");
  ASSERT_EQ(kill(service_->pid(), SIGHUP), 0);
  ASSERT_TRUE(run_until([&] { return !signals_.empty(); }));
  EXPECT_THAT(signals_until_marker(), ElementsAre(ElementsAre("alpha", "gamma")));
}

// The shipped policy lets no monitor in; this bus does.
class Store1OnAnOpenBus : public Store1 {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>(OPEN_BUS_CONFIG);
    bus_address_ = bus_->address();
    Store1::SetUp();
  }
  std::unique_ptr<PrivateBus> bus_;
};

// The audit trail and the bus carry names only.
TEST_F(Store1OnAnOpenBus, NoValueReachesTheBusOrTheLog) {
  const std::string secret = "s3cret-value-7b1f";
  GError *error = nullptr;
  GSubprocess *monitor = g_subprocess_new(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-monitor", "--address", bus_address_.c_str(),
      "type='signal',interface='com.zolt.PolicyKitKelvane.Store1'", nullptr);
  ASSERT_NE(monitor, nullptr) << error->message;
  auto monitor_owner = adopt_ref(monitor);
  GDataInputStream *lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(monitor));
  auto lines_owner = adopt_ref(lines);
  std::string seen;
  // dbus-monitor announces that it has become a monitor with the loss of
  // its name.
  auto read_until = [&](const std::string &text) {
    while (seen.find(text) == std::string::npos) {
      GUniquePtr<char> line(g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, nullptr));
      if (!line) return false;
      seen += std::string(line.get()) + "\n";
    }
    return true;
  };
  ASSERT_TRUE(read_until("member=NameLost"));

  ASSERT_TRUE(set_parameter("secret.one", secret)) << last_error_;
  ASSERT_TRUE(apply({{"secret.two", secret}}, {"alpha"})) << last_error_;
  ASSERT_TRUE(apply({}, {"secret.one"})) << last_error_;
  EXPECT_THAT(signals_until_marker(),
              ElementsAre(ElementsAre("secret.one"), ElementsAre("secret.two"), ElementsAre("secret.one")));
  ASSERT_TRUE(read_until("string \"marker.0\""));
  g_subprocess_force_exit(monitor);
  EXPECT_THAT(seen, HasSubstr("string \"secret.two\""));
  EXPECT_THAT(seen, Not(HasSubstr(secret)));

  const std::string log = service_->err();
  EXPECT_THAT(log, HasSubstr("Accepted Apply of “secret.two” from uid 0"));
  EXPECT_THAT(log, HasSubstr("Accepted Apply (reset) of “alpha” from uid 0"));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
}

// --- List and what Apply stores ---------------------------------------------------------

TEST_F(Store1, ListGivesOriginsSortedByName) {
  ASSERT_TRUE(apply({{"alpha", "mine"}, {"net:dns/server", "10.0.0.1"}, {"net.mtu", "1500"}}, {}))
      << last_error_;
  EXPECT_EQ(list(), (Listing{{"alpha", "mine", "stored"},
                             {"beta", "two", "default"},
                             {"net.mtu", "1500", "stored"},
                             {"net:dns/server", "10.0.0.1", "stored"}}));
  EXPECT_EQ(list("net"), (Listing{{"net.mtu", "1500", "stored"}, {"net:dns/server", "10.0.0.1", "stored"}}));
  EXPECT_EQ(list("nothing"), Listing{});
  // Written through at once (--write-delay 0), as SetParameter's changes are.
  EXPECT_THAT(read_file(dir_.file("parameters")), HasSubstr("net:dns/server=10.0.0.1\n"));

  ASSERT_TRUE(apply({}, {"alpha", "net.mtu"})) << last_error_;
  EXPECT_EQ(list(), (Listing{{"alpha", "one", "default"},
                             {"beta", "two", "default"},
                             {"net:dns/server", "10.0.0.1", "stored"}}));
  EXPECT_THAT(read_file(dir_.file("parameters")), Not(HasSubstr("net.mtu")));
}

// --- The description ---------------------------------------------------------------------

TEST_F(Store1, ServedDescriptionIsTheShippedOne) {
  auto reply = call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
  ASSERT_TRUE(reply) << last_error_;
  const gchar *xml = nullptr;
  g_variant_get(reply.get(), "(&s)", &xml);
  GUniqueOutPtr<GError> error;
  auto served = adopt_ref(g_dbus_node_info_new_for_xml(xml, error.out()));
  ASSERT_TRUE(served) << error->message;
  EXPECT_NE(g_dbus_node_info_lookup_interface(served.get(), kInterfaceName), nullptr);
  GDBusInterfaceInfo *store1 = g_dbus_node_info_lookup_interface(served.get(), kStoreInterfaceName);
  ASSERT_NE(store1, nullptr) << xml;

  auto shipped = adopt_ref(g_dbus_node_info_new_for_xml(read_file(STORE1_XML).c_str(), error.out()));
  ASSERT_TRUE(shipped) << error->message;
  auto text_of = [](GDBusInterfaceInfo *info) {
    GString *text = g_string_new(nullptr);
    g_dbus_interface_info_generate_xml(info, 0, text);
    return GUniquePtr<char>(g_string_free(text, FALSE));
  };
  EXPECT_STREQ(text_of(store1).get(), text_of(shipped->interfaces[0]).get());
}

}  // namespace
}  // namespace kelvane::test
