// The skeleton as a peer sees it: dispatch of each call to its handler
// signal, the UnknownMethod answer, properties, malformed calls, and what a
// skeleton releases when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "calls.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "service.h"

namespace kelvane::test {
namespace {

// Records every emission of the handler signals it is connected to: the
// type and content of each value, in order. When it takes a call it answers
// 7 (or "7").
struct Recorder {
  // Borrowed, and set by connect_recorder. value_text compares against it to tell this skeleton
  // from any other object.
  PolicyKitKelvane *skeleton = nullptr;
  // Also the return value of the handler. When it is false the recorder notes the call but sends
  // no reply, leaving that to a later handler or to the skeleton. Set it before the skeleton is
  // exported.
  bool take = true;
  // Handlers run on the service's thread while the test reads from its own.
  std::mutex mutex;
  // One entry per emission, each a list of "type:content" texts made by value_text.
  std::vector<std::vector<std::string>> emissions;
  // Runs parallel to emissions: entry i is the thread-default context in which emission i ran. The
  // pointers are kept for comparison and hold no reference.
  std::vector<GMainContext *> contexts;

  // Returns a copy, so that the caller can look through it after the lock is released.
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return emissions;
  }
};

// Turns a value into "type:content", such as "gchararray:alpha" or "GStrv:b,a,b", so that an
// entire emission can be compared as a list of strings.
std::string value_text(const GValue *value, PolicyKitKelvane *skeleton) {
  // This is the type the value was declared with, not the class of the object inside. That is why
  // the tables expect "PolicyKitKelvane" for an object that is a skeleton.
  std::string text = G_VALUE_TYPE_NAME(value);
  text += ":";
  if (G_VALUE_HOLDS(value, G_TYPE_STRING)) {
    text += g_value_get_string(value);
  } else if (G_VALUE_HOLDS(value, G_TYPE_STRV)) {
    // Borrowed from the value; only the joined string is allocated here and freed.
    auto *strv = static_cast<gchar **>(g_value_get_boxed(value));
    GUniquePtr<char> joined(g_strjoinv(",", strv));
    text += joined.get();
  } else if (G_VALUE_HOLDS(value, G_TYPE_DBUS_METHOD_INVOCATION)) {
    // An invocation is a GObject too, so this check has to precede the general one for objects,
    // which would report it as "another object".
    text += g_dbus_method_invocation_get_method_name(G_DBUS_METHOD_INVOCATION(g_value_get_object(value)));
  } else if (G_VALUE_HOLDS_OBJECT(value)) {
    text += g_value_get_object(value) == skeleton ? "skeleton" : "another object";
  }
  return text;
}

// A marshaller standing in for an ordinary C handler. It receives the raw value array, so one
// function serves four signals with different arguments and can see how many values there are and
// of which type. Value 0 is the skeleton, value 1 the invocation, and the in-arguments follow.
void record(GClosure *closure, GValue *return_value, guint n_values, const GValue *values, gpointer /*hint*/,
            gpointer /*marshal_data*/) {
  auto *recorder = static_cast<Recorder *>(closure->data);
  std::vector<std::string> emission;
  // The texts are made before the call is completed, while the invocation is certain to be
  // unanswered.
  for (guint i = 0; i < n_values; i++) emission.push_back(value_text(&values[i], recorder->skeleton));
  {
    // The emission is stored, and the lock released, before any reply goes out. A test that has
    // received the reply can therefore count on finding the record.
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->emissions.push_back(emission);
    recorder->contexts.push_back(g_main_context_get_thread_default());
  }
  // A declined call must stay unanswered here: an invocation takes exactly one reply, and that
  // belongs to whoever takes the call next.
  if (recorder->take) {
    auto *object = POLICY_KIT_KELVANE(g_value_get_object(&values[0]));
    auto *invocation = G_DBUS_METHOD_INVOCATION(g_value_get_object(&values[1]));
    // Held as a std::string so that the comparisons below compare text and not addresses.
    const std::string method = g_dbus_method_invocation_get_method_name(invocation);
    if (method == "GetParameter") {
      policy_kit_kelvane_complete_get_parameter(object, invocation, "7");
    } else if (method == "GetParameters") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
      g_variant_builder_add(&builder, "{ss}", "seven", "7");
      policy_kit_kelvane_complete_get_parameters(object, invocation, g_variant_builder_end(&builder));
    } else if (method == "SetParameter") {
      policy_kit_kelvane_complete_set_parameter(object, invocation, 7);
    } else {
      // The one method left, SynchParameters. A fifth handler signal would also end up here until
      // it had a branch of its own.
      policy_kit_kelvane_complete_synch_parameters(object, invocation, 7);
    }
  }
  // TRUE tells the emission that the call is taken; FALSE lets it go on to the next handler.
  g_value_set_boolean(return_value, recorder->take);
}

const char *const kHandlerSignals[] = {"handle-get-parameter", "handle-get-parameters",
                                       "handle-set-parameter", "handle-synch-parameters"};

// Connects @recorder to @signal (every handler signal when NULL).
void connect_recorder(PolicyKitKelvane *skeleton, Recorder *recorder, const char *signal = nullptr) {
  // Set before any handler is connected, because record reads it. A recorder therefore serves one
  // skeleton at a time.
  recorder->skeleton = skeleton;
  for (const char *name : kHandlerSignals) {
    // With "handle-set-parameter", three of the four names are skipped and one is connected. A
    // misspelt name would connect nothing and report nothing.
    if (signal != nullptr && g_strcmp0(signal, name) != 0) continue;
    // The closure carries the recorder as plain data and does not own it. Tests declare the
    // recorder before the exported skeleton, so it is destroyed after it.
    GClosure *closure = g_closure_new_simple(sizeof(GClosure), recorder);
    g_closure_set_marshal(closure, record);
    // FALSE puts the handler in the normal order, where those connected earlier run earlier;
    // HandlerOrder depends on that.
    g_signal_connect_closure(skeleton, name, closure, FALSE);
  }
}

// Gives each skeleton a path of its own, "/test/Skeleton1" and onwards, so that those exported on
// the service's connection do not meet. The counter is not atomic and is for the test thread.
int path_counter = 0;
std::string unique_path() { return "/test/Skeleton" + std::to_string(++path_counter); }

// A peer that calls a method on a skeleton without handlers gets
// UnknownMethod with the method and the interface named.
class UnknownMethod : public testing::TestWithParam<std::pair<const char *, const char *>> {};

TEST_P(UnknownMethod, IsTheAnswerWhenNoHandlerTakesTheCall) {
  const auto &[method, arguments] = GetParam();
  service();
  // The empty setup function connects nothing, so no handler can take the call.
  ExportedSkeleton exported(service().thread(), unique_path(), [](PolicyKitKelvane *) {});
  // The arguments are written in GVariant text format, where a tuple of one needs the trailing
  // comma: "('alpha',)". The text is parsed as a format string, so a percent sign in a table entry
  // would be read as a placeholder.
  auto reply = send(g_dbus_interface_skeleton_get_object_path(G_DBUS_INTERFACE_SKELETON(exported.skeleton())),
                    kInterfaceName, method, g_variant_new_parsed(arguments));
  // The interface name is spelled out here although the call uses kInterfaceName, so a change to
  // that constant does not silently change the expected text as well.
  EXPECT_EQ(describe(reply.get()), std::string("org.freedesktop.DBus.Error.UnknownMethod: Method ") + method +
                                       " is not implemented on interface com.zolt.PolicyKitKelvane");
}

INSTANTIATE_TEST_SUITE_P(Skeleton, UnknownMethod,
                         testing::Values(std::pair{"GetParameter", "('alpha',)"},
                                         std::pair{"GetParameters", "(['alpha'],)"},
                                         std::pair{"SetParameter", "('alpha', 'two')"},
                                         std::pair{"SynchParameters", "()"}),
                         [](const auto &info) { return std::string(info.param.first); });

// Each call reaches its handler signal with the skeleton, the invocation and
// the in-arguments in order, in the context the skeleton was exported in.
struct DispatchCase {
  const char *method;
  const char *arguments;
  // What value_text should give for each value of the emission, starting with the skeleton and the
  // invocation.
  std::vector<std::string> values;
  // The reply as describe prints it, with 7 as a string or a number depending on the method's
  // return type.
  const char *reply;
};

void PrintTo(const DispatchCase &c, std::ostream *os) { *os << c.method; }

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, HandsTheArgumentsInOrderAndSendsTheCompletion) {
  const DispatchCase &c = GetParam();
  service();
  // Declared before the skeleton so that it outlives the handlers pointing to it.
  Recorder recorder;
  ExportedSkeleton exported(service().thread(), unique_path(),
                            [&](PolicyKitKelvane *skeleton) { connect_recorder(skeleton, &recorder); });
  auto reply = send(g_dbus_interface_skeleton_get_object_path(G_DBUS_INTERFACE_SKELETON(exported.skeleton())),
                    kInterfaceName, c.method, g_variant_new_parsed(c.arguments));
  EXPECT_EQ(describe(reply.get()), c.reply);
  const auto seen = recorder.seen();
  // Stops the test here if nothing was recorded, since the next lines read entry 0.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], c.values);
  // Shows that the handler ran in the service's context and not in the test's. It can be read
  // without the lock because record stores it before it completes the call, and the reply has
  // already arrived.
  EXPECT_EQ(recorder.contexts[0], service().thread().context());
}

// The arguments are chosen to expose mistakes. "b", "a", "b" would come out differently if the
// list were sorted or stripped of duplicates, and "the name" and "the value" would show a swap.
INSTANTIATE_TEST_SUITE_P(
    Skeleton, Dispatch,
    testing::Values(
        DispatchCase{"GetParameter",
                     "('alpha',)",
                     {"PolicyKitKelvane:skeleton", "GDBusMethodInvocation:GetParameter", "gchararray:alpha"},
                     "('7',)"},
        DispatchCase{"GetParameters",
                     "(['b', 'a', 'b'],)",
                     {"PolicyKitKelvane:skeleton", "GDBusMethodInvocation:GetParameters", "GStrv:b,a,b"},
                     "({'seven': '7'},)"},
        DispatchCase{"SetParameter",
                     "('the name', 'the value')",
                     {"PolicyKitKelvane:skeleton", "GDBusMethodInvocation:SetParameter",
                      "gchararray:the name", "gchararray:the value"},
                     "(7,)"},
        DispatchCase{"SynchParameters",
                     "()",
                     {"PolicyKitKelvane:skeleton", "GDBusMethodInvocation:SynchParameters"},
                     "(7,)"}),
    [](const auto &info) { return std::string(info.param.method); });

// Through the typed proxy: a handler on handle-set-parameter that completes
// with 7 makes the blocking call return TRUE and 7.
TEST(Skeleton, SetParameterHandlerRepliesSevenToTheTypedProxy) {
  service();
  Recorder recorder;
  const std::string path = unique_path();
  ExportedSkeleton exported(service().thread(), path, [&](PolicyKitKelvane *skeleton) {
    connect_recorder(skeleton, &recorder, "handle-set-parameter");
  });
  auto proxy = make_proxy(ProxyKind::kTyped, path.c_str());
  ASSERT_NE(proxy, nullptr);
  // Starts at 0, so that a 7 afterwards can only have come from the reply.
  gint value = 0;
  GUniqueOutPtr<GError> error;
  EXPECT_TRUE(
      policy_kit_kelvane_call_set_parameter_sync(proxy.get(), "n", "v", &value, nullptr, error.out()));
  EXPECT_FALSE(error);
  EXPECT_EQ(value, 7);
  ASSERT_EQ(recorder.seen().size(), 1u);
  EXPECT_EQ(recorder.seen()[0],
            (std::vector<std::string>{"PolicyKitKelvane:skeleton", "GDBusMethodInvocation:SetParameter",
                                      "gchararray:n", "gchararray:v"}));
}

// Emission stops at the first handler that takes the call.
class HandlerOrder : public testing::TestWithParam<bool> {};

TEST_P(HandlerOrder, TheSecondHandlerRunsOnlyWhenTheFirstDeclines) {
  const bool first_takes = GetParam();
  service();
  Recorder first;
  Recorder second;
  // Decided before the skeleton is exported, so the handler finds it settled when the call
  // arrives.
  first.take = first_takes;
  ExportedSkeleton exported(service().thread(), unique_path(), [&](PolicyKitKelvane *skeleton) {
    // Connected in this order on purpose: the first recorder has to be asked before the second.
    connect_recorder(skeleton, &first, "handle-get-parameter");
    connect_recorder(skeleton, &second, "handle-get-parameter");
  });
  auto reply = send(g_dbus_interface_skeleton_get_object_path(G_DBUS_INTERFACE_SKELETON(exported.skeleton())),
                    kInterfaceName, "GetParameter", g_variant_new("(s)", "alpha"));
  // The peer cannot tell who answered, as both recorders reply 7. The counts below tell: 1 and 0
  // when the first takes the call, 1 and 1 when it declines.
  EXPECT_EQ(describe(reply.get()), "('7',)");
  EXPECT_EQ(first.seen().size(), 1u);
  EXPECT_EQ(second.seen().size(), first_takes ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Skeleton, HandlerOrder, testing::Bool(), [](const auto &info) {
  return std::string(info.param ? "first_takes" : "first_declines");
});

// The interface has no properties: GetAll answers an empty dictionary, and
// Get and Set fail in GIO without reaching the skeleton.
TEST(Skeleton, PropertiesAreEmpty) {
  service();
  Recorder recorder;
  ExportedSkeleton exported(service().thread(), unique_path(),
                            [&](PolicyKitKelvane *skeleton) { connect_recorder(skeleton, &recorder); });
  // Borrowed from the skeleton, so it is used only while the skeleton is exported.
  const char *path =
      g_dbus_interface_skeleton_get_object_path(G_DBUS_INTERFACE_SKELETON(exported.skeleton()));
  constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
  // The printed form carries the type @a{sv} because an empty dictionary has no entries to show
  // it.
  EXPECT_EQ(describe(send(path, kProperties, "GetAll", g_variant_new("(s)", kInterfaceName)).get()),
            "(@a{sv} {},)");
  // The request names the right interface, so the refusal is about the property. Its wording,
  // curly quotes included, is GIO's own and would differ in a translated locale.
  EXPECT_EQ(describe(send(path, kProperties, "Get", g_variant_new("(ss)", kInterfaceName, "value")).get()),
            "org.freedesktop.DBus.Error.InvalidArgs: No such property “value”");
  EXPECT_EQ(describe(send(path, kProperties, "Set",
                          g_variant_new("(ssv)", kInterfaceName, "value", g_variant_new_string("x")))
                         .get()),
            "org.freedesktop.DBus.Error.InvalidArgs: No such property “value”");
  // Asks the skeleton directly as well, without the bus in between. The call returns a new
  // reference, hence adopt_ref.
  GRef<GVariant> properties =
      adopt_ref(g_dbus_interface_skeleton_get_properties(G_DBUS_INTERFACE_SKELETON(exported.skeleton())));
  EXPECT_TRUE(g_variant_is_of_type(properties.get(), G_VARIANT_TYPE("a{sv}")));
  EXPECT_EQ(g_variant_n_children(properties.get()), 0u);
  // Property requests do not count as method calls: handlers are connected to all four signals and
  // none of them ran.
  EXPECT_TRUE(recorder.seen().empty());
}

// GIO rejects a call whose arguments do not match the description before
// any handler runs.
struct MalformedCase {
  const char *label;
  const char *method;
  const char *arguments;
  // The complete text from describe, error name and message together, so the tables depend on
  // GIO's wording.
  const char *error;
};

void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.label; }

class MalformedCalls : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedCalls, AreRejectedBeforeAnyHandler) {
  const MalformedCase &c = GetParam();
  service();
  // The recorder would take any call that reached it, so an empty record shows that the call was
  // stopped earlier.
  Recorder recorder;
  ExportedSkeleton exported(service().thread(), unique_path(),
                            [&](PolicyKitKelvane *skeleton) { connect_recorder(skeleton, &recorder); });
  auto reply = send(g_dbus_interface_skeleton_get_object_path(G_DBUS_INTERFACE_SKELETON(exported.skeleton())),
                    kInterfaceName, c.method, g_variant_new_parsed(c.arguments));
  EXPECT_EQ(describe(reply.get()), c.error);
  EXPECT_TRUE(recorder.seen().empty());
}

// The first four rows name a real method but give arguments of the wrong type: "('alpha',)" is
// (s), while GetParameters wants (as). The last row names a method missing from the description.
// GIO answers that with "No such method", unlike the skeleton's "is not implemented on interface"
// for a known method without a handler.
INSTANTIATE_TEST_SUITE_P(
    Skeleton, MalformedCalls,
    testing::Values(
        MalformedCase{
            "synch_parameters_with_an_argument", "SynchParameters", "('alpha',)",
            "org.freedesktop.DBus.Error.InvalidArgs: Type of message, “(s)”, does not match expected type "
            "“()”"},
        MalformedCase{
            "get_parameter_without_arguments", "GetParameter", "()",
            "org.freedesktop.DBus.Error.InvalidArgs: Type of message, “()”, does not match expected type "
            "“(s)”"},
        MalformedCase{
            "set_parameter_with_one_argument", "SetParameter", "('alpha',)",
            "org.freedesktop.DBus.Error.InvalidArgs: Type of message, “(s)”, does not match expected type "
            "“(ss)”"},
        MalformedCase{
            "get_parameters_with_a_string", "GetParameters", "('alpha',)",
            "org.freedesktop.DBus.Error.InvalidArgs: Type of message, “(s)”, does not match expected type "
            "“(as)”"},
        MalformedCase{"unknown_method", "GetParameterz", "('alpha',)",
                      "org.freedesktop.DBus.Error.UnknownMethod: No such method “GetParameterz”"}),
    [](const auto &info) { return std::string(info.param.label); });

// Every invocation the skeleton is handed is released once its call is
// answered: when a handler takes the call, when none does (the skeleton
// answers UnknownMethod), and when the per-call authorisation refuses it
// before dispatch. A weak reference, taken where GIO first hands the
// invocation out (g-authorize-method), sees it go; the reply alone would
// not, since a value array that keeps its reference still lets the reply
// through.
enum class Fate { kHandled, kUnhandled, kRefused };

struct ReleaseCase {
  const char *method;
  const char *arguments;
  // Expected in the kHandled case alone; the other two fates have replies that do not depend on
  // the recorder.
  const char *handled_reply;
};

void PrintTo(const ReleaseCase &c, std::ostream *os) { *os << c.method; }

const char *fate_name(Fate fate) {
  return fate == Fate::kHandled ? "handled" : fate == Fate::kUnhandled ? "unhandled" : "refused";
}

void PrintTo(Fate fate, std::ostream *os) { *os << fate_name(fate); }

constexpr char kRefusal[] = "Refused by the test";

// Shared between the test and the threads that handle the call. The counters are atomic for that
// reason, while fate and waiter are set before the skeleton is exported and stay as they are.
struct InvocationWatch {
  Fate fate = Fate::kHandled;
  // The context the test waits on. It is borrowed here; the test holds the reference.
  GMainContext *waiter = nullptr;
  std::atomic<int> watched{0};
  std::atomic<int> finalised{0};
};

// Connected to g-authorize-method, which GIO emits in a worker thread before the call is
// dispatched. It starts watching the invocation and then either lets the call through with TRUE or
// answers it with an error and returns FALSE.
gboolean watch_invocation(GDBusInterfaceSkeleton * /*skeleton*/, GDBusMethodInvocation *invocation,
                          gpointer data) {
  auto *watch = static_cast<InvocationWatch *>(data);
  watch->watched++;
  // A weak reference does not keep the invocation alive, so watching it does not alter what is
  // being tested.
  g_object_weak_ref(
      G_OBJECT(invocation),
      [](gpointer watch_data, GObject * /*gone*/) {
        auto *w = static_cast<InvocationWatch *>(watch_data);
        // Counted before the wakeup, so that the waiting thread finds the new value when it looks
        // again.
        w->finalised++;
        // The invocation goes on another thread, which gives the test's context no event of its
        // own. Without the wakeup the wait could sleep on although its condition is met.
        g_main_context_wakeup(w->waiter);
      },
      watch);
  if (watch->fate != Fate::kRefused) return TRUE;
  // The refusal's reply takes the reference GIO handed to the dispatch.
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                kRefusal);
  return FALSE;
}

class InvocationRelease : public testing::TestWithParam<std::tuple<ReleaseCase, Fate>> {};

TEST_P(InvocationRelease, EveryDispatchedInvocationIsFinalised) {
  const auto &[c, fate] = GetParam();
  service();
  Recorder recorder;
  // On the heap so that it can be left behind on purpose at the end of the test, which a local
  // variable could not.
  auto watch = std::make_unique<InvocationWatch>();
  watch->fate = fate;
  // Returns a reference to the global default context when the thread has pushed none, so the
  // result is usable in either case.
  GRef<GMainContext> waiter = adopt_ref(g_main_context_ref_thread_default());
  watch->waiter = waiter.get();
  ExportedSkeleton exported(service().thread(), unique_path(), [&](PolicyKitKelvane *skeleton) {
    g_signal_connect(skeleton, "g-authorize-method", G_CALLBACK(watch_invocation), watch.get());
    // The recorder is connected in the refused case too. That it then records nothing shows that
    // the refusal came before dispatch, not that nobody was listening.
    if (fate != Fate::kUnhandled) connect_recorder(skeleton, &recorder);
  });
  auto reply = send(g_dbus_interface_skeleton_get_object_path(G_DBUS_INTERFACE_SKELETON(exported.skeleton())),
                    kInterfaceName, c.method, g_variant_new_parsed(c.arguments));
  switch (fate) {
    case Fate::kHandled:
      EXPECT_EQ(describe(reply.get()), c.handled_reply);
      break;
    case Fate::kUnhandled:
      EXPECT_EQ(describe(reply.get()), std::string("org.freedesktop.DBus.Error.UnknownMethod: Method ") +
                                           c.method + " is not implemented on interface " + kInterfaceName);
      break;
    case Fate::kRefused:
      EXPECT_EQ(describe(reply.get()), std::string("org.freedesktop.DBus.Error.AccessDenied: ") + kRefusal);
      break;
  }
  EXPECT_EQ(recorder.seen().size(), fate == Fate::kHandled ? 1u : 0u);
  // Without this the wait below would be satisfied by 0 == 0 if the watch had never been reached.
  EXPECT_EQ(watch->watched.load(), 1);
  // The reply can reach the test before the service's side has dropped its last reference, so the
  // release is waited for and not checked at once.
  EXPECT_TRUE(run_until([&] { return watch->finalised.load() == watch->watched.load(); }))
      << "an invocation of " << c.method << " is still alive";
  // A leaked invocation would notify a freed watch if it ever went.
  if (watch->finalised.load() != watch->watched.load()) static_cast<void>(watch.release());
}

// Four methods crossed with three fates make twelve tests, with names such as GetParameter_handled
// and SynchParameters_refused.
INSTANTIATE_TEST_SUITE_P(
    Skeleton, InvocationRelease,
    testing::Combine(testing::Values(ReleaseCase{"GetParameter", "('alpha',)", "('7',)"},
                                     ReleaseCase{"GetParameters", "(['alpha'],)", "({'seven': '7'},)"},
                                     ReleaseCase{"SetParameter", "('alpha', 'two')", "(7,)"},
                                     ReleaseCase{"SynchParameters", "()", "(7,)"}),
                     testing::Values(Fate::kHandled, Fate::kUnhandled, Fate::kRefused)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).method) + "_" + fate_name(std::get<1>(info.param));
    });

// A skeleton that was never exported holds one reference to the context
// that was the thread-default when it was built, and drops it when it goes.
// The instance count is checked where GLib keeps it.
TEST(Skeleton, FinalisedWithoutExportReleasesWhatItTook) {
  const bool counting = instance_counting_works();
  const int alive = g_type_get_instance_count(TYPE_POLICY_KIT_KELVANE_SKELETON);
  GMainContext *context = g_main_context_new();
  // The context is the thread-default just while the skeleton is built. It is popped straight
  // afterwards, so the thread no longer holds it when the references are counted below.
  g_main_context_push_thread_default(context);
  PolicyKitKelvane *skeleton = policy_kit_kelvane_skeleton_new();
  g_main_context_pop_thread_default(context);
  EXPECT_EQ(G_OBJECT(skeleton)->ref_count, 1u);
  if (counting) {
    EXPECT_EQ(g_type_get_instance_count(TYPE_POLICY_KIT_KELVANE_SKELETON), alive + 1);
  }

  // The context's sources are destroyed when the context itself goes.
  bool context_freed = false;
  // A GMainContext offers no weak reference, so a source attached to it serves as a witness:
  // destroying the context destroys the source, whose destroy notification sets the flag. The
  // context is never run, so the idle callback itself is not called.
  GSource *witness = g_idle_source_new();
  g_source_set_callback(
      witness, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, &context_freed,
      [](gpointer flag) { *static_cast<bool *>(flag) = true; });
  g_source_attach(witness, context);
  // The context holds its own reference to the source from here on, so the witness lives exactly
  // as long as the context.
  g_source_unref(witness);
  // Drops the test's own reference. If the skeleton had not taken one, the context would go here
  // and the flag would already be set.
  g_main_context_unref(context);
  EXPECT_FALSE(context_freed) << "the skeleton holds the context";

  bool finalised = false;
  g_object_weak_ref(
      G_OBJECT(skeleton), [](gpointer flag, GObject *) { *static_cast<bool *>(flag) = true; }, &finalised);
  // This is the last reference, so the skeleton is finalised inside the call, and both flags can
  // be checked directly without waiting.
  g_object_unref(skeleton);
  EXPECT_TRUE(finalised);
  EXPECT_TRUE(context_freed) << "the skeleton released its context";
  if (counting) {
    EXPECT_EQ(g_type_get_instance_count(TYPE_POLICY_KIT_KELVANE_SKELETON), alive);
    EXPECT_EQ(alive, 0) << "no skeleton of an earlier test is left";
  }
}

}  // namespace
}  // namespace kelvane::test
