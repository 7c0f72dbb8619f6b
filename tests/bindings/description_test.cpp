// The static description of com.zolt.PolicyKitKelvane, as the library holds
// it and as an exported skeleton publishes it to a peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface_description.h"
#include "policykit_kelvane_generated_dbus.h"
#include "service.h"

// A class that implements the interface, as a user of the hook would write it.
struct TestImplementation {
  // GObject needs the parent instance first, so that one pointer serves as both types.
  GObject parent;
};
// The G_DEFINE_TYPE macros find this struct by its name, the instance type's name plus "Class".
struct TestImplementationClass {
  GObjectClass parent;
};
// The slots stay NULL: the property test needs a class that has the interface, not one that
// answers calls.
static void test_implementation_iface_init(PolicyKitKelvaneIface * /*iface*/) {}
// Generates test_implementation_get_type(), through which OverrideProperties reaches the class.
G_DEFINE_TYPE_WITH_CODE(TestImplementation, test_implementation, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(TYPE_POLICY_KIT_KELVANE, test_implementation_iface_init))
static void test_implementation_init(TestImplementation * /*self*/) {}
static void test_implementation_class_init(TestImplementationClass * /*klass*/) {}

namespace kelvane::test {
namespace {

struct ExpectedArg {
  const char *name;
  const char *signature;
};

// One expected method, checked three ways: against the library's static record, against the
// published XML line by line, and against that XML parsed back by GIO.
struct ExpectedMethod {
  const char *name;
  std::vector<ExpectedArg> in;  // empty: the list pointer is NULL
  std::vector<ExpectedArg> out;
  const char *symbol;
  const char *handler_signal;
};

// The order of the entries counts, because the tests compare them by index with the library's list
// and with the order of elements in the XML.
const std::vector<ExpectedMethod> &expected_methods() {
  static const std::vector<ExpectedMethod> methods = {
      {"GetParameter",
       {{"name", "s"}},
       {{"value", "s"}},
       "policykit_kelvane_get_parameter",
       "handle-get-parameter"},
      {"GetParameters",
       {{"parameters", "as"}},
       {{"values", "a{ss}"}},
       "policykit_kelvane_get_parameters",
       "handle-get-parameters"},
      {"SetParameter",
       {{"name", "s"}, {"value", "s"}},
       {{"value", "i"}},
       "policykit_kelvane_set_parameter",
       "handle-set-parameter"},
      {"SynchParameters",
       {},
       {{"value", "i"}},
       "policykit_kelvane_synch_parameters",
       "handle-synch-parameters"},
  };
  return methods;
}

constexpr char kCSymbol[] = "org.freedesktop.DBus.GLib.CSymbol";
constexpr char kAsync[] = "org.freedesktop.DBus.GLib.Async";

// Counts the entries of a NULL-terminated pointer array of whatever element type. g_strv_length()
// only looks for the terminating NULL and never reads what the entries point to, so the cast works
// for info records too. A NULL list counts as 0.
gsize length(gpointer *list) { return list != nullptr ? g_strv_length(reinterpret_cast<gchar **>(list)) : 0; }

// Views the public record as the larger one around it, to reach hyphenated_name; this relies on
// the public record being the larger one's first member.
const InterfaceEntry *entry() {
  return reinterpret_cast<const InterfaceEntry *>(policy_kit_kelvane_interface_info());
}

TEST(Description, InterfaceRecord) {
  GDBusInterfaceInfo *info = policy_kit_kelvane_interface_info();
  ASSERT_NE(info, nullptr);
  // A second call has to give the same pointer: there is one record, not a copy per caller.
  EXPECT_EQ(info, policy_kit_kelvane_interface_info());
  // GIO takes a count of -1 to mean a statically allocated record, which its ref and unref
  // functions leave alone.
  EXPECT_EQ(info->ref_count, -1);
  EXPECT_STREQ(info->name, "com.zolt.PolicyKitKelvane");
  EXPECT_EQ(info->signals, nullptr);
  EXPECT_EQ(info->properties, nullptr);
  EXPECT_EQ(info->annotations, nullptr);
  EXPECT_STREQ(entry()->hyphenated_name, "policy-kit-kelvane");
  ASSERT_EQ(length(reinterpret_cast<gpointer *>(info->methods)), expected_methods().size());
}

// Compares one argument list with its expectation. A failed ASSERT in here returns from this
// helper only, so the calling test goes on with its other checks; the trace tells "in" from "out".
void expect_args(GDBusArgInfo **args, const std::vector<ExpectedArg> &expected, const char *method) {
  SCOPED_TRACE(method);
  if (expected.empty()) {
    EXPECT_EQ(args, nullptr) << "a method without arguments has no list at all";
    return;
  }
  // Stops before the loop can index past the end of a list that is too short.
  ASSERT_EQ(length(reinterpret_cast<gpointer *>(args)), expected.size());
  for (gsize i = 0; i < expected.size(); i++) {
    // The list is typed as GDBusArgInfo, but each entry is the parent_struct of an ArgEntry, which
    // also holds pass_as_variant.
    const auto *arg = reinterpret_cast<const ArgEntry *>(args[i]);
    EXPECT_EQ(arg->parent_struct.ref_count, -1);
    EXPECT_STREQ(arg->parent_struct.name, expected[i].name);
    EXPECT_STREQ(arg->parent_struct.signature, expected[i].signature);
    EXPECT_EQ(arg->parent_struct.annotations, nullptr);
    EXPECT_FALSE(arg->pass_as_variant);
  }
}

TEST(Description, MethodRecordsInOrder) {
  GDBusInterfaceInfo *info = policy_kit_kelvane_interface_info();
  for (gsize i = 0; i < expected_methods().size(); i++) {
    const ExpectedMethod &expected = expected_methods()[i];
    SCOPED_TRACE(expected.name);
    // Guards the dereferences below when the list is shorter than the table.
    ASSERT_NE(info->methods[i], nullptr);
    const auto *method = reinterpret_cast<const MethodEntry *>(info->methods[i]);
    EXPECT_EQ(method->parent_struct.ref_count, -1);
    EXPECT_STREQ(method->parent_struct.name, expected.name);
    EXPECT_STREQ(method->handler_signal, expected.handler_signal);
    EXPECT_FALSE(method->pass_fd_list);
    expect_args(method->parent_struct.in_args, expected.in, "in");
    expect_args(method->parent_struct.out_args, expected.out, "out");

    GDBusAnnotationInfo **annotations = method->parent_struct.annotations;
    // Exactly two, so that the fixed indexes 0 and 1 below are valid. CSymbol has to come first,
    // as in the XML.
    ASSERT_EQ(length(reinterpret_cast<gpointer *>(annotations)), 2u);
    EXPECT_STREQ(annotations[0]->key, kCSymbol);
    EXPECT_STREQ(annotations[0]->value, expected.symbol);
    EXPECT_STREQ(annotations[1]->key, kAsync);
    EXPECT_STREQ(annotations[1]->value, "");
    for (int a = 0; a < 2; a++) {
      EXPECT_EQ(annotations[a]->ref_count, -1);
      EXPECT_EQ(annotations[a]->annotations, nullptr);
    }
    // GIO's own lookup finds the same record.
    EXPECT_EQ(g_dbus_interface_info_lookup_method(info, expected.name), info->methods[i]);
  }
  // With four methods expected, index 4 has to hold the terminating NULL.
  EXPECT_EQ(info->methods[expected_methods().size()], nullptr);
}

// Both lists are NULL in the record, so a lookup has to cope with that and return NULL. The names
// include ones that do exist as a method, as arguments and as the hyphenated interface name, to
// show that none of them leaks into the signals or properties.
TEST(Description, SignalAndPropertyLookupsFindNothing) {
  GDBusInterfaceInfo *info = policy_kit_kelvane_interface_info();
  for (const char *name : {"GetParameter", "ParameterChanged", "name", "value", "policy-kit-kelvane", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(g_dbus_interface_info_lookup_signal(info, name), nullptr);
    EXPECT_EQ(g_dbus_interface_info_lookup_property(info, name), nullptr);
  }
}

// The id handed to the override function and the id it should return as the last one used.
struct OverrideCase {
  guint first_id;
  guint last_id;
};

class OverrideProperties : public testing::TestWithParam<OverrideCase> {};

// The interface has no properties, so no id is consumed and the last one used is the one before
// the first: 10 gives 9, and 1 gives 0. For 0 the unsigned subtraction wraps round to G_MAXUINT.
// Counting the class's properties before and after shows that none was installed.
TEST_P(OverrideProperties, TakesNoIdAndLeavesTheClassAlone) {
  GUniquePtr<GTypeClass> klass(static_cast<GTypeClass *>(g_type_class_ref(test_implementation_get_type())));
  guint before = 0;
  // Only the count is wanted, so the returned array is freed at once.
  g_free(g_object_class_list_properties(G_OBJECT_CLASS(klass.get()), &before));

  EXPECT_EQ(policy_kit_kelvane_override_properties(G_OBJECT_CLASS(klass.get()), GetParam().first_id),
            GetParam().last_id);

  guint after = 0;
  g_free(g_object_class_list_properties(G_OBJECT_CLASS(klass.get()), &after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(g_object_class_find_property(G_OBJECT_CLASS(klass.get()), "policy-kit-kelvane"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(FirstIds, OverrideProperties,
                         testing::Values(OverrideCase{1, 0}, OverrideCase{10, 9}, OverrideCase{0, G_MAXUINT}),
                         [](const auto &info) { return "first_" + std::to_string(info.param.first_id); });

// The introspection XML of an exported skeleton, fetched by a real peer.
std::string introspect(const char *path) {
  GUniqueOutPtr<GError> error;
  // This needs a reachable system bus with the service's name on it. A failure is reported here
  // and the caller gets an empty string.
  GRef<GDBusConnection> bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  EXPECT_NE(bus, nullptr);
  if (bus == nullptr) return {};
  // The call blocks this thread until the answer comes, so the skeleton has to be served from
  // another one.
  GRef<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      bus.get(), kBusName, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  // The message is evaluated only when the check fails, which is when error is set.
  EXPECT_FALSE(error) << error->message;
  if (reply == nullptr) return {};
  const gchar *xml = nullptr;
  // The text is borrowed from the reply; returning it as a std::string copies it before the reply
  // is released.
  g_variant_get(reply.get(), "(&s)", &xml);
  return xml;
}

// The interface's elements in document order, one line each.
struct Walk {
  // True between the start and end tags of the interface under test.
  bool inside = false;
  std::vector<std::string> lines;
};

// Turns each start tag inside the interface into one line. An element of an unexpected kind, such
// as a signal or a property, is recorded by its bare name, so that it breaks the comparison
// instead of passing unseen.
void on_start(GMarkupParseContext * /*context*/, const gchar *element, const gchar **names,
              const gchar **values, gpointer data, GError ** /*error*/) {
  auto *walk = static_cast<Walk *>(data);
  auto attribute = [&](const char *wanted) -> std::string {
    for (gsize i = 0; names[i] != nullptr; i++)
      if (g_strcmp0(names[i], wanted) == 0) return values[i];
    // A missing attribute shows up as "-" in the line and so as a readable mismatch.
    return "-";
  };
  const std::string name(element);
  // The XML also describes other interfaces, such as the standard D-Bus ones; the flag keeps their
  // elements out of the walk.
  if (name == "interface") walk->inside = attribute("name") == kInterfaceName;
  if (!walk->inside) return;
  if (name == "method")
    walk->lines.push_back("method " + attribute("name"));
  else if (name == "annotation")
    walk->lines.push_back("  annotation " + attribute("name") + "=\"" + attribute("value") + "\"");
  else if (name == "arg")
    walk->lines.push_back("  arg " + attribute("direction") + " " + attribute("name") + " " +
                          attribute("type"));
  else if (name != "interface")
    walk->lines.push_back(name);
}

// Nested elements end too, so only the interface's own end tag clears the flag.
void on_end(GMarkupParseContext * /*context*/, const gchar *element, gpointer data, GError ** /*error*/) {
  if (g_strcmp0(element, "interface") == 0) static_cast<Walk *>(data)->inside = false;
}

TEST(Introspection, ExportedSkeletonPublishesTheDescription) {
  // Called for its effect alone: the service has to be up before its object is introspected.
  service();
  const std::string xml = introspect(kObjectPath);
  ASSERT_FALSE(xml.empty());

  // Document order: the methods as listed, each with CSymbol then Async,
  // then its in-arguments before its out-arguments.
  Walk walk;
  const GMarkupParser parser = {on_start, on_end, nullptr, nullptr, nullptr};
  GUniquePtr<GMarkupParseContext> context(
      g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &walk, nullptr));
  GUniqueOutPtr<GError> error;
  // Ending the parse catches a document that stops too early. It runs only if the first step
  // succeeded, so error is set at most once.
  ASSERT_TRUE(g_markup_parse_context_parse(context.get(), xml.c_str(), static_cast<gssize>(xml.size()),
                                           error.out()) &&
              g_markup_parse_context_end_parse(context.get(), error.out()))
      << error->message;
  // GetParameter, for instance, gives five lines: the method, its two annotations, "  arg in name
  // s" and "  arg out value s".
  std::vector<std::string> expected;
  for (const ExpectedMethod &method : expected_methods()) {
    expected.push_back(std::string("method ") + method.name);
    expected.push_back(std::string("  annotation ") + kCSymbol + "=\"" + method.symbol + "\"");
    expected.push_back(std::string("  annotation ") + kAsync + "=\"\"");
    for (const ExpectedArg &arg : method.in)
      expected.push_back(std::string("  arg in ") + arg.name + " " + arg.signature);
    for (const ExpectedArg &arg : method.out)
      expected.push_back(std::string("  arg out ") + arg.name + " " + arg.signature);
  }
  EXPECT_EQ(walk.lines, expected) << xml;

  // GIO reads it back into the same description.
  GRef<GDBusNodeInfo> node = adopt_ref(g_dbus_node_info_new_for_xml(xml.c_str(), error.out()));
  ASSERT_NE(node, nullptr) << error->message;
  // The result belongs to the node, which therefore has to stay alive through the checks below.
  GDBusInterfaceInfo *published = g_dbus_node_info_lookup_interface(node.get(), kInterfaceName);
  ASSERT_NE(published, nullptr);
  // length() accepts both a NULL list and an empty one, so it doesn't matter which of them the
  // parser produces.
  EXPECT_EQ(length(reinterpret_cast<gpointer *>(published->signals)), 0u);
  EXPECT_EQ(length(reinterpret_cast<gpointer *>(published->properties)), 0u);
  EXPECT_EQ(length(reinterpret_cast<gpointer *>(published->annotations)), 0u);
  ASSERT_EQ(length(reinterpret_cast<gpointer *>(published->methods)), expected_methods().size());
  for (gsize i = 0; i < expected_methods().size(); i++) {
    const ExpectedMethod &method = expected_methods()[i];
    SCOPED_TRACE(method.name);
    GDBusMethodInfo *info = published->methods[i];
    EXPECT_STREQ(info->name, method.name);
    // Looked up by key, since the walk above has already checked the order of the annotations.
    EXPECT_STREQ(g_dbus_annotation_info_lookup(info->annotations, kCSymbol), method.symbol);
    EXPECT_STREQ(g_dbus_annotation_info_lookup(info->annotations, kAsync), "");
    // The sizes are asserted first because the loops below index both lists.
    ASSERT_EQ(length(reinterpret_cast<gpointer *>(info->in_args)), method.in.size());
    ASSERT_EQ(length(reinterpret_cast<gpointer *>(info->out_args)), method.out.size());
    for (gsize a = 0; a < method.in.size(); a++) {
      EXPECT_STREQ(info->in_args[a]->name, method.in[a].name);
      EXPECT_STREQ(info->in_args[a]->signature, method.in[a].signature);
    }
    for (gsize a = 0; a < method.out.size(); a++) {
      EXPECT_STREQ(info->out_args[a]->name, method.out[a].name);
      EXPECT_STREQ(info->out_args[a]->signature, method.out[a].signature);
    }
  }
}

}  // namespace
}  // namespace kelvane::test
