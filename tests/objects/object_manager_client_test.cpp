// ObjectManagerClient against a service that exports objects through GIO's
// GDBusObjectManagerServer on the private bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "object_test_support.h"
#include "policykit_kelvane_generated_dbus.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Pair;
using testing::UnorderedElementsAre;

// GIO's server exports objects only at or below its own path, so both paths have to stay under
// kObjectPath.
constexpr char kFirstPath[] = "/com/zolt/PolicyKitKelvane/first";
constexpr char kSecondPath[] = "/com/zolt/PolicyKitKelvane/second";
// The bus must not try to launch an owner for the name: the fixture's service thread owns it
// already.
constexpr auto kFlags = G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_DO_NOT_AUTO_START;

// ---------------------------------------------------------------------------
// The service side: handlers that answer through the completions with
// values derived from the arguments, so a reply proves the call arrived.

gboolean on_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name,
                          gpointer /*user_data*/) {
  GUniquePtr<char> value(g_strconcat("value of ", name, nullptr));
  policy_kit_kelvane_complete_get_parameter(object, invocation, value.get());
  // TRUE marks the call as handled. With FALSE the skeleton would answer the caller with an
  // unknown-method error after the completion has already replied.
  return TRUE;
}

// Walks the names up to the terminating null and answers with one dictionary entry for each, in
// the order asked. An empty list gives an empty dictionary, because the builder knows its type
// from the start.
gboolean on_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                           const gchar *const *names, gpointer /*user_data*/) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const gchar *const *name = names; *name != nullptr; name++) {
    GUniquePtr<char> value(g_strconcat("value of ", *name, nullptr));
    g_variant_builder_add(&builder, "{ss}", *name, value.get());
  }
  policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
  return TRUE;
}

// Answers with the summed lengths of both strings, so the number depends on both arguments: "size"
// and "large" give 4 + 5 = 9.
gboolean on_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *invocation, const gchar *name,
                          const gchar *value, gpointer /*user_data*/) {
  policy_kit_kelvane_complete_set_parameter(object, invocation,
                                            static_cast<gint>(strlen(name) + strlen(value)));
  return TRUE;
}

// The answer travels in the signal's user data as an integer packed into the pointer, so nothing
// is allocated or freed for it.
gboolean on_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *invocation,
                             gpointer user_data) {
  policy_kit_kelvane_complete_synch_parameters(object, invocation, GPOINTER_TO_INT(user_data));
  return TRUE;
}

constexpr gint kSynchResult = 42;

// Runs one service thread for a whole suite and a fresh object manager server for each test.
// Server and skeletons are built, changed and released through on_service(), so their calls are
// handled in the service's context, while the test body plays the client on its own thread.
// Objects passed to watch_ must be gone by the end of TearDown, which turns a leaked reference on
// either side into a test failure.
class ManagerTest : public testing::Test {
 protected:
  // The derived suites inherit this and run one after another. Each starts its own service and has
  // to find the bus name free, or own_name() throws.
  static void SetUpTestSuite() {
    service_ = new ServiceThread();
    service_->own_name(kBusName);
  }
  static void TearDownTestSuite() {
    // Deleting the service joins its thread and closes its connection, which gives up the bus name
    // for the next suite.
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    on_service([&] {
      // GIO delivers method calls in the thread-default context of the thread that exported the
      // object, so the server is set up here rather than on the test thread.
      server_ = adopt_ref(watch_.watch(g_dbus_object_manager_server_new(kObjectPath)));
      g_dbus_object_manager_server_set_connection(server_.get(), service_->connection());
    });
  }

  void TearDown() override {
    // Drops the server, and with it what is still exported, on the thread that used it.
    // on_service() returns once that is done, so the check below sees the final state.
    on_service([&] { server_.reset(); });
    EXPECT_THAT(watch_.alive(), IsEmpty());
  }

  static void on_service(const std::function<void()> &work) { service_->run(work); }

  // In the service thread.
  PolicyKitKelvane *new_kelvane_skeleton() {
    // The caller receives the full reference from the constructor and has to adopt it; watching
    // the skeleton adds no owner.
    PolicyKitKelvane *skeleton = watch_.watch(policy_kit_kelvane_skeleton_new());
    g_signal_connect(skeleton, "handle-get-parameter", G_CALLBACK(on_get_parameter), nullptr);
    g_signal_connect(skeleton, "handle-get-parameters", G_CALLBACK(on_get_parameters), nullptr);
    g_signal_connect(skeleton, "handle-set-parameter", G_CALLBACK(on_set_parameter), nullptr);
    // The handler unpacks this with GPOINTER_TO_INT; the round trip is sound for any value of an
    // int.
    g_signal_connect(skeleton, "handle-synch-parameters", G_CALLBACK(on_synch_parameters),
                     GINT_TO_POINTER(kSynchResult));
    return skeleton;
  }

  // Exports an object at @path carrying the chosen interfaces.
  void export_object(const char *path, bool with_kelvane, bool with_other) {
    // Interfaces go on before the export, so a single InterfacesAdded announces the object with
    // everything it carries. The local references end with the job; from then on the server keeps
    // the object alive.
    on_service([&] {
      GRef<ObjectSkeleton> object = adopt_ref(watch_.watch(object_skeleton_new(path)));
      if (with_kelvane) {
        GRef<PolicyKitKelvane> skeleton = adopt_ref(new_kelvane_skeleton());
        object_skeleton_set_policy_kit_kelvane(object.get(), skeleton.get());
      }
      if (with_other) {
        GRef<GDBusInterfaceSkeleton> other = adopt_ref(watch_.watch(other_skeleton_new()));
        g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(object.get()), other.get());
      }
      g_dbus_object_manager_server_export(server_.get(), G_DBUS_OBJECT_SKELETON(object.get()));
    });
  }

  void unexport_object(const char *path) {
    // Unexporting returns FALSE when nothing is exported at the path, so a mistyped path fails
    // here instead of leaving the test waiting for a removal.
    on_service([&] { EXPECT_TRUE(g_dbus_object_manager_server_unexport(server_.get(), path)); });
  }

  // Runs @change on the exported object at @path, in the service thread.
  void change_object(const char *path, const std::function<void(ObjectSkeleton *)> &change) {
    on_service([&] {
      GRef<GDBusObject> object =
          adopt_ref(g_dbus_object_manager_get_object(G_DBUS_OBJECT_MANAGER(server_.get()), path));
      // A fatal assertion returns only from this lambda: the change is skipped and the failure
      // recorded, but the calling test goes on.
      ASSERT_NE(object, nullptr);
      change(OBJECT_SKELETON(object.get()));
    });
  }

  // Builds a manager with object_manager_client_new_sync on the shared
  // system bus connection (which the harness points at the private bus).
  GRef<GDBusObjectManager> new_manager() {
    // The checks here don't end the test, so a failed construction returns null and callers have
    // to assert on the result before using it.
    GUniqueOutPtr<GError> error;
    GRef<GDBusConnection> connection = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    EXPECT_FALSE(error) << error_message(error);
    GRef<GDBusObjectManager> manager = adopt_ref(object_manager_client_new_sync(
        connection.get(), kFlags, kBusName, kObjectPath, nullptr, error.out()));
    EXPECT_FALSE(error) << error_message(error);
    if (manager != nullptr) watch_.watch(manager.get());
    return manager;
  }

  // The manager's object at @path, watched.
  GRef<GDBusObject> object_at(GDBusObjectManager *manager, const char *path) {
    // Null when the manager has no object at the path, which lets tests use this as a condition to
    // wait for. The watch also makes TearDown notice an object that outlives its manager.
    GRef<GDBusObject> object = adopt_ref(g_dbus_object_manager_get_object(manager, path));
    if (object != nullptr) watch_.watch(object.get());
    return object;
  }

  // Static because the suite-level set-up has no fixture instance. It is valid from SetUpTestSuite
  // to TearDownTestSuite.
  static ServiceThread *service_;
  WeakWatch watch_;
  GRef<GDBusObjectManagerServer> server_;  // only touched in the service thread
};

ServiceThread *ManagerTest::service_ = nullptr;

// ---------------------------------------------------------------------------
// The client side, built by each constructor

struct Constructor {
  // Becomes the last part of the test's name, so it must be made of letters and digits.
  const char *name;
  // Returns a full reference for the caller to adopt, or null. A wait that runs out also gives
  // null, and then the error stays unset.
  GDBusObjectManager *(*build)(GError **error);
};

// Each call returns a new reference to the one connection GIO shares for the system bus, so
// callers adopt it. A failure shows up as null.
GDBusConnection *shared_connection() { return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr); }

// Starts an asynchronous constructor and iterates the thread-default
// context until its callback has run.
GRef<GAsyncResult> wait_for_result(const std::function<void(GAsyncReadyCallback, gpointer)> &start) {
  // The callback gets this variable's address as its user data. GIO owns the result only for the
  // length of the callback, so the callback takes a reference, which is adopted on return. Null
  // comes back if the wait runs out.
  GAsyncResult *result = nullptr;
  start([](GObject * /*source*/, GAsyncResult *res,
           gpointer data) { *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(res)); },
        &result);
  EXPECT_TRUE(run_until([&] { return result != nullptr; }));
  return adopt_ref(result);
}

// One row for each way to build a manager. The lambdas capture nothing at the outer level, which
// is what lets them convert to the plain function pointers in Constructor.
const Constructor kConstructors[] = {
    {"New",
     [](GError **error) {
       GRef<GDBusConnection> connection = adopt_ref(shared_connection());
       GRef<GAsyncResult> result = wait_for_result([&](GAsyncReadyCallback callback, gpointer data) {
         object_manager_client_new(connection.get(), kFlags, kBusName, kObjectPath, nullptr, callback, data);
       });
       return result != nullptr ? object_manager_client_new_finish(result.get(), error) : nullptr;
     }},
    {"NewSync",
     [](GError **error) {
       GRef<GDBusConnection> connection = adopt_ref(shared_connection());
       return object_manager_client_new_sync(connection.get(), kFlags, kBusName, kObjectPath, nullptr, error);
     }},
    {"NewForBus",
     [](GError **error) {
       GRef<GAsyncResult> result = wait_for_result([](GAsyncReadyCallback callback, gpointer data) {
         object_manager_client_new_for_bus(G_BUS_TYPE_SYSTEM, kFlags, kBusName, kObjectPath, nullptr,
                                           callback, data);
       });
       return result != nullptr ? object_manager_client_new_for_bus_finish(result.get(), error) : nullptr;
     }},
    {"NewForBusSync",
     [](GError **error) {
       return object_manager_client_new_for_bus_sync(G_BUS_TYPE_SYSTEM, kFlags, kBusName, kObjectPath,
                                                     nullptr, error);
     }},
};

// ManagerTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ManagerConstructorTest : public ManagerTest, public testing::WithParamInterface<Constructor> {};

// The instances alive of the types a manager builds.
std::vector<guint> proxy_instance_counts() {
  // GObject counts instances per exact type and only when instance counting is switched on;
  // otherwise these numbers are zero.
  return {static_cast<guint>(g_type_get_instance_count(TYPE_OBJECT_MANAGER_CLIENT)),
          static_cast<guint>(g_type_get_instance_count(TYPE_OBJECT_PROXY)),
          static_cast<guint>(g_type_get_instance_count(TYPE_POLICY_KIT_KELVANE_PROXY)),
          static_cast<guint>(g_type_get_instance_count(G_TYPE_DBUS_PROXY))};
}

// Watches every object the manager holds and every interface proxy on
// them. Returns how many objects it watched.
guint watch_everything(WeakWatch &watch, GDBusObjectManager *manager) {
  // Both list calls return new lists holding references to their elements, hence the full frees.
  // Forgetting one would keep the proxies alive and fail the very leak checks this function
  // serves.
  GList *objects = g_dbus_object_manager_get_objects(manager);
  for (GList *o = objects; o != nullptr; o = o->next) {
    watch.watch(G_OBJECT(o->data));
    GList *interfaces = g_dbus_object_get_interfaces(G_DBUS_OBJECT(o->data));
    for (GList *i = interfaces; i != nullptr; i = i->next) watch.watch(G_OBJECT(i->data));
    g_list_free_full(interfaces, g_object_unref);
  }
  const guint n = g_list_length(objects);
  g_list_free_full(objects, g_object_unref);
  return n;
}

// Follows one manager through its whole life: the object present at construction, calls through
// its typed and its plain proxy, an object that appears and disappears later, and the release of
// everything at the end. The manager lives in an inner scope so that the release can be observed
// from outside it.
TEST_P(ManagerConstructorTest, FollowsTheServicesObjectsWithTypedProxies) {
  export_object(kFirstPath, true, true);
  // Taken before the manager is built, so the same numbers must come back after it is gone.
  const std::vector<guint> before = proxy_instance_counts();
  WeakWatch built;
  {
    GUniqueOutPtr<GError> error;
    GRef<GDBusObjectManager> manager = adopt_ref(GetParam().build(error.out()));
    ASSERT_NE(manager, nullptr) << error_message(error);
    EXPECT_FALSE(error);
    built.watch(manager.get());
    // The object was exported before the manager was built, so it is there at once, without
    // iterating the main context.
    EXPECT_EQ(watch_everything(built, manager.get()), 1u);

    // The manager and its construct properties.
    EXPECT_EQ(G_OBJECT_TYPE(manager.get()), TYPE_OBJECT_MANAGER_CLIENT);
    GDBusObjectManagerClient *client = G_DBUS_OBJECT_MANAGER_CLIENT(manager.get());
    EXPECT_STREQ(g_dbus_object_manager_client_get_name(client), kBusName);
    EXPECT_STREQ(g_dbus_object_manager_get_object_path(manager.get()), kObjectPath);
    EXPECT_EQ(g_dbus_object_manager_client_get_flags(client), kFlags);
    GRef<GDBusConnection> connection = adopt_ref(shared_connection());
    // Comparing pointers is enough, since GIO hands out the same connection for a bus type while
    // someone holds it.
    EXPECT_EQ(g_dbus_object_manager_client_get_connection(client), connection.get());
    EXPECT_EQ(reinterpret_cast<ObjectManagerClient *>(manager.get())->priv, nullptr);

    // The remote object is an ObjectProxy.
    GList *objects = g_dbus_object_manager_get_objects(manager.get());
    ASSERT_EQ(g_list_length(objects), 1u);
    EXPECT_EQ(G_OBJECT_TYPE(objects->data), TYPE_OBJECT_PROXY);
    g_list_free_full(objects, g_object_unref);
    GRef<GDBusObject> object = adopt_ref(g_dbus_object_manager_get_object(manager.get(), kFirstPath));
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(G_OBJECT_TYPE(object.get()), TYPE_OBJECT_PROXY);

    // Its PolicyKitKelvane is the typed proxy, with the description, and
    // the calls reach the service.
    GRef<PolicyKitKelvane> kelvane = adopt_ref(object_get_policy_kit_kelvane(OBJECT(object.get())));
    ASSERT_NE(kelvane, nullptr);
    EXPECT_EQ(G_OBJECT_TYPE(kelvane.get()), TYPE_POLICY_KIT_KELVANE_PROXY);
    // The very same description object is expected, not just an equal one.
    EXPECT_EQ(g_dbus_proxy_get_interface_info(G_DBUS_PROXY(kelvane.get())),
              policy_kit_kelvane_interface_info());
    EXPECT_STREQ(g_dbus_proxy_get_object_path(G_DBUS_PROXY(kelvane.get())), kFirstPath);
    // Peeking gives the same proxy as getting does, but without a reference for the caller to
    // drop.
    EXPECT_EQ(object_peek_policy_kit_kelvane(OBJECT(object.get())), kelvane.get());
    {
      GUniqueOutPtr<GError> call_error;
      GUniquePtr<char> value;
      gchar *out_value = nullptr;
      EXPECT_TRUE(policy_kit_kelvane_call_get_parameter_sync(kelvane.get(), "colour", &out_value, nullptr,
                                                             call_error.out()))
          << error_message(call_error);
      // The out string belongs to the caller; the smart pointer frees it even if a later assertion
      // leaves the test.
      value.reset(out_value);
      EXPECT_STREQ(value.get(), "value of colour");

      // The array must end in null, which is where the service's handler stops counting.
      const gchar *const names[] = {"a", "b", nullptr};
      GVariant *out_values = nullptr;
      EXPECT_TRUE(policy_kit_kelvane_call_get_parameters_sync(kelvane.get(), names, &out_values, nullptr,
                                                              call_error.out()))
          << error_message(call_error);
      GRef<GVariant> values = adopt_ref(out_values);
      ASSERT_NE(values, nullptr);
      GUniquePtr<char> printed(g_variant_print(values.get(), FALSE));
      // Printing without type annotations keeps the text short; the entries stand in the order in
      // which the handler added them.
      EXPECT_STREQ(printed.get(), "{'a': 'value of a', 'b': 'value of b'}");

      // Starts at a value the service never answers with here, so a call that left it untouched
      // would not pass.
      gint result = -1;
      EXPECT_TRUE(policy_kit_kelvane_call_set_parameter_sync(kelvane.get(), "size", "large", &result, nullptr,
                                                             call_error.out()))
          << error_message(call_error);
      // The handler adds the lengths: 4 for "size" and 5 for "large".
      EXPECT_EQ(result, 9);
      EXPECT_TRUE(
          policy_kit_kelvane_call_synch_parameters_sync(kelvane.get(), &result, nullptr, call_error.out()))
          << error_message(call_error);
      EXPECT_EQ(result, kSynchResult);
    }

    // The other interface is a plain GDBusProxy without a description.
    GRef<GDBusInterface> other = adopt_ref(g_dbus_object_get_interface(object.get(), kOtherInterfaceName));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(G_OBJECT_TYPE(other.get()), G_TYPE_DBUS_PROXY);
    // Without a description the proxy can still make calls, as the Ping below shows, but it has
    // nothing to check them against.
    EXPECT_EQ(g_dbus_proxy_get_interface_info(G_DBUS_PROXY(other.get())), nullptr);
    {
      GUniqueOutPtr<GError> call_error;
      GRef<GVariant> reply = adopt_ref(g_dbus_proxy_call_sync(
          G_DBUS_PROXY(other.get()), "Ping", nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, call_error.out()));
      ASSERT_NE(reply, nullptr) << error_message(call_error);
      // The "&s" format borrows the string from the reply, so the pointer is good only while the
      // reply lives.
      const gchar *path = nullptr;
      g_variant_get(reply.get(), "(&s)", &path);
      EXPECT_STREQ(path, kFirstPath);
    }

    // Objects come and go as the service exports and unexports them.
    SignalCount added(manager.get(), "object-added");
    // Both counters connect after construction, so the first object is not counted and the second
    // one brings the count to exactly 1.
    SignalCount removed(manager.get(), "object-removed");
    export_object(kSecondPath, true, false);
    // The export has finished in the service thread, but the client learns of it only when this
    // thread iterates its context and dispatches the signal.
    ASSERT_TRUE(run_until([&] { return added.count() == 1; }));
    GDBusObject *second = G_DBUS_OBJECT(added.arguments()[0]);
    // Adds the second object and its proxy to the watch, so the release check after the scope
    // covers them as well.
    EXPECT_EQ(watch_everything(built, manager.get()), 2u);
    EXPECT_EQ(G_OBJECT_TYPE(second), TYPE_OBJECT_PROXY);
    EXPECT_STREQ(g_dbus_object_get_object_path(second), kSecondPath);
    PolicyKitKelvane *second_kelvane = object_peek_policy_kit_kelvane(OBJECT(second));
    ASSERT_NE(second_kelvane, nullptr);
    EXPECT_EQ(G_OBJECT_TYPE(second_kelvane), TYPE_POLICY_KIT_KELVANE_PROXY);

    unexport_object(kSecondPath);
    ASSERT_TRUE(run_until([&] { return removed.count() == 1; }));
    // Removal must report the same proxy object that was announced, not a new one for the same
    // path.
    EXPECT_EQ(removed.arguments()[0], second);
    EXPECT_EQ(g_dbus_object_manager_get_object(manager.get(), kSecondPath), nullptr);
    EXPECT_EQ(added.count(), 1);
  }

  // Dropping the manager releases every object and proxy it built.
  EXPECT_TRUE(run_until([&] { return built.alive().empty(); }))
      << "still alive: " << testing::PrintToString(built.alive());
  // With counting off, both vectors hold zeros and comparing them would prove nothing.
  if (instance_counting_works()) {
    EXPECT_EQ(proxy_instance_counts(), before);
  }
}

// A hostile service: signals of the object-manager protocol with bodies of
// other types, which GIO's own handler would read as the right ones (and
// crash on), never reach it; each is dropped with a debug line, and the
// well-formed signals around them behave as ever.
struct MalformedSignal {
  const char *member;
  // Parsed by g_variant_new_parsed, which aborts the program on text it can't parse. The body must
  // therefore be valid GVariant text of the wrong type; a tuple of one element needs its trailing
  // comma.
  const char *body;  // GVariant text
  const char *interface = "org.freedesktop.DBus.ObjectManager";
  bool at_object = false;  // sent at the round's object rather than at the manager
};

// The protocol's bodies are (oa{sa{sv}}) for InterfacesAdded, (oas) for InterfacesRemoved and
// (sa{sv}as) for PropertiesChanged. The rows miss them in different ways: a wrong type, no
// arguments, a missing last argument, or a correct path followed by the wrong container. The
// expected number of drops is computed from the table's size, so a new row needs no other change,
// provided it is malformed.
const MalformedSignal kMalformedSignals[] = {
    {"InterfacesAdded", "('x',)"},
    {"InterfacesAdded", "()"},
    {"InterfacesAdded", "(objectpath '/com/zolt/PolicyKitKelvane/hostile',)"},
    {"InterfacesAdded", "(objectpath '/com/zolt/PolicyKitKelvane/hostile', ['com.zolt.PolicyKitKelvane'])"},
    {"InterfacesRemoved", "('x',)"},
    {"InterfacesRemoved", "()"},
    {"InterfacesRemoved", "(objectpath '/com/zolt/PolicyKitKelvane/first', @a{sa{sv}} {})"},
    {"PropertiesChanged", "(int32 5,)", "org.freedesktop.DBus.Properties", true},
    {"PropertiesChanged", "('com.zolt.PolicyKitKelvane', @a{sv} {})", "org.freedesktop.DBus.Properties",
     true},
    {"PropertiesChanged", "()", "org.freedesktop.DBus.Properties", false},
};

TEST_P(ManagerConstructorTest, DropsMalformedObjectManagerSignals) {
  constexpr int kRounds = 500;  // an object added and removed in each: 1 000 well-formed signals
  // Starts before the manager exists, so no drop line can be missed.
  LogCapture logs;
  GUniqueOutPtr<GError> error;
  GRef<GDBusObjectManager> manager = adopt_ref(GetParam().build(error.out()));
  ASSERT_NE(manager, nullptr) << error_message(error);
  watch_.watch(manager.get());
  {
    SignalCount added(manager.get(), "object-added");
    SignalCount removed(manager.get(), "object-removed");
    for (int round = 0; round < kRounds; round++) {
      // A path of its own for each round keeps one round's signals from being taken for another's.
      const std::string path = std::string(kObjectPath) + "/round" + std::to_string(round);
      // The object is exported before the malformed signals and removed after them, so some of
      // them name an object that exists. Even rounds give it the second interface too.
      export_object(path.c_str(), true, round % 2 == 0);
      on_service([&] {
        for (const MalformedSignal &signal : kMalformedSignals) {
          GUniqueOutPtr<GError> emit_error;
          // Sent over the same connection as the server's own signals, which puts them between
          // this round's added and removed signals. The parsed body is floating and is consumed by
          // the call.
          EXPECT_TRUE(g_dbus_connection_emit_signal(
              service_->connection(), nullptr, signal.at_object ? path.c_str() : kObjectPath,
              signal.interface, signal.member, g_variant_new_parsed(signal.body), emit_error.out()))
              << error_message(emit_error);
        }
      });
      unexport_object(path.c_str());
    }
    // Signals arrive in the order they were sent: once this one is in,
    // every signal before it has been dispatched or dropped.
    export_object(kFirstPath, true, false);
    // The loop above never iterates this thread's context, so the backlog of all rounds is
    // dispatched during this wait. The expected count is 501: 500 rounds and the final object.
    ASSERT_TRUE(run_until([&] { return added.count() == kRounds + 1; })) << added.count() << " added";
    // Needs no wait of its own: the last removal was sent before the final object was announced.
    EXPECT_EQ(removed.count(), kRounds);
  }
  GList *objects = g_dbus_object_manager_get_objects(manager.get());
  ASSERT_EQ(g_list_length(objects), 1u);
  EXPECT_STREQ(g_dbus_object_get_object_path(G_DBUS_OBJECT(objects->data)), kFirstPath);
  g_list_free_full(objects, g_object_unref);
  // Counts lines that begin with the prefix; a line merely containing it further on does not
  // count.
  int dropped = 0;
  for (const std::string &line : logs.messages(G_LOG_LEVEL_DEBUG))
    if (line.rfind("Dropped a malformed ", 0) == 0) dropped++;
  // 500 rounds with 10 rows each make 5000 lines, so every malformed signal is logged exactly
  // once.
  EXPECT_EQ(dropped, kRounds * static_cast<int>(std::size(kMalformedSignals)));
  EXPECT_THAT(problems(logs), IsEmpty());
  unexport_object(kFirstPath);
}

// The filter lives as long as a manager uses the connection: then the
// connection's other users receive every signal again, malformed or not.
TEST_F(ManagerTest, TheSignalFilterGoesWithTheLastManager) {
  GRef<GDBusConnection> connection = adopt_ref(shared_connection());
  struct Seen {
    int malformed = 0;
    int well_formed = 0;
  } seen;
  // Subscribes next to the managers on the connection they share, with no sender given, so any
  // service's signal at this path counts. What this callback sees is what the filter lets through.
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection.get(), nullptr, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", kObjectPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
         gpointer data) {
        // The conditional picks one of the two counters, and the increment outside the parentheses
        // applies to the one picked.
        auto *seen = static_cast<Seen *>(data);
        (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})")) ? seen->well_formed
                                                                          : seen->malformed)++;
      },
      &seen, nullptr);
  auto emit_both = [&] {
    on_service([&] {
      // The malformed body goes first. Once the well-formed one has been counted, the other has
      // been either delivered or dropped, so its counter can be checked without waiting for
      // something that may not come.
      for (const char *body : {"('x',)", "(objectpath '/com/zolt/PolicyKitKelvane/ghost', @a{sa{sv}} {})"})
        EXPECT_TRUE(g_dbus_connection_emit_signal(service_->connection(), nullptr, kObjectPath,
                                                  "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                                  g_variant_new_parsed(body), nullptr));
    });
  };
  auto managers_alive = [&] {
    const std::vector<std::string> alive = watch_.alive();
    // Goes by type name, so other watched objects, such as the server, don't enter the count.
    return std::count(alive.begin(), alive.end(), "ObjectManagerClient");
  };
  {
    GRef<GDBusObjectManager> first = new_manager();
    GRef<GDBusObjectManager> second = new_manager();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Dropping one of two managers must leave the filter in place for the other one.
    second.reset();
    // Releasing the reference may not finish the manager at once, so the test iterates until it is
    // really gone before it emits.
    ASSERT_TRUE(run_until([&] { return managers_alive() == 1; }));
    emit_both();
    ASSERT_TRUE(run_until([&] { return seen.well_formed == 1; }));
    EXPECT_EQ(seen.malformed, 0) << "dropped while a manager uses the connection";
  }
  // The remaining manager was released at the end of the scope above; emitting before it is gone
  // would still meet the filter.
  ASSERT_TRUE(run_until([&] { return managers_alive() == 0; }));
  emit_both();
  ASSERT_TRUE(run_until([&] { return seen.well_formed == 2; }));
  // The first malformed signal was dropped and the second one delivered, which makes 1 rather than
  // 2.
  EXPECT_EQ(seen.malformed, 1) << "the filter outlived the last manager";
  // The callback holds a pointer to a local variable, so the subscription must end inside this
  // function.
  g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
}

// What the owner announces in a well-typed InterfacesAdded: an object
// outside the manager's path, or one with more interfaces than any real
// object has, never reaches GIO (which would follow it, or block the
// host's loop building a proxy per interface).
struct Announcement {
  // Names the test case, both in its suffix and when GoogleTest prints the parameter.
  const char *label;
  const char *object_path;
  // How many interfaces the signal claims for the object, the real one included.
  guint interfaces;
  bool dropped;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failure would print the struct
// as raw bytes.
void PrintTo(const Announcement &a, std::ostream *os) { *os << a.label; }

// The limits are inclusive on both counts: the manager's own path is accepted, and so are 1024
// interfaces, while 1025 are not. The sibling row has a path that starts with the manager's
// characters but does not continue with a slash, so a plain prefix comparison would wrongly take
// it for a path below the manager.
const Announcement kAnnouncements[] = {
    {"Outside", "/evil/outside", 1, true},
    {"Root", "/", 1, true},
    {"SiblingWithTheSamePrefix", "/com/zolt/PolicyKitKelvaneX", 1, true},
    {"TheManagersOwnPath", kObjectPath, 1, false},
    {"Below", "/com/zolt/PolicyKitKelvane/below", 1, false},
    {"AtTheBound", "/com/zolt/PolicyKitKelvane/many", 1024, false},
    {"PastTheBound", "/com/zolt/PolicyKitKelvane/many", 1025, true},
};

// The body of an InterfacesAdded for @path with @n interfaces, the first
// of them com.zolt.PolicyKitKelvane. Floating.
GVariant *interfaces_added(const char *path, guint n) {
  GVariantBuilder interfaces;
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
  for (guint i = 0; i < n; i++) {
    // Names must differ because they are dictionary keys. For n = 1025 they are the real name
    // followed by I1 to I1024.
    const std::string name =
        i == 0 ? std::string(kInterfaceName) : "com.zolt.KelvaneTest.I" + std::to_string(i);
    // Each interface comes with an empty property dictionary, which is enough for the body to have
    // the right type.
    g_variant_builder_add(&interfaces, "{s@a{sv}}", name.c_str(),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  }
  return g_variant_new("(o@a{sa{sv}})", path, g_variant_builder_end(&interfaces));
}

class AnnouncementTest : public ManagerTest, public testing::WithParamInterface<Announcement> {};

// Emits one announcement by hand, follows it with a genuine export as a marker, and then compares
// what the manager holds with what the row expects.
TEST_P(AnnouncementTest, OnlyWhatARealObjectCouldBeReachesGio) {
  const Announcement &announcement = GetParam();
  LogCapture logs;
  // The manager has to exist before the signal is sent. The server knows nothing of the announced
  // object, so a manager built later would not learn of it.
  GRef<GDBusObjectManager> manager = new_manager();
  ASSERT_NE(manager, nullptr);
  {
    SignalCount added(manager.get(), "object-added");
    on_service([&] {
      EXPECT_TRUE(g_dbus_connection_emit_signal(
          service_->connection(), nullptr, kObjectPath, "org.freedesktop.DBus.ObjectManager",
          "InterfacesAdded", interfaces_added(announcement.object_path, announcement.interfaces), nullptr));
    });
    // Signals arrive in order: once this object is in, the one before it
    // has been dispatched or dropped.
    export_object(kFirstPath, true, false);
    ASSERT_TRUE(run_until([&] { return object_at(manager.get(), kFirstPath) != nullptr; }));
    // The marker object always counts for one; the announced object adds a second only if it was
    // let through.
    EXPECT_EQ(added.count(), announcement.dropped ? 1 : 2);
  }
  GRef<GDBusObject> announced = object_at(manager.get(), announcement.object_path);
  if (announcement.dropped) {
    EXPECT_EQ(announced, nullptr);
  } else {
    ASSERT_NE(announced, nullptr);
    GList *interfaces = g_dbus_object_get_interfaces(announced.get());
    // An accepted object keeps its whole list: at the bound, that means 1024 proxies.
    EXPECT_EQ(g_list_length(interfaces), announcement.interfaces);
    g_list_free_full(interfaces, g_object_unref);
  }
  int dropped = 0;
  for (const std::string &line : logs.messages(G_LOG_LEVEL_DEBUG))
    if (line.rfind("Dropped an InterfacesAdded signal", 0) == 0) dropped++;
  // A drop leaves exactly one line, and an accepted announcement leaves none.
  EXPECT_EQ(dropped, announcement.dropped ? 1 : 0);
  EXPECT_THAT(problems(logs), IsEmpty());
  announced.reset();
  unexport_object(kFirstPath);
}

INSTANTIATE_TEST_SUITE_P(Owner, AnnouncementTest, testing::ValuesIn(kAnnouncements),
                         [](const auto &info) { return std::string(info.param.label); });

// Another service's object manager on the same shared connection receives
// what this library's manager is kept from: the checks of what an owner
// announces apply to this library's managers' owners and paths alone.
TEST_F(ManagerTest, AnotherServicesManagerOnTheConnectionKeepsItsSignals) {
  constexpr char kOtherName[] = "com.zolt.KelvaneTestOther";
  // A second thread with its own connection, and so a different sender on the bus. It is declared
  // before the objects that use it and thus destroyed after them.
  ServiceThread other_service;
  other_service.own_name(kOtherName);
  GRef<GDBusObjectManagerServer> other_server;
  other_service.run([&] {
    other_server = adopt_ref(g_dbus_object_manager_server_new("/"));
    g_dbus_object_manager_server_set_connection(other_server.get(), other_service.connection());
  });
  GRef<GDBusConnection> connection = adopt_ref(shared_connection());
  GUniqueOutPtr<GError> error;
  // A plain GIO manager with no proxy-type function, on the same connection object that
  // new_manager() uses below. Both owners' signals therefore pass through the same filter.
  GRef<GDBusObjectManager> other = adopt_ref(g_dbus_object_manager_client_new_sync(
      connection.get(), kFlags, kOtherName, "/", nullptr, nullptr, nullptr, nullptr, error.out()));
  ASSERT_NE(other, nullptr) << error_message(error);
  GRef<GDBusObjectManager> ours = new_manager();
  ASSERT_NE(ours, nullptr);
  LogCapture logs;
  SignalCount other_added(other.get(), "object-added");
  // Both services announce the same two paths with 1025 interfaces. For this library's manager the
  // first breaks the path rule and the size rule, the second only the size rule; for the other
  // manager, rooted at "/", neither applies.
  for (const char *path : {"/evil/outside", "/com/zolt/PolicyKitKelvane/many"}) {
    other_service.run([&] {
      EXPECT_TRUE(g_dbus_connection_emit_signal(other_service.connection(), nullptr, "/",
                                                "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                                interfaces_added(path, 1025), nullptr));
    });
    on_service([&] {
      EXPECT_TRUE(g_dbus_connection_emit_signal(service_->connection(), nullptr, kObjectPath,
                                                "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                                interfaces_added(path, 1025), nullptr));
    });
  }
  ASSERT_TRUE(run_until([&] { return other_added.count() == 2; }));
  // The wait above says nothing about this library's owner, whose signals come from another
  // connection. Its own later export is the marker that its two announcements have been dealt
  // with.
  export_object(kFirstPath, true, false);
  ASSERT_TRUE(run_until([&] { return object_at(ours.get(), kFirstPath) != nullptr; }));
  EXPECT_EQ(object_at(ours.get(), "/evil/outside"), nullptr);
  EXPECT_EQ(object_at(ours.get(), "/com/zolt/PolicyKitKelvane/many"), nullptr);
  GRef<GDBusObject> many =
      adopt_ref(g_dbus_object_manager_get_object(other.get(), "/com/zolt/PolicyKitKelvane/many"));
  ASSERT_NE(many, nullptr);
  GList *interfaces = g_dbus_object_get_interfaces(many.get());
  // The full number shows that the other manager's signal arrived unshortened.
  EXPECT_EQ(g_list_length(interfaces), 1025u);
  g_list_free_full(interfaces, g_object_unref);
  int dropped = 0;
  for (const std::string &line : logs.messages(G_LOG_LEVEL_DEBUG))
    if (line.rfind("Dropped an InterfacesAdded signal", 0) == 0) dropped++;
  // One drop for each of the two announcements from this library's owner; the other service's two
  // leave no line.
  EXPECT_EQ(dropped, 2);
  unexport_object(kFirstPath);
  // Released on the thread that created it, while that thread still runs; the service's destructor
  // comes later.
  other_service.run([&] { other_server.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Constructors, ManagerConstructorTest, testing::ValuesIn(kConstructors),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Changes on an object the client already follows

TEST_F(ManagerTest, RemoteInterfaceChangesNotifyOnlyForPolicyKitKelvane) {
  // Steps through adding the plain interface, removing the typed one, adding it back and removing
  // the plain one. After each step the signal for the interface is awaited first, and then the
  // notify count is compared: 0, 1, 2 and still 2.
  export_object(kFirstPath, true, false);
  {
    GRef<GDBusObjectManager> manager = new_manager();
    ASSERT_NE(manager, nullptr);
    GRef<GDBusObject> object = object_at(manager.get(), kFirstPath);
    ASSERT_NE(object, nullptr);
    // Watched now because the proxy leaves the object in the middle of the test and could not be
    // found later.
    watch_.watch(object_peek_policy_kit_kelvane(OBJECT(object.get())));
    SignalCount notify(object.get(), "notify::policy-kit-kelvane");
    SignalCount added(object.get(), "interface-added");
    SignalCount removed(object.get(), "interface-removed");

    // A plain proxy carries no description: no notify.
    change_object(kFirstPath, [&](ObjectSkeleton *skeleton) {
      GRef<GDBusInterfaceSkeleton> other = adopt_ref(watch_.watch(other_skeleton_new()));
      g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(skeleton), other.get());
    });
    ASSERT_TRUE(run_until([&] { return added.count() == 1; }));
    watch_.watch(added.arguments()[0]);
    EXPECT_EQ(notify.count(), 0);

    change_object(kFirstPath, [](ObjectSkeleton *skeleton) {
      // Setting null removes the interface from the exported object, which reaches the client as
      // InterfacesRemoved.
      object_skeleton_set_policy_kit_kelvane(skeleton, nullptr);
    });
    ASSERT_TRUE(run_until([&] { return removed.count() == 1; }));
    EXPECT_EQ(notify.count(), 1);
    EXPECT_EQ(object_peek_policy_kit_kelvane(OBJECT(object.get())), nullptr);

    change_object(kFirstPath, [&](ObjectSkeleton *skeleton) {
      GRef<PolicyKitKelvane> kelvane = adopt_ref(new_kelvane_skeleton());
      object_skeleton_set_policy_kit_kelvane(skeleton, kelvane.get());
    });
    ASSERT_TRUE(run_until([&] { return added.count() == 2; }));
    EXPECT_EQ(notify.count(), 2);
    // Peeked afresh: the proxy from the start of the test was removed, and the returning interface
    // gets a newly built one.
    PolicyKitKelvane *kelvane = object_peek_policy_kit_kelvane(OBJECT(object.get()));
    ASSERT_NE(kelvane, nullptr);
    watch_.watch(kelvane);
    EXPECT_EQ(G_OBJECT_TYPE(kelvane), TYPE_POLICY_KIT_KELVANE_PROXY);

    change_object(kFirstPath, [](ObjectSkeleton *skeleton) {
      g_dbus_object_skeleton_remove_interface_by_name(G_DBUS_OBJECT_SKELETON(skeleton), kOtherInterfaceName);
    });
    ASSERT_TRUE(run_until([&] { return removed.count() == 2; }));
    EXPECT_EQ(notify.count(), 2);
  }
}

TEST_F(ManagerTest, SettingThePropertyOnAnObjectProxyChangesNothing) {
  export_object(kFirstPath, true, false);
  {
    GRef<GDBusObjectManager> manager = new_manager();
    ASSERT_NE(manager, nullptr);
    GRef<GDBusObject> object = object_at(manager.get(), kFirstPath);
    ASSERT_NE(object, nullptr);
    // Remembered so that the end of the test can show that the same proxy is still in place.
    PolicyKitKelvane *kelvane = object_peek_policy_kit_kelvane(OBJECT(object.get()));
    ASSERT_NE(kelvane, nullptr);
    watch_.watch(kelvane);
    GRef<PolicyKitKelvane> replacement = adopt_ref(watch_.watch(policy_kit_kelvane_skeleton_new()));
    SignalCount added(object.get(), "interface-added");
    SignalCount removed(object.get(), "interface-removed");
    LogCapture logs;

    // Tries both clearing and replacing. The property of a proxy mirrors what the service exports,
    // so each attempt must end in a warning and leave the object alone.
    g_object_set(object.get(), "policy-kit-kelvane", nullptr, nullptr);
    g_object_set(object.get(), "policy-kit-kelvane", replacement.get(), nullptr);

    const auto warning = testing::Field(&LogLine::message,
                                        MatchesRegex(".*object_proxy\\.cpp:[0-9]+: invalid property id 1 for "
                                                     "\"policy-kit-kelvane\" of type 'GParamObject' in "
                                                     "'ObjectProxy'"));
    // Exactly two problems, one for each attempt above.
    EXPECT_THAT(problems(logs), ElementsAre(warning, warning));
    EXPECT_EQ(added.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(object_peek_policy_kit_kelvane(OBJECT(object.get())), kelvane);
    // Only the test's own reference is left, so the refused setter kept none.
    EXPECT_EQ(ref_count(replacement.get()), 1u);
  }
}

// ---------------------------------------------------------------------------
// A failed asynchronous construction hands back no manager and keeps none

struct AsyncConstructor {
  const char *name;
  void (*start)(GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data);
  // Matches start: it takes the result that start's callback received, and returns a full
  // reference or null with the error set.
  GDBusObjectManager *(*finish)(GAsyncResult *res, GError **error);
};

// Does not build on ManagerTest, since no service is needed: the construction is cancelled before
// it begins.
class ManagerAsyncFailureTest : public testing::TestWithParam<AsyncConstructor> {};

TEST_P(ManagerAsyncFailureTest, ACancelledConstructionFailsAndReleasesTheHalfBuiltManager) {
  WeakWatch watch;
  {
    GRef<GCancellable> cancellable = adopt_ref(g_cancellable_new());
    // Cancelling before the start removes any race between the cancellation and a construction
    // that might succeed first.
    g_cancellable_cancel(cancellable.get());
    GRef<GAsyncResult> result = wait_for_result([&](GAsyncReadyCallback callback, gpointer data) {
      GetParam().start(cancellable.get(), callback, data);
    });
    ASSERT_NE(result, nullptr);
    // The source of the result is the manager under construction itself. The call returns a new
    // reference, which is dropped again right after the watch is set, so that the test does not
    // keep the manager alive.
    GRef<GObject> source = adopt_ref(g_async_result_get_source_object(result.get()));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(G_OBJECT_TYPE(source.get()), TYPE_OBJECT_MANAGER_CLIENT);
    watch.watch(source.get());
    source.reset();

    GUniqueOutPtr<GError> error;
    EXPECT_EQ(GetParam().finish(result.get(), error.out()), nullptr);
    EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) << error_message(error);
  }
  // Checked after the result has been freed, since that holds a reference to its source. Iterating
  // gives pending work a chance to let go of the manager too.
  EXPECT_TRUE(run_until([&] { return watch.alive().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Constructors, ManagerAsyncFailureTest,
    testing::Values(
        AsyncConstructor{"New",
                         [](GCancellable *cancellable, GAsyncReadyCallback callback, gpointer data) {
                           // This reference ends when the lambda returns; the construction has to
                           // hold the connection itself for as long as it needs it.
                           GRef<GDBusConnection> connection = adopt_ref(shared_connection());
                           object_manager_client_new(connection.get(), kFlags, kBusName, kObjectPath,
                                                     cancellable, callback, data);
                         },
                         object_manager_client_new_finish},
        AsyncConstructor{"NewForBus",
                         [](GCancellable *cancellable, GAsyncReadyCallback callback, gpointer data) {
                           object_manager_client_new_for_bus(G_BUS_TYPE_SYSTEM, kFlags, kBusName, kObjectPath,
                                                             cancellable, callback, data);
                         },
                         object_manager_client_new_for_bus_finish}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::test
