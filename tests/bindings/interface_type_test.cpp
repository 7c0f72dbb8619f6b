// The interface type, its handler signals, and the completions' reply
// bodies as a peer receives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "calls.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "service.h"

// A class that implements the interface and fills its four slots, to show
// that each slot is its signal's class handler.
struct SlotImplementation {
  GObject parent;
  // Borrowed from the test, which has to set it before the first emission: a new object starts
  // with NULL here and the slots write through it unchecked.
  std::vector<std::string> *calls;
};
struct SlotImplementationClass {
  GObjectClass parent;
};

// The slots leave the invocation alone, because emit() passes none. Returning TRUE reports the
// call as taken.
static gboolean slot_get_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *, const gchar *name) {
  reinterpret_cast<SlotImplementation *>(object)->calls->push_back(std::string("get_parameter ") + name);
  return TRUE;
}
// Records the first name only, so the vector must not be empty; emit() sends ["v1"].
static gboolean slot_get_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *,
                                    const gchar *const *names) {
  reinterpret_cast<SlotImplementation *>(object)->calls->push_back(std::string("get_parameters ") + names[0]);
  return TRUE;
}
static gboolean slot_set_parameter(PolicyKitKelvane *object, GDBusMethodInvocation *, const gchar *name,
                                   const gchar *value) {
  reinterpret_cast<SlotImplementation *>(object)->calls->push_back(std::string("set_parameter ") + name +
                                                                   " " + value);
  return TRUE;
}
static gboolean slot_synch_parameters(PolicyKitKelvane *object, GDBusMethodInvocation *) {
  reinterpret_cast<SlotImplementation *>(object)->calls->push_back("synch_parameters");
  return TRUE;
}
// GObject runs this when it sets up the interface for the class; the signals reach the slots
// through the table filled here.
static void slot_implementation_iface_init(PolicyKitKelvaneIface *iface) {
  iface->handle_get_parameter = slot_get_parameter;
  iface->handle_get_parameters = slot_get_parameters;
  iface->handle_set_parameter = slot_set_parameter;
  iface->handle_synch_parameters = slot_synch_parameters;
}
// The interface is added as part of the type's registration, so the first object already has its
// slots in place.
G_DEFINE_TYPE_WITH_CODE(SlotImplementation, slot_implementation, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(TYPE_POLICY_KIT_KELVANE, slot_implementation_iface_init))
static void slot_implementation_init(SlotImplementation * /*self*/) {}
static void slot_implementation_class_init(SlotImplementationClass * /*klass*/) {}

namespace kelvane::test {
namespace {

// Holds functions rather than GType values, so that building the table of cases doesn't register
// the types yet.
struct TypeCase {
  const char *name;
  GType (*get_type)();
  GType (*parent)();
};

// GoogleTest finds this overload and prints the name instead of the raw bytes of the case.
void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class Types : public testing::TestWithParam<TypeCase> {};

TEST_P(Types, AreRegisteredUnderTheirNames) {
  const TypeCase &c = GetParam();
  const GType type = c.get_type();
  EXPECT_STREQ(g_type_name(type), c.name);
  // The lookup by name only works once the type is registered, which the get_type() call above has
  // seen to.
  EXPECT_EQ(g_type_from_name(c.name), type);
  EXPECT_EQ(c.get_type(), type);
  EXPECT_EQ(g_type_parent(type), c.parent());
  // Holds for the interface itself as well, since a type is always its own kind.
  EXPECT_TRUE(g_type_is_a(type, TYPE_POLICY_KIT_KELVANE));
}

// G_TYPE_INTERFACE is a macro, and the table needs a function.
GType interface_parent() { return G_TYPE_INTERFACE; }

INSTANTIATE_TEST_SUITE_P(
    InterfaceType, Types,
    testing::Values(TypeCase{"PolicyKitKelvane", policy_kit_kelvane_get_type, interface_parent},
                    TypeCase{"PolicyKitKelvaneProxy", policy_kit_kelvane_proxy_get_type,
                             g_dbus_proxy_get_type},
                    TypeCase{"PolicyKitKelvaneSkeleton", policy_kit_kelvane_skeleton_get_type,
                             g_dbus_interface_skeleton_get_type}),
    [](const auto &info) { return std::string(info.param.name); });

// Finding GObject as the single prerequisite means that a class of whatever GObject parentage can
// implement the interface, without being a proxy or a skeleton.
TEST(InterfaceType, RequiresGObjectOnly) {
  EXPECT_TRUE(G_TYPE_IS_INTERFACE(TYPE_POLICY_KIT_KELVANE));
  guint n = 0;
  g_autofree GType *prerequisites = g_type_interface_prerequisites(TYPE_POLICY_KIT_KELVANE, &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(prerequisites[0], G_TYPE_OBJECT);
}

// The proxy and the skeleton implement the interface and fill no slot.
TEST(InterfaceType, ProxyAndSkeletonLeaveTheSlotsEmpty) {
  for (GType type : {TYPE_POLICY_KIT_KELVANE_PROXY, TYPE_POLICY_KIT_KELVANE_SKELETON}) {
    SCOPED_TRACE(g_type_name(type));
    // The interface table is available only while the class is initialised, so the class is
    // referenced before the peek. The table belongs to the class and is not freed here.
    GUniquePtr<GTypeClass> klass(static_cast<GTypeClass *>(g_type_class_ref(type)));
    auto *iface =
        static_cast<PolicyKitKelvaneIface *>(g_type_interface_peek(klass.get(), TYPE_POLICY_KIT_KELVANE));
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->handle_get_parameter, nullptr);
    EXPECT_EQ(iface->handle_get_parameters, nullptr);
    EXPECT_EQ(iface->handle_set_parameter, nullptr);
    EXPECT_EQ(iface->handle_synch_parameters, nullptr);
  }
}

struct SignalCase {
  const char *name;
  // The parameters after the instance, which GSignalQuery doesn't count either.
  std::vector<GType> params;
  const char *slot_call;  // what the slot of SlotImplementation records
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

const std::vector<SignalCase> &signal_cases() {
  static const std::vector<SignalCase> cases = {
      {"handle-get-parameter", {G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_STRING}, "get_parameter s1"},
      {"handle-get-parameters", {G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_STRV}, "get_parameters v1"},
      {"handle-set-parameter",
       {G_TYPE_DBUS_METHOD_INVOCATION, G_TYPE_STRING, G_TYPE_STRING},
       "set_parameter s1 s2"},
      {"handle-synch-parameters", {G_TYPE_DBUS_METHOD_INVOCATION}, "synch_parameters"},
  };
  return cases;
}

// An interface's signals exist once its default vtable is initialised.
class DefaultInterface {
 public:
  // Taking a reference initialises the vtable; without one, a signal lookup could return 0 if no
  // implementing class had been set up earlier in the run.
  DefaultInterface() : iface_(g_type_default_interface_ref(TYPE_POLICY_KIT_KELVANE)) {}
  ~DefaultInterface() { g_type_default_interface_unref(iface_); }
  // A copy would give the one reference back twice.
  DefaultInterface(const DefaultInterface &) = delete;
  DefaultInterface &operator=(const DefaultInterface &) = delete;

 private:
  gpointer iface_;
};

TEST(InterfaceType, HasTheFourSignalsInOrder) {
  DefaultInterface iface;
  guint n = 0;
  g_autofree guint *ids = g_signal_list_ids(TYPE_POLICY_KIT_KELVANE, &n);
  std::vector<std::string> names;
  for (guint i = 0; i < n; i++) names.push_back(g_signal_name(ids[i]));
  // Comparing the whole vector also catches a fifth signal, not just a missing one.
  EXPECT_EQ(names, (std::vector<std::string>{"handle-get-parameter", "handle-get-parameters",
                                             "handle-set-parameter", "handle-synch-parameters"}));
}

class Signals : public testing::TestWithParam<SignalCase> {};

TEST_P(Signals, AreRunLastBooleanWithTheirParameters) {
  const SignalCase &c = GetParam();
  DefaultInterface iface;
  // An id of 0 means that there is no such signal, so the query below would have nothing to fill
  // in.
  const guint id = g_signal_lookup(c.name, TYPE_POLICY_KIT_KELVANE);
  ASSERT_NE(id, 0u);
  GSignalQuery query;
  g_signal_query(id, &query);
  EXPECT_STREQ(query.signal_name, c.name);
  EXPECT_EQ(query.itype, TYPE_POLICY_KIT_KELVANE);
  // Compared for equality, so an additional flag fails as well.
  EXPECT_EQ(query.signal_flags, G_SIGNAL_RUN_LAST);
  EXPECT_EQ(query.return_type, G_TYPE_BOOLEAN);
  // Asserted because the loop indexes the expected types by the signal's own count.
  ASSERT_EQ(query.n_params, c.params.size());
  for (guint i = 0; i < query.n_params; i++)
    EXPECT_EQ(query.param_types[i] & ~G_SIGNAL_TYPE_STATIC_SCOPE, c.params[i]) << "parameter " << i;
}

// Emits @signal on @instance with "s1", "s2" for strings and ["v1"] for
// the vector; returns the emission's result.
gboolean emit(gpointer instance, const SignalCase &c) {
  // The instance comes first, then the parameters. For handle-set-parameter that makes four
  // values: the object, a NULL invocation, "s1" and "s2".
  std::vector<GValue> values(c.params.size() + 1, G_VALUE_INIT);
  g_value_init(&values[0], G_TYPE_FROM_INSTANCE(instance));
  g_value_set_object(&values[0], instance);
  int strings = 0;
  const gchar *const vector[] = {"v1", nullptr};
  for (gsize i = 0; i < c.params.size(); i++) {
    g_value_init(&values[i + 1], c.params[i]);
    // The counter separates the two strings, so a slot that received them in the wrong order would
    // record a different line.
    if (c.params[i] == G_TYPE_STRING) g_value_set_string(&values[i + 1], strings++ == 0 ? "s1" : "s2");
    if (c.params[i] == G_TYPE_STRV) g_value_set_boxed(&values[i + 1], vector);
  }
  GValue result = G_VALUE_INIT;
  g_value_init(&result, G_TYPE_BOOLEAN);
  g_signal_emitv(values.data(), g_signal_lookup(c.name, TYPE_POLICY_KIT_KELVANE), 0, &result);
  // Each GValue holds its own reference or copy, which has to be released; the boolean result
  // holds nothing.
  for (GValue &value : values) g_value_unset(&value);
  return g_value_get_boolean(&result);
}

// The slot is the class handler, run last; a handler that returns TRUE
// ends the emission before it.
TEST_P(Signals, RunTheSlotUnlessAHandlerTakesTheCall) {
  const SignalCase &c = GetParam();
  // Declared before the object, so that the vector outlives the pointer the object keeps to it.
  std::vector<std::string> calls;
  GRef<GObject> object = adopt_ref(G_OBJECT(g_object_new(slot_implementation_get_type(), nullptr)));
  reinterpret_cast<SlotImplementation *>(object.get())->calls = &calls;

  // First with no handler connected: the slot alone answers.
  EXPECT_TRUE(emit(object.get(), c));
  EXPECT_EQ(calls, std::vector<std::string>{c.slot_call});

  calls.clear();
  bool handler_takes = false;
  // The closure gets the address of the flag, so changing the flag later changes the answer of the
  // handler already connected.
  GClosure *closure = g_closure_new_simple(sizeof(GClosure), &handler_takes);
  g_closure_set_marshal(
      closure, [](GClosure *closure, GValue *return_value, guint, const GValue *, gpointer, gpointer) {
        g_value_set_boolean(return_value, *static_cast<bool *>(closure->data));
      });
  // FALSE connects the handler to run before the class handler of a RUN_LAST signal, which is what
  // lets it keep the slot from running.
  g_signal_connect_closure(object.get(), c.name, closure, FALSE);
  // The result is TRUE in this case and the next, so only the recorded calls tell whether the slot
  // or the handler gave it.
  EXPECT_TRUE(emit(object.get(), c));
  EXPECT_EQ(calls, std::vector<std::string>{c.slot_call}) << "a handler that declines lets the slot run";

  calls.clear();
  handler_takes = true;
  EXPECT_TRUE(emit(object.get(), c));
  EXPECT_TRUE(calls.empty()) << "a handler that takes the call ends the emission";
}

INSTANTIATE_TEST_SUITE_P(InterfaceType, Signals, testing::ValuesIn(signal_cases()), [](const auto &info) {
  // GoogleTest accepts only letters, digits and underscores here, so "handle-get-parameter"
  // becomes "handle_get_parameter".
  std::string name = info.param.name;
  for (char &ch : name)
    if (ch == '-') ch = '_';
  return name;
});

// Completions, as the peer receives their replies.
using Respond = std::function<void(PolicyKitKelvane *object, GDBusMethodInvocation *invocation)>;

// A marshaller shared by all four signals: it needs just the instance and the invocation, the
// first two values, and ignores the arguments that differ between them. Returning TRUE claims the
// call, as the reply function answers it.
void respond(GClosure *closure, GValue *return_value, guint /*n_values*/, const GValue *values, gpointer,
             gpointer) {
  (*static_cast<Respond *>(closure->data))(POLICY_KIT_KELVANE(g_value_get_object(&values[0])),
                                           G_DBUS_METHOD_INVOCATION(g_value_get_object(&values[1])));
  g_value_set_boolean(return_value, TRUE);
}

// Gives each Responder a new path, /test/Completions1 and so on, so that one test's skeleton can't
// collide with another's.
int path_counter = 0;

// A skeleton at a path of its own whose every handler signal runs @reply.
class Responder {
 public:
  explicit Responder(Respond reply)
      : reply_(std::move(reply)),
        path_("/test/Completions" + std::to_string(++path_counter)),
        exported_(service().thread(), path_, [this](PolicyKitKelvane *skeleton) {
          for (const char *signal : {"handle-get-parameter", "handle-get-parameters", "handle-set-parameter",
                                     "handle-synch-parameters"}) {
            // The closure points into this object, so a Responder has to stay where it was built
            // while its skeleton is exported.
            GClosure *closure = g_closure_new_simple(sizeof(GClosure), &reply_);
            g_closure_set_marshal(closure, respond);
            g_signal_connect_closure(skeleton, signal, closure, FALSE);
          }
        }) {}

  std::string call(const char *method, const char *arguments) {
    // The text is a GVariant format string: it has to be valid, and a percent sign in it would ask
    // for a further argument.
    return describe(send(path_.c_str(), kInterfaceName, method, g_variant_new_parsed(arguments)).get());
  }

 private:
  // The order of the members matters: reply_ and path_ have to exist before exported_ uses them,
  // and exported_ goes first on destruction, while the closures' target is still there.
  Respond reply_;
  std::string path_;
  ExportedSkeleton exported_;
};

// Returns a floating dictionary. Naming the type up front is what allows it to be empty, since no
// entry is then left to derive the type from.
GVariant *dictionary(const std::vector<std::pair<const char *, const char *>> &entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto &[name, value] : entries) g_variant_builder_add(&builder, "{ss}", name, value);
  return g_variant_builder_end(&builder);
}

struct CompletionCase {
  const char *label;
  const char *method;
  const char *arguments;
  Respond reply;
  // In GVariant text form, including the tuple that wraps each reply: the string "" comes back as
  // ('',).
  const char *body;  // as the peer receives it
};

void PrintTo(const CompletionCase &c, std::ostream *os) { *os << c.label; }

class Completions : public testing::TestWithParam<CompletionCase> {};

// Sends a real call to a skeleton whose handler only runs the completion, then compares the body
// that arrives. The log capture starts after the export, so it covers the call and its completion.
TEST_P(Completions, SendTheValueAsTheReplyBody) {
  const CompletionCase &c = GetParam();
  Responder responder(c.reply);
  LogCapture logs;
  EXPECT_EQ(responder.call(c.method, c.arguments), c.body);
  EXPECT_THAT(complaints(logs), testing::IsEmpty());
}

// Beside ordinary values, the cases cover empty and non-ASCII strings, an empty dictionary, a
// negative number and both ends of the 32-bit range. An empty container has to carry its type in
// the text, as in "@as []", because there is no element to infer it from.
INSTANTIATE_TEST_SUITE_P(
    InterfaceType, Completions,
    testing::Values(
        CompletionCase{"get_parameter", "GetParameter", "('alpha',)",
                       [](PolicyKitKelvane *o, GDBusMethodInvocation *i) {
                         policy_kit_kelvane_complete_get_parameter(o, i, "zwei ✓");
                       },
                       "('zwei ✓',)"},
        CompletionCase{"get_parameter_empty", "GetParameter", "('alpha',)",
                       [](PolicyKitKelvane *o, GDBusMethodInvocation *i) {
                         policy_kit_kelvane_complete_get_parameter(o, i, "");
                       },
                       "('',)"},
        CompletionCase{
            "get_parameters", "GetParameters", "(['a', 'b'],)",
            [](PolicyKitKelvane *o, GDBusMethodInvocation *i) {
              policy_kit_kelvane_complete_get_parameters(o, i, dictionary({{"a", "1"}, {"b", ""}}));
            },
            "({'a': '1', 'b': ''},)"},
        CompletionCase{"get_parameters_empty", "GetParameters", "(@as [],)",
                       [](PolicyKitKelvane *o, GDBusMethodInvocation *i) {
                         policy_kit_kelvane_complete_get_parameters(o, i, dictionary({}));
                       },
                       "(@a{ss} {},)"},
        CompletionCase{"set_parameter_minus_one", "SetParameter", "('a', 'b')",
                       [](PolicyKitKelvane *o, GDBusMethodInvocation *i) {
                         policy_kit_kelvane_complete_set_parameter(o, i, -1);
                       },
                       "(-1,)"},
        CompletionCase{"synch_parameters_min", "SynchParameters", "()",
                       [](PolicyKitKelvane *o, GDBusMethodInvocation *i) {
                         policy_kit_kelvane_complete_synch_parameters(o, i, G_MININT32);
                       },
                       "(-2147483648,)"},
        CompletionCase{"synch_parameters_max", "SynchParameters", "()",
                       [](PolicyKitKelvane *o, GDBusMethodInvocation *i) {
                         policy_kit_kelvane_complete_synch_parameters(o, i, G_MAXINT32);
                       },
                       "(2147483647,)"}),
    [](const auto &info) { return std::string(info.param.label); });

// A dictionary whose memory is released through a notify, so that the test
// sees when the last reference to it goes.
struct Witnessed {
  // Atomic because the last reference may go on a different thread from the one that watches the
  // flag.
  std::atomic<bool> released{false};
};

GVariant *witnessed_dictionary(Witnessed *witness) {
  GRef<GVariant> model = GRef<GVariant>(dictionary({{"alpha", "one"}}));
  struct Buffer {
    gpointer bytes;
    Witnessed *witness;
  };
  // The bytes are copied because the model is released when this function returns, while the new
  // dictionary lives on.
  auto *buffer =
      new Buffer{g_memdup2(g_variant_get_data(model.get()), g_variant_get_size(model.get())), witness};
  // GLib calls the function below once the dictionary no longer needs the bytes. It writes to the
  // witness, which therefore has to outlive the dictionary.
  return g_variant_new_from_data(
      G_VARIANT_TYPE("a{ss}"), buffer->bytes, g_variant_get_size(model.get()), TRUE,
      [](gpointer data) {
        auto *buffer = static_cast<Buffer *>(data);
        g_free(buffer->bytes);
        buffer->witness->released = true;
        delete buffer;
      },
      buffer);
}

// A floating dictionary is taken over: once sent, nothing holds it.
TEST(Completions, TakeOverAFloatingDictionary) {
  Witnessed witness;
  // Written in the handler, on the service's thread, and read by the test.
  std::atomic<bool> was_floating{false};
  Responder responder([&](PolicyKitKelvane *object, GDBusMethodInvocation *invocation) {
    GVariant *values = witnessed_dictionary(&witness);
    // Taken before the completion, which ends the floating state. Without this check the test
    // could pass on a dictionary that was never floating.
    was_floating = g_variant_is_floating(values) != FALSE;
    policy_kit_kelvane_complete_get_parameters(object, invocation, values);
  });
  EXPECT_EQ(responder.call("GetParameters", "(['alpha'],)"), "({'alpha': 'one'},)");
  EXPECT_TRUE(was_floating);
  // The reply can reach the peer before the sending side has let go of the message, so the release
  // is waited for.
  EXPECT_TRUE(run_until([&] { return witness.released.load(); })) << "the dictionary was never released";
}

// A dictionary the caller owns stays the caller's: the completion takes a
// reference of its own and the caller releases its own.
TEST(Completions, LeaveAnOwnedDictionaryToItsOwner) {
  Witnessed witness;
  std::atomic<bool> alive_after_completion{false};
  Responder responder([&](PolicyKitKelvane *object, GDBusMethodInvocation *invocation) {
    // Turns the floating reference into one that the handler owns and has to give back.
    GVariant *values = g_variant_ref_sink(witnessed_dictionary(&witness));
    policy_kit_kelvane_complete_get_parameters(object, invocation, values);
    // Read while the handler still holds its reference: if the completion had consumed it, the
    // dictionary could already be gone.
    alive_after_completion = !witness.released;
    g_variant_unref(values);
  });
  EXPECT_EQ(responder.call("GetParameters", "(['alpha'],)"), "({'alpha': 'one'},)");
  EXPECT_TRUE(alive_after_completion);
  // With the handler's reference returned, a dictionary that stays alive would mean the completion
  // had kept one too many.
  EXPECT_TRUE(run_until([&] { return witness.released.load(); }));
}

}  // namespace
}  // namespace kelvane::test
