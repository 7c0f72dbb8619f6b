// The typed proxy: its six constructors over the bus and over a
// peer-to-peer connection, its description and interface name, and its
// silence on incoming signals and property changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "bus_choice.h"
#include "calls.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "private_bus.h"
#include "service.h"

namespace kelvane::test {
namespace {

// Carries the result of one asynchronous construction from on_ready back to build. A null result
// means that the callback has not run yet, which is the condition build waits on.
struct Pending {
  GRef<GAsyncResult> result;
};

// GIO lends the result for the duration of the callback, so it is kept in a GRef; without that it
// could be gone by the time the finish function reads it.
void on_ready(GObject * /*source*/, GAsyncResult *res, gpointer data) {
  static_cast<Pending *>(data)->result = GRef(res);
}

// g_bus_get_sync hands out one shared connection per bus type and returns a new reference to it,
// hence adopt_ref. The new_for_bus constructors end up on this same object, so a test can compare
// connections by address. Tests must leave it open, because later ones use it too. On failure the
// result is null, with no error text.
GRef<GDBusConnection> shared_bus() { return adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)); }

// A separate connection to the same bus, which a test may close without cutting off the users of
// shared_bus.
GRef<GDBusConnection> private_bus_connection() {
  GUniqueOutPtr<GError> error;
  GRef<GDBusConnection> connection = connect_to_address(system_bus().address(), nullptr, error.out());
  // ASSERT_ macros need a void function, so a failed connect is recorded here and the null
  // connection still goes back to the caller.
  EXPECT_FALSE(error) << error_message(error);
  return connection;
}

// One way of building a proxy: the asynchronous constructor and its
// completion, or the blocking one, over a connection or over a bus type.
enum class Constructor { kNew, kNewSync, kNewForBus, kNewForBusSync };

// A constructor that has finished fills one of the two: the proxy on success, the error on
// failure. If an asynchronous one does not complete in time, both stay null.
struct Built {
  GRef<PolicyKitKelvane> proxy;
  GUniquePtr<GError> error;
};

// Runs one constructor to its end and hides whether it was asynchronous. The connection matters to
// kNew and kNewSync alone and the bus type to the two kNewForBus forms, so a caller can pass null
// or G_BUS_TYPE_NONE for the one that does not apply.
Built build(Constructor constructor, GDBusConnection *connection, GBusType bus_type, GDBusProxyFlags flags,
            const char *name) {
  GUniqueOutPtr<GError> error;
  PolicyKitKelvane *proxy = nullptr;
  Pending pending;
  switch (constructor) {
    case Constructor::kNew:
      policy_kit_kelvane_proxy_new(connection, flags, name, kObjectPath, nullptr, on_ready, &pending);
      // GIO delivers the callback through the main context of the calling thread, so the wait has
      // to run that context; merely blocking would keep on_ready from being called.
      EXPECT_TRUE(run_until([&] { return pending.result != nullptr; }));
      // The finish function needs a real result. After a timeout it is skipped, and the caller
      // sees a null proxy besides the failed expectation.
      if (pending.result) proxy = policy_kit_kelvane_proxy_new_finish(pending.result.get(), error.out());
      break;
    case Constructor::kNewSync:
      proxy = policy_kit_kelvane_proxy_new_sync(connection, flags, name, kObjectPath, nullptr, error.out());
      break;
    case Constructor::kNewForBus:
      policy_kit_kelvane_proxy_new_for_bus(bus_type, flags, name, kObjectPath, nullptr, on_ready, &pending);
      EXPECT_TRUE(run_until([&] { return pending.result != nullptr; }));
      if (pending.result)
        proxy = policy_kit_kelvane_proxy_new_for_bus_finish(pending.result.get(), error.out());
      break;
    case Constructor::kNewForBusSync:
      proxy =
          policy_kit_kelvane_proxy_new_for_bus_sync(bus_type, flags, name, kObjectPath, nullptr, error.out());
      break;
  }
  // The constructors return a reference that belongs to the caller. Adopting it adds none, which
  // the reference count check in BuildAWorkingTypedProxy relies on. The error moves out of its
  // out-parameter holder in the same way.
  return {adopt_ref(proxy), GUniquePtr<GError>(error.release())};
}

struct ConstructorCase {
  // Becomes the last part of the test name, so it must be unique in the table and made of letters,
  // digits and underscores.
  const char *label;
  Constructor constructor;
  bool peer_to_peer;  // over a GDBusServer's connection, with no bus name
  GDBusProxyFlags flags;
};

// Lets a failure show the label; without it googletest would print the bytes of the struct.
void PrintTo(const ConstructorCase &c, std::ostream *os) { *os << c.label; }

// The plain tests further down share this suite name without using the fixture. The parameterised
// cases are registered under the Proxy/ prefix, which keeps the two groups apart.
class Constructors : public testing::TestWithParam<ConstructorCase> {};

TEST_P(Constructors, BuildAWorkingTypedProxy) {
  const ConstructorCase &c = GetParam();
  // Declared before the connection and the proxy so that it is destroyed after them: the peer
  // outlives what is connected to it.
  std::unique_ptr<PeerService> peers;
  GRef<GDBusConnection> connection;
  if (c.peer_to_peer) {
    peers = std::make_unique<PeerService>();
    connection = peers->connect();
  } else {
    service();
    connection = shared_bus();
  }
  ASSERT_NE(connection, nullptr);
  // Without a message bus there are no bus names, so a peer-to-peer proxy is built with a null
  // name. EXPECT_STREQ below accepts two nulls as equal.
  const char *name = c.peer_to_peer ? nullptr : kBusName;

  Built built = build(c.constructor, connection.get(), G_BUS_TYPE_SYSTEM, c.flags, name);
  ASSERT_NE(built.proxy, nullptr) << built.error->message;
  EXPECT_EQ(built.error, nullptr);
  PolicyKitKelvane *proxy = built.proxy.get();
  EXPECT_TRUE(IS_POLICY_KIT_KELVANE_PROXY(proxy));
  EXPECT_TRUE(G_IS_DBUS_PROXY(proxy));
  EXPECT_TRUE(IS_POLICY_KIT_KELVANE(proxy));
  // An asynchronous result keeps its source object alive, but that result went with build's stack
  // frame. The count of 1 is therefore expected of the asynchronous constructors as well.
  EXPECT_EQ(G_OBJECT(proxy)->ref_count, 1u) << "the caller holds the only reference";

  GDBusProxy *dbus_proxy = G_DBUS_PROXY(proxy);
  // Compared by address. For the new_for_bus cases, which were not given this connection, it holds
  // because the bus connection is shared within the process.
  EXPECT_EQ(g_dbus_proxy_get_connection(dbus_proxy), connection.get());
  EXPECT_STREQ(g_dbus_proxy_get_name(dbus_proxy), name);
  EXPECT_STREQ(g_dbus_proxy_get_object_path(dbus_proxy), kObjectPath);
  EXPECT_STREQ(g_dbus_proxy_get_interface_name(dbus_proxy), kInterfaceName);
  EXPECT_EQ(g_dbus_proxy_get_flags(dbus_proxy), c.flags);
  // The same description object is expected, not an equal copy.
  EXPECT_EQ(g_dbus_proxy_get_interface_info(dbus_proxy), policy_kit_kelvane_interface_info());

  // The getters above could be right on a proxy that cannot talk to anyone, so one real call goes
  // through: "alpha" has to come back as "one".
  const Outcome outcome = call_get_parameter(proxy, "alpha", Mode::kSync);
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.text, "one");
  // The proxy goes first, while its connection is still open. The connection is then closed in the
  // peer case only, since the other one is shared.
  built.proxy.reset();
  if (peers) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
}

// In C++ the union of two flags is an int, so it needs the cast back. Method calls have to work
// even when the proxy loads no properties and subscribes to no signals.
const auto kNoSignals = static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                     G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

// The constructors that take a connection appear twice, over the bus and over a peer; those that
// take a bus type have no peer form. The flags differ between rows to show that they are passed
// on. For example, new_sync_peer calls the blocking constructor with a null name and expects
// kNoSignals back.
INSTANTIATE_TEST_SUITE_P(
    Proxy, Constructors,
    testing::Values(
        ConstructorCase{"new", Constructor::kNew, false, G_DBUS_PROXY_FLAGS_NONE},
        ConstructorCase{"new_sync", Constructor::kNewSync, false, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START},
        ConstructorCase{"new_for_bus", Constructor::kNewForBus, false, kNoSignals},
        ConstructorCase{"new_for_bus_sync", Constructor::kNewForBusSync, false, G_DBUS_PROXY_FLAGS_NONE},
        ConstructorCase{"new_peer", Constructor::kNew, true, G_DBUS_PROXY_FLAGS_NONE},
        ConstructorCase{"new_sync_peer", Constructor::kNewSync, true, kNoSignals}),
    [](const auto &info) { return std::string(info.param.label); });

// Failures reach the caller as NULL and the error.
TEST(Constructors, OnAClosedConnectionFail) {
  service();
  // Closed on the next line, so it cannot be the shared connection.
  auto connection = private_bus_connection();
  ASSERT_TRUE(g_dbus_connection_close_sync(connection.get(), nullptr, nullptr));
  // Taken before the attempts and compared afterwards, so that proxies still alive from elsewhere
  // do not disturb the check.
  const int alive = g_type_get_instance_count(TYPE_POLICY_KIT_KELVANE_PROXY);
  for (Constructor constructor : {Constructor::kNew, Constructor::kNewSync}) {
    Built built = build(constructor, connection.get(), G_BUS_TYPE_NONE, G_DBUS_PROXY_FLAGS_NONE, kBusName);
    EXPECT_EQ(built.proxy, nullptr);
    ASSERT_NE(built.error, nullptr);
    EXPECT_TRUE(g_error_matches(built.error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED)) << built.error->message;
  }
  // GLib keeps instance counts only when its debugging option for them is on; otherwise it reports
  // 0 and the comparison would prove nothing.
  if (instance_counting_works()) {
    EXPECT_EQ(g_type_get_instance_count(TYPE_POLICY_KIT_KELVANE_PROXY), alive) << "no proxy is left behind";
  }
}

TEST(Constructors, ForABusThatCannotBeFoundFail) {
  // The starter bus is the one that activated this program: there is none.
  ASSERT_EQ(g_getenv("DBUS_STARTER_BUS_TYPE"), nullptr);
  const int alive = g_type_get_instance_count(TYPE_POLICY_KIT_KELVANE_PROXY);
  for (Constructor constructor : {Constructor::kNewForBus, Constructor::kNewForBusSync}) {
    // These constructors look the bus up themselves, so there is no connection to give.
    Built built = build(constructor, nullptr, G_BUS_TYPE_STARTER, G_DBUS_PROXY_FLAGS_NONE, kBusName);
    EXPECT_EQ(built.proxy, nullptr);
    ASSERT_NE(built.error, nullptr);
    // Only the domain is pinned down; the particular code is left open.
    EXPECT_EQ(built.error->domain, G_IO_ERROR) << built.error->message;
  }
  if (instance_counting_works()) {
    EXPECT_EQ(g_type_get_instance_count(TYPE_POLICY_KIT_KELVANE_PROXY), alive) << "no proxy is left behind";
  }
}

// Whatever interface name a caller of g_object_new gives, or none, the
// proxy speaks the service's interface.
class InterfaceName : public testing::TestWithParam<const char *> {};

TEST_P(InterfaceName, IsForced) {
  service();
  auto connection = shared_bus();
  const char *requested = GetParam();
  GUniqueOutPtr<GError> error;
  GRef<GObject> proxy;
  // A property list has no way to say "not given" with a null value, since passing null still sets
  // the property. The unset case therefore needs a call of its own that leaves the name out.
  if (requested != nullptr) {
    proxy = adopt_ref(G_OBJECT(g_initable_new(
        TYPE_POLICY_KIT_KELVANE_PROXY, nullptr, error.out(), "g-connection", connection.get(), "g-name",
        kBusName, "g-object-path", kObjectPath, "g-interface-name", requested, nullptr)));
  } else {
    proxy = adopt_ref(G_OBJECT(g_initable_new(TYPE_POLICY_KIT_KELVANE_PROXY, nullptr, error.out(),
                                              "g-connection", connection.get(), "g-name", kBusName,
                                              "g-object-path", kObjectPath, nullptr)));
  }
  ASSERT_NE(proxy, nullptr) << error_message(error);
  EXPECT_STREQ(g_dbus_proxy_get_interface_name(G_DBUS_PROXY(proxy.get())), kInterfaceName);
  EXPECT_EQ(g_dbus_proxy_get_interface_info(G_DBUS_PROXY(proxy.get())), policy_kit_kelvane_interface_info());
  // The getters could report the right name while calls went out under another, so a real call
  // checks what is sent. The non-ASCII reply also has to arrive intact.
  const Outcome outcome = call_get_parameter(POLICY_KIT_KELVANE(proxy.get()), "beta", Mode::kSync);
  EXPECT_TRUE(outcome.ok) << outcome.message;
  EXPECT_EQ(outcome.text, "zwei ✓");
}

INSTANTIATE_TEST_SUITE_P(Proxy, InterfaceName, testing::Values("org.example.Elsewhere", nullptr),
                         [](const auto &info) {
                           // The parameter itself cannot serve as the name, as it contains dots in
                           // one case and is null in the other.
                           return std::string(info.param != nullptr ? "other" : "unset");
                         });

// Incoming signals and property changes reach GDBusProxy's own signals and
// nothing typed: no notify, no handler signal.
class Silence : public testing::Test {
 protected:
  void SetUp() override {
    service();
    // The proxy is complete before the handlers are connected, so property notifications from its
    // construction are not counted.
    proxy_ = make_proxy(ProxyKind::kTyped, kObjectPath);
    ASSERT_NE(proxy_, nullptr);
    // With no property named after "notify", the handler hears of a change to any property.
    g_signal_connect(proxy_.get(), "notify",
                     G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) { ++*static_cast<int *>(data); }),
                     &notifies_);
    for (const char *signal :
         {"handle-get-parameter", "handle-get-parameters", "handle-set-parameter", "handle-synch-parameters"})
      g_signal_connect(proxy_.get(), signal, G_CALLBACK(+[](GObject *, gpointer, gpointer data) {
                         ++*static_cast<int *>(data);
                         return FALSE;
                       }),
                       &handler_signals_);
  }

  // Emits a signal from the service's connection, as the service would.
  void emit(const char *interface, const char *signal, GVariant *parameters) {
    GUniqueOutPtr<GError> error;
    // A null destination broadcasts the signal. It has to leave from the service's own connection,
    // because a proxy for a bus name ignores signals whose sender does not own that name. Success
    // means that the message was queued, not that it arrived, so tests wait afterwards. A failed
    // assertion returns from emit alone; the test goes on.
    ASSERT_TRUE(g_dbus_connection_emit_signal(service().connection(), nullptr, kObjectPath, interface, signal,
                                              parameters, error.out()))
        << error_message(error);
  }

  GRef<PolicyKitKelvane> proxy_;
  int notifies_ = 0;
  int handler_signals_ = 0;
};

TEST_F(Silence, AnIncomingSignalCausesNoNotify) {
  std::vector<std::string> seen;
  // Connected after, so that it runs once the proxy's own handling is done.
  g_signal_connect_after(proxy_.get(), "g-signal",
                         G_CALLBACK(+[](GDBusProxy *, gchar *, gchar *signal, GVariant *, gpointer data) {
                           // The name is lent for the duration of the emission, so it is stored as
                           // a copy.
                           static_cast<std::vector<std::string> *>(data)->push_back(signal);
                         }),
                         &seen);
  LogCapture logs;
  // This is the name of one of the interface's methods, sent as a signal, to show that a matching
  // name does not lead to a handler signal.
  emit(kInterfaceName, "GetParameter", g_variant_new("(s)", "alpha"));
  emit(kInterfaceName, "ParameterChanged", g_variant_new("(ss)", "alpha", "two"));
  // A count of zero means something only after the signals have been handled. Once both are seen
  // here, the proxy has finished with them.
  ASSERT_TRUE(run_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"GetParameter", "ParameterChanged"}));
  EXPECT_EQ(notifies_, 0);
  EXPECT_EQ(handler_signals_, 0);
  EXPECT_THAT(complaints(logs), testing::IsEmpty());
}

TEST_F(Silence, PropertiesChangedCausesNoNotify) {
  int changes = 0;
  g_signal_connect_after(
      proxy_.get(), "g-properties-changed",
      G_CALLBACK(+[](GDBusProxy *, GVariant *, gchar **, gpointer data) { ++*static_cast<int *>(data); }),
      &changes);
  LogCapture logs;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Volume", g_variant_new_int32(3));
  g_variant_builder_add(&changed, "{sv}", "policy-kit-kelvane", g_variant_new_string("x"));
  g_variant_builder_add(&changed, "{sv}", "name", g_variant_new_string("alpha"));
  // The ^as format below reads up to the null entry, so the list must end with one.
  const gchar *const invalidated[] = {"value", "NeverInterned-3f9c", nullptr};
  // The first value names the interface whose properties changed; GDBusProxy drops a change meant
  // for another interface, and the wait below would then time out. Building the message also
  // consumes the builder, so it needs no clearing.
  emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
       g_variant_new("(sa{sv}^as)", kInterfaceName, &changed, invalidated));
  ASSERT_TRUE(run_until([&] { return changes == 1; }));
  EXPECT_EQ(notifies_, 0);
  EXPECT_EQ(handler_signals_, 0);
  EXPECT_THAT(complaints(logs), testing::IsEmpty());
}

}  // namespace
}  // namespace kelvane::test
