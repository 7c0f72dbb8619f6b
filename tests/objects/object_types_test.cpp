// Object, ObjectProxy and ObjectSkeleton: registration, the
// "policy-kit-kelvane" property, its setters' warnings and the constructors'
// preconditions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "object_test_support.h"
#include "policykit_kelvane_generated_dbus.h"

namespace kelvane::test {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

constexpr char kPath[] = "/com/zolt/PolicyKitKelvane/object";
// Compared for equality, so an additional flag fails the tests too. G_PARAM_EXPLICIT_NOTIFY, for
// one, would change the notify counts expected further down.
constexpr auto kPropertyFlags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

// g_bus_get_sync shares one connection per bus within the process, so callers receive a reference
// to a common object. A failure is recorded without ending the test, and the caller then gets
// null.
GRef<GDBusConnection> system_connection() {
  GUniqueOutPtr<GError> error;
  GRef<GDBusConnection> connection = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  EXPECT_FALSE(error) << error_message(error);
  return connection;
}

// ---------------------------------------------------------------------------
// Registration

TEST(ObjectRegistrationTest, TypeNames) {
  EXPECT_STREQ(g_type_name(TYPE_OBJECT), "Object");
  EXPECT_STREQ(g_type_name(TYPE_OBJECT_PROXY), "ObjectProxy");
  EXPECT_STREQ(g_type_name(TYPE_OBJECT_SKELETON), "ObjectSkeleton");
  EXPECT_STREQ(g_type_name(TYPE_OBJECT_MANAGER_CLIENT), "ObjectManagerClient");
  // Object is an interface, so its tie to GDBusObject is a prerequisite and not a parent; the next
  // test checks it.
  EXPECT_TRUE(G_TYPE_IS_INTERFACE(TYPE_OBJECT));
  EXPECT_EQ(g_type_parent(TYPE_OBJECT_PROXY), G_TYPE_DBUS_OBJECT_PROXY);
  EXPECT_EQ(g_type_parent(TYPE_OBJECT_SKELETON), G_TYPE_DBUS_OBJECT_SKELETON);
  EXPECT_EQ(g_type_parent(TYPE_OBJECT_MANAGER_CLIENT), G_TYPE_DBUS_OBJECT_MANAGER_CLIENT);
}

TEST(ObjectRegistrationTest, ObjectRequiresGObjectAndGDBusObject) {
  guint n = 0;
  GType *prerequisites = g_type_interface_prerequisites(TYPE_OBJECT, &n);
  std::vector<GType> found(prerequisites, prerequisites + n);
  g_free(prerequisites);
  // GLib keeps prerequisites sorted by type id and lists the instantiable
  // one last, whatever the order they were added in.
  EXPECT_THAT(found, UnorderedElementsAre(G_TYPE_OBJECT, G_TYPE_DBUS_OBJECT));
  // g_type_is_a also follows the prerequisites of an interface, so these hold although neither
  // type is a parent of Object.
  EXPECT_TRUE(g_type_is_a(TYPE_OBJECT, G_TYPE_OBJECT));
  EXPECT_TRUE(g_type_is_a(TYPE_OBJECT, G_TYPE_DBUS_OBJECT));
}

TEST(ObjectRegistrationTest, ObjectDeclaresThePolicyKitKelvaneProperty) {
  // Taking a reference on the default interface runs its initialiser, which is where interface
  // properties get installed. The lookup below therefore needs no implementing class to be loaded
  // first.
  gpointer iface = g_type_default_interface_ref(TYPE_OBJECT);
  GParamSpec *pspec = g_object_interface_find_property(iface, "policy-kit-kelvane");
  ASSERT_NE(pspec, nullptr);
  EXPECT_STREQ(g_param_spec_get_name(pspec), "policy-kit-kelvane");
  EXPECT_STREQ(g_param_spec_get_nick(pspec), "policy-kit-kelvane");
  EXPECT_STREQ(g_param_spec_get_blurb(pspec), "policy-kit-kelvane");
  EXPECT_TRUE(G_IS_PARAM_SPEC_OBJECT(pspec));
  EXPECT_EQ(pspec->value_type, TYPE_POLICY_KIT_KELVANE);
  EXPECT_EQ(pspec->flags, kPropertyFlags);
  guint n = 0;
  // Only the count matters here. The returned array belongs to the caller and is freed at once,
  // while the param specs in it do not.
  g_free(g_object_interface_list_properties(iface, &n));
  EXPECT_EQ(n, 1u);
  g_type_default_interface_unref(iface);
}

// The type is kept as a getter function and not as a GType, so building the table does not
// register it. The object from make carries a reference that the test adopts.
struct ObjectClassCase {
  const char *name;
  GType (*type)();
  GObject *(*make)();
};

class ObjectClassTest : public testing::TestWithParam<ObjectClassCase> {};

TEST_P(ObjectClassTest, ImplementsObjectAndOverridesThePropertyAsIdOne) {
  const GType type = GetParam().type();
  EXPECT_TRUE(g_type_is_a(type, TYPE_OBJECT));
  EXPECT_TRUE(g_type_is_a(type, G_TYPE_DBUS_OBJECT));
  GRef<GObject> object = adopt_ref(GetParam().make());
  ASSERT_NE(object, nullptr);
  GObjectClass *klass = G_OBJECT_GET_CLASS(object.get());

  // The class exposes the interface's own declaration.
  gpointer iface = g_type_default_interface_ref(TYPE_OBJECT);
  GParamSpec *declared = g_object_interface_find_property(iface, "policy-kit-kelvane");
  g_type_default_interface_unref(iface);
  GParamSpec *pspec = g_object_class_find_property(klass, "policy-kit-kelvane");
  ASSERT_NE(pspec, nullptr);
  // The lookup follows an override to the param spec it redirects to, so the pointers match. A
  // separate property of the same name installed by the class would compare unequal.
  EXPECT_EQ(pspec, declared);
  EXPECT_EQ(pspec->flags, kPropertyFlags);

  // GObject hides the override record itself; the id it assigned is the
  // one it hands to the class's getter, so watch the getter for a moment.
  static guint seen_id;
  static GObjectGetPropertyFunc original;
  // The statics outlive a single case, so without this reset the second class could pass on the id
  // left behind by the first.
  seen_id = 0;
  original = klass->get_property;
  // The class slot takes a plain C function pointer, and a lambda converts to one only when it
  // captures nothing. That is why the id and the original getter travel through statics.
  klass->get_property = [](GObject *gobject, guint id, GValue *value, GParamSpec *param) {
    seen_id = id;
    original(gobject, id, value, param);
  };
  PolicyKitKelvane *value = nullptr;
  g_object_get(object.get(), "policy-kit-kelvane", &value, nullptr);
  // The class structure is shared by all instances of the type, so the getter has to be put back
  // before later tests read a property.
  klass->get_property = original;
  EXPECT_EQ(seen_id, 1u);
  EXPECT_EQ(value, nullptr);
}

// The last argument turns each name into part of the test's name, so names must be unique within
// the table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Classes, ObjectClassTest,
    testing::Values(ObjectClassCase{"ObjectProxy", object_proxy_get_type,
                                    [] {
                                      // The temporary reference to the connection ends with this
                                      // statement; GDBusObjectProxy holds one of its own.
                                      return G_OBJECT(object_proxy_new(system_connection().get(), kPath));
                                    }},
                    ObjectClassCase{"ObjectSkeleton", object_skeleton_get_type,
                                    [] { return G_OBJECT(object_skeleton_new(kPath)); }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Constructors

TEST(ObjectConstructorTest, ObjectProxyNewBuildsAProxyOnTheConnectionAndPath) {
  // Declared outside the block so that it outlives the references taken inside. Once those are
  // gone a leaked proxy would still be listed by alive(), and the failure would show its type
  // name.
  WeakWatch watch;
  {
    GRef<GDBusConnection> connection = system_connection();
    ASSERT_NE(connection, nullptr);
    GRef<ObjectProxy> proxy = adopt_ref(watch.watch(object_proxy_new(connection.get(), kPath)));
    ASSERT_NE(proxy, nullptr);
    // Compares the exact type, which g_type_is_a would not do: an instance of a subclass fails
    // here.
    EXPECT_EQ(G_OBJECT_TYPE(proxy.get()), TYPE_OBJECT_PROXY);
    EXPECT_STREQ(g_dbus_object_get_object_path(G_DBUS_OBJECT(proxy.get())), kPath);
    EXPECT_EQ(g_dbus_object_proxy_get_connection(G_DBUS_OBJECT_PROXY(proxy.get())), connection.get());
    EXPECT_EQ(proxy->priv, nullptr);
    EXPECT_EQ(object_peek_policy_kit_kelvane(OBJECT(proxy.get())), nullptr);
  }
  EXPECT_THAT(watch.alive(), IsEmpty());
}

TEST(ObjectConstructorTest, ObjectSkeletonNewBuildsASkeletonAtThePath) {
  WeakWatch watch;
  {
    // watch() returns the pointer it was given and takes no strong reference, so adopt_ref still
    // receives the constructor's only one.
    GRef<ObjectSkeleton> object = adopt_ref(watch.watch(object_skeleton_new(kPath)));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(G_OBJECT_TYPE(object.get()), TYPE_OBJECT_SKELETON);
    EXPECT_STREQ(g_dbus_object_get_object_path(G_DBUS_OBJECT(object.get())), kPath);
    EXPECT_EQ(object->priv, nullptr);
  }
  EXPECT_THAT(watch.alive(), IsEmpty());
}

// The result is a gpointer so that both constructors fit one table. The critical is matched as a
// whole message, which g_return_val_if_fail builds from the function name and the source text of
// the check, down to the space before the parenthesis.
struct PreconditionCase {
  const char *name;
  std::function<gpointer()> call;
  const char *critical;
};

class ObjectPreconditionTest : public testing::TestWithParam<PreconditionCase> {};

TEST_P(ObjectPreconditionTest, LogsGLibsCriticalAndReturnsNull) {
  LogCapture logs;
  gpointer result = GetParam().call();
  EXPECT_EQ(result, nullptr);
  // Reached with an object only when a check let the call through; releasing it keeps a failing
  // case from leaking as well.
  if (result != nullptr) g_object_unref(result);
  EXPECT_THAT(logs.messages(G_LOG_LEVEL_CRITICAL), ElementsAre(GetParam().critical));
  // Stops the test on a mismatch, because the next line indexes the first entry. It also rules out
  // a warning beside the expected critical.
  ASSERT_EQ(problems(logs).size(), 1u);
  EXPECT_EQ(problems(logs)[0].domain, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectPreconditionTest,
    testing::Values(
        PreconditionCase{"ProxyWithoutConnection", [] { return gpointer(object_proxy_new(nullptr, kPath)); },
                         "object_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"},
        PreconditionCase{"ProxyWithAPlainObjectForConnection",
                         [] {
                           // The type check reads the class pointer of the instance, so the wrong
                           // argument has to be a live GObject. The cast merely gets it past the
                           // compiler.
                           GRef<GObject> plain = adopt_ref(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
                           return gpointer(
                               object_proxy_new(reinterpret_cast<GDBusConnection *>(plain.get()), kPath));
                         },
                         "object_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed"},
        PreconditionCase{"ProxyPathWithoutLeadingSlash",
                         [] {
                           // A real connection leaves the path as the only bad argument, so the
                           // critical has to come from the path check.
                           GRef<GDBusConnection> connection = system_connection();
                           return gpointer(object_proxy_new(connection.get(), "com/zolt/PolicyKitKelvane"));
                         },
                         "object_proxy_new: assertion 'g_variant_is_object_path (object_path)' failed"},
        PreconditionCase{"SkeletonPathWithoutLeadingSlash",
                         [] { return gpointer(object_skeleton_new("com/zolt/PolicyKitKelvane")); },
                         "object_skeleton_new: assertion 'g_variant_is_object_path (object_path)' failed"},
        PreconditionCase{"SkeletonPathWithTrailingSlash",
                         [] { return gpointer(object_skeleton_new("/com/zolt/")); },
                         "object_skeleton_new: assertion 'g_variant_is_object_path (object_path)' failed"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The "policy-kit-kelvane" property of ObjectSkeleton

class ObjectSkeletonPropertyTest : public testing::Test {
 protected:
  // Runs after the test body has returned, when its local GRef and SignalCount objects have
  // dropped their references. Whatever is still alive then is held by a reference nobody released.
  void TearDown() override { EXPECT_THAT(watch_.alive(), IsEmpty()); }

  GRef<ObjectSkeleton> new_object() { return adopt_ref(watch_.watch(object_skeleton_new(kPath))); }
  GRef<PolicyKitKelvane> new_skeleton() { return adopt_ref(watch_.watch(policy_kit_kelvane_skeleton_new())); }
  GRef<GDBusInterfaceSkeleton> new_other() { return adopt_ref(watch_.watch(other_skeleton_new())); }

  // g_object_get returns a new reference for an object property, so a non-null result must be
  // adopted by the caller.
  static PolicyKitKelvane *read_property(ObjectSkeleton *object) {
    PolicyKitKelvane *value = nullptr;
    g_object_get(object, "policy-kit-kelvane", &value, nullptr);
    return value;
  }

  // The list comes with a reference on each interface. Both are released here, or later ref_count
  // checks on the same skeletons would be one too high.
  static guint n_interfaces(gpointer object) {
    GList *interfaces = g_dbus_object_get_interfaces(G_DBUS_OBJECT(object));
    const guint n = g_list_length(interfaces);
    g_list_free_full(interfaces, g_object_unref);
    return n;
  }

  WeakWatch watch_;
};

TEST_F(ObjectSkeletonPropertyTest, SetReplaceAndClearTheSkeleton) {
  GRef<ObjectSkeleton> object = new_object();
  GRef<PolicyKitKelvane> first = new_skeleton();
  GRef<PolicyKitKelvane> second = new_skeleton();
  Object *as_object = OBJECT(object.get());
  // These counters hold references on the object and not on the skeletons, so the ref_count checks
  // on first and second are unaffected by them.
  SignalCount notify(object.get(), "notify::policy-kit-kelvane");
  SignalCount added(object.get(), "interface-added");
  SignalCount removed(object.get(), "interface-removed");

  // The three ways to read the value differ in ownership: the property and the get function return
  // a reference, peek does not. All of them give null before anything is set.
  EXPECT_EQ(read_property(object.get()), nullptr);
  EXPECT_EQ(object_get_policy_kit_kelvane(as_object), nullptr);
  EXPECT_EQ(object_peek_policy_kit_kelvane(as_object), nullptr);

  // Set: the object holds one reference of its own.
  object_skeleton_set_policy_kit_kelvane(object.get(), first.get());
  EXPECT_EQ(notify.count(), 1);
  EXPECT_THAT(added.arguments(), ElementsAre(first.get()));
  EXPECT_EQ(removed.count(), 0);
  EXPECT_EQ(ref_count(first.get()), 2u);
  EXPECT_EQ(g_dbus_interface_get_object(G_DBUS_INTERFACE(first.get())), G_DBUS_OBJECT(object.get()));
  {
    GRef<PolicyKitKelvane> got = adopt_ref(object_get_policy_kit_kelvane(as_object));
    EXPECT_EQ(got.get(), first.get());
    EXPECT_EQ(ref_count(first.get()), 3u);
    GRef<PolicyKitKelvane> read = adopt_ref(read_property(object.get()));
    EXPECT_EQ(read.get(), first.get());
    // Two from before, one in got and one in read make four; leaving the block drops the count
    // back to two.
    EXPECT_EQ(ref_count(first.get()), 4u);
  }
  EXPECT_EQ(object_peek_policy_kit_kelvane(as_object), first.get());
  // Still two after the peek above, which shows that it borrows the pointer without taking a
  // reference.
  EXPECT_EQ(ref_count(first.get()), 2u);

  // Replace: the first is removed and released, the second added.
  object_skeleton_set_policy_kit_kelvane(object.get(), second.get());
  // A replacement is one removal and one addition, yet it raises the count only from 1 to 2.
  // g_object_set freezes notification while it runs, so repeated announcements of one property
  // merge into one.
  EXPECT_EQ(notify.count(), 2);
  EXPECT_THAT(removed.arguments(), ElementsAre(first.get()));
  // arguments() accumulates over the whole test, so first is still listed from the initial set.
  EXPECT_THAT(added.arguments(), ElementsAre(first.get(), second.get()));
  EXPECT_EQ(ref_count(first.get()), 1u);
  EXPECT_EQ(ref_count(second.get()), 2u);
  EXPECT_EQ(object_peek_policy_kit_kelvane(as_object), second.get());
  EXPECT_EQ(n_interfaces(object.get()), 1u);

  // Clear.
  object_skeleton_set_policy_kit_kelvane(object.get(), nullptr);
  EXPECT_EQ(notify.count(), 3);
  EXPECT_THAT(removed.arguments(), ElementsAre(first.get(), second.get()));
  // Only the test's own reference is left, so the object kept none after the removal.
  EXPECT_EQ(ref_count(second.get()), 1u);
  EXPECT_EQ(object_peek_policy_kit_kelvane(as_object), nullptr);
  EXPECT_EQ(read_property(object.get()), nullptr);
  EXPECT_EQ(n_interfaces(object.get()), 0u);
}

TEST_F(ObjectSkeletonPropertyTest, ClearingRemovesOnlyThisInterfaceAndNothingWhenAbsent) {
  GRef<ObjectSkeleton> object = new_object();
  GRef<GDBusInterfaceSkeleton> other = new_other();
  g_dbus_object_skeleton_add_interface(G_DBUS_OBJECT_SKELETON(object.get()), other.get());
  // Connected after the other interface was added, so that addition is not counted and the
  // expected number stays zero.
  SignalCount removed(object.get(), "interface-removed");
  SignalCount added(object.get(), "interface-added");
  SignalCount notify(object.get(), "notify::policy-kit-kelvane");
  LogCapture logs;

  object_skeleton_set_policy_kit_kelvane(object.get(), nullptr);
  object_skeleton_set_policy_kit_kelvane(object.get(), nullptr);

  EXPECT_EQ(removed.count(), 0);
  EXPECT_EQ(added.count(), 0);
  // GObject itself announces every set of a property that has no explicit
  // notification, even one that changes nothing: one notify per call, and
  // none from the object, since no interface came or went.
  EXPECT_EQ(notify.count(), 2);
  EXPECT_EQ(n_interfaces(object.get()), 1u);
  GRef<GDBusInterface> kept =
      adopt_ref(g_dbus_object_get_interface(G_DBUS_OBJECT(object.get()), kOtherInterfaceName));
  EXPECT_EQ(kept.get(), G_DBUS_INTERFACE(other.get()));
  EXPECT_THAT(problems(logs), IsEmpty());
}

// Interfaces added and removed with GIO's own calls: the object announces
// "policy-kit-kelvane" only for this library's description, and does not
// read a plain GIO record as one.
struct DirectInterfaceCase {
  const char *name;
  GDBusInterfaceSkeleton *(*make)();
  int notifies;  // per addition and per removal
};

// Inherits the factories and the leak check from the property fixture. WithParamInterface adds
// just the parameter, whereas TestWithParam would bring in a second testing::Test base.
class ObjectSkeletonDirectInterfaceTest : public ObjectSkeletonPropertyTest,
                                          public testing::WithParamInterface<DirectInterfaceCase> {};

TEST_P(ObjectSkeletonDirectInterfaceTest, NotifiesOnlyForThisLibrarysDescription) {
  GRef<ObjectSkeleton> object = new_object();
  GRef<GDBusInterfaceSkeleton> interface = adopt_ref(watch_.watch(GetParam().make()));
  GDBusObjectSkeleton *skeleton = G_DBUS_OBJECT_SKELETON(object.get());
  SignalCount any_notify(object.get(), "notify");
  SignalCount notify(object.get(), "notify::policy-kit-kelvane");
  SignalCount added(object.get(), "interface-added");
  SignalCount removed(object.get(), "interface-removed");

  // GIO's call sets no property on the object, so any notify counted here is the object's own
  // reaction to the interface and not GObject's automatic one.
  g_dbus_object_skeleton_add_interface(skeleton, interface.get());
  EXPECT_EQ(added.count(), 1);
  EXPECT_EQ(notify.count(), GetParam().notifies);
  g_dbus_object_skeleton_remove_interface(skeleton, interface.get());
  EXPECT_EQ(removed.count(), 1);
  // The count carries on from the addition: 1 then 2 for this library's description, 0 then 0 for
  // the plain record.
  EXPECT_EQ(notify.count(), 2 * GetParam().notifies);
  // A handler connected to notify without a detail runs for every property, so equal counts mean
  // that no other property was announced.
  EXPECT_EQ(any_notify.count(), notify.count());
}

INSTANTIATE_TEST_SUITE_P(Descriptions, ObjectSkeletonDirectInterfaceTest,
                         testing::Values(DirectInterfaceCase{"ThisLibrarys",
                                                             [] {
                                                               return G_DBUS_INTERFACE_SKELETON(
                                                                   policy_kit_kelvane_skeleton_new());
                                                             },
                                                             1},
                                         DirectInterfaceCase{"PlainGio", other_skeleton_new, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ObjectSkeletonPropertyTest, AWrongInterfaceTypeIsReportedAndAddedAllTheSame) {
  GRef<ObjectSkeleton> object = new_object();
  GRef<GDBusInterfaceSkeleton> other = new_other();
  SignalCount added(object.get(), "interface-added");
  SignalCount notify(object.get(), "notify::policy-kit-kelvane");
  GObjectClass *klass = G_OBJECT_GET_CLASS(object.get());
  GParamSpec *pspec = g_object_class_find_property(klass, "policy-kit-kelvane");
  ASSERT_NE(pspec, nullptr);

  // GObject's property machinery refuses a value that is not a
  // PolicyKitKelvane before it reaches the class, so hand the setter such a
  // value directly, as a subclass chaining up would.
  GValue value = G_VALUE_INIT;
  // The value is initialised for plain GObject because g_value_set_object checks the object
  // against the value's type, and would refuse other in a value meant for PolicyKitKelvane.
  g_value_init(&value, G_TYPE_OBJECT);
  g_value_set_object(&value, other.get());
  {
    LogCapture logs;
    // One is the property id that the override test establishes for this class. Calling the setter
    // directly also bypasses GObject's automatic notify, which is why a count of zero can be
    // expected at the end.
    klass->set_property(G_OBJECT(object.get()), 1, &value, pspec);
    EXPECT_THAT(logs.messages(G_LOG_LEVEL_WARNING),
                ElementsAre(AllOf(HasSubstr("object_skeleton_set_property"),
                                  HasSubstr("IS_POLICY_KIT_KELVANE (interface)"))));
    EXPECT_EQ(problems(logs).size(), 1u);
  }
  // The value holds a reference of its own on other; unless it is dropped, TearDown would find the
  // skeleton alive.
  g_value_unset(&value);

  // The warning does not stop the setter: the interface is added and can be looked up under its
  // own name.
  EXPECT_THAT(added.arguments(), ElementsAre(other.get()));
  GRef<GDBusInterface> found =
      adopt_ref(g_dbus_object_get_interface(G_DBUS_OBJECT(object.get()), kOtherInterfaceName));
  EXPECT_EQ(found.get(), G_DBUS_INTERFACE(other.get()));
  // Its description is a plain GIO record: no notify for it.
  EXPECT_EQ(notify.count(), 0);
}

// The public setter goes through g_object_set, whose value collection
// refuses an object of the wrong type before the class's setter runs.
TEST_F(ObjectSkeletonPropertyTest, ThePublicSetterLetsGObjectRefuseAWrongType) {
  GRef<ObjectSkeleton> object = new_object();
  GRef<GDBusInterfaceSkeleton> other = new_other();
  SignalCount added(object.get(), "interface-added");
  LogCapture logs;

  // The cast hides the mismatch from the compiler so that it is caught at run time.
  object_skeleton_set_policy_kit_kelvane(object.get(), reinterpret_cast<PolicyKitKelvane *>(other.get()));

  // Expects exactly one entry, so the warning from the class's own setter, seen in the previous
  // test, must not appear here. The message names the actual type first and the expected one
  // second.
  EXPECT_THAT(problems(logs),
              ElementsAre(testing::Field(&LogLine::message,
                                         "g_object_set_valist: invalid object type 'KelvaneTestOther' "
                                         "for value type 'PolicyKitKelvane'")));
  EXPECT_EQ(added.count(), 0);
  EXPECT_EQ(n_interfaces(object.get()), 0u);
}

// ---------------------------------------------------------------------------
// The manager's proxy-type table

struct ProxyTypeCase {
  const char *name;
  const char *interface_name;
  GType (*expected)();
};

// Each case varies only the interface name; the manager, the path and the user data stay the same.
class ProxyTypeTest : public testing::TestWithParam<ProxyTypeCase> {};

TEST_P(ProxyTypeTest, MapsTheInterfaceName) {
  const GType expected = GetParam().expected();
  // The manager and the user data are null, so the expected type has to follow from the interface
  // name without them.
  EXPECT_EQ(object_manager_client_get_proxy_type(nullptr, kPath, GetParam().interface_name, nullptr),
            expected)
      << g_type_name(expected);
}

// A null name asks for the type of the object proxy itself, while a string asks for the type of an
// interface proxy. Names other than this interface's own fall back to plain GDBusProxy, the empty
// one included. OtherCase and Prefix rule out a match that ignores case or accepts just the
// beginning of the name.
INSTANTIATE_TEST_SUITE_P(
    Names, ProxyTypeTest,
    testing::Values(ProxyTypeCase{"NullIsTheObject", nullptr, object_proxy_get_type},
                    ProxyTypeCase{"ThisInterface", kInterfaceName, policy_kit_kelvane_proxy_get_type},
                    ProxyTypeCase{"Properties", "org.freedesktop.DBus.Properties", g_dbus_proxy_get_type},
                    ProxyTypeCase{"Other", kOtherInterfaceName, g_dbus_proxy_get_type},
                    ProxyTypeCase{"OtherCase", "com.zolt.policykitkelvane", g_dbus_proxy_get_type},
                    ProxyTypeCase{"Prefix", "com.zolt.PolicyKit", g_dbus_proxy_get_type},
                    ProxyTypeCase{"Empty", "", g_dbus_proxy_get_type}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::test
