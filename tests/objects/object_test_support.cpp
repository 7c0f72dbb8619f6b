/*
 * Provides a small D-Bus interface skeleton and the bookkeeping tests use to observe object
 * lifetimes and signal emissions. The skeleton's class functions lead to one interface record,
 * parsed on first use, and to a handler that echoes the object path. WeakWatch and SignalCount
 * both give GLib a raw pointer into their own storage as callback data, so their destructors
 * withdraw whatever callbacks are still registered. Each guards its list with a mutex, because a
 * callback may run in another thread than the test.
 */
#include "object_test_support.h"

// The other interface's skeleton type. It exists to be exported beside
// PolicyKitKelvane and to be the wrong type for the "policy-kit-kelvane"
// property.
struct KelvaneTestOther {
  GDBusInterfaceSkeleton parent_instance;
};

struct KelvaneTestOtherClass {
  GDBusInterfaceSkeletonClass parent_class;
};

G_DEFINE_TYPE(KelvaneTestOther, kelvane_test_other, G_TYPE_DBUS_INTERFACE_SKELETON)

namespace kelvane::test {
namespace {

constexpr char kOtherXml[] =
    "<node>"
    "  <interface name='com.zolt.KelvaneTestOther'>"
    "    <method name='Ping'><arg name='path' type='s' direction='out'/></method>"
    "  </interface>"
    "</node>";

void other_method_call(GDBusConnection * /*connection*/, const gchar * /*sender*/, const gchar *object_path,
                       const gchar * /*interface_name*/, const gchar * /*method_name*/,
                       GVariant * /*parameters*/, GDBusMethodInvocation *invocation, gpointer /*user_data*/) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", object_path));
}

const GDBusInterfaceVTable other_vtable = {other_method_call, nullptr, nullptr, {}};

GDBusInterfaceInfo *other_get_info(GDBusInterfaceSkeleton * /*skeleton*/) { return other_interface_info(); }

GDBusInterfaceVTable *other_get_vtable(GDBusInterfaceSkeleton * /*skeleton*/) {
  return const_cast<GDBusInterfaceVTable *>(&other_vtable);
}

GVariant *other_get_properties(GDBusInterfaceSkeleton * /*skeleton*/) {
  // The element type must be given explicitly, because an array without children has nothing to
  // infer it from.
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

void other_flush(GDBusInterfaceSkeleton * /*skeleton*/) {}

}  // namespace

GDBusInterfaceInfo *other_interface_info() {
  // Parsed once and kept for the life of the process, like a static record.
  static GDBusNodeInfo *node = nullptr;
  static gsize once = 0;
  // The first caller parses while concurrent callers wait here until once is non-zero, so the
  // record is created a single time.
  if (g_once_init_enter(&once)) {
    node = g_dbus_node_info_new_for_xml(kOtherXml, nullptr);
    g_once_init_leave(&once, 1);
  }
  return node->interfaces[0];
}

GDBusInterfaceSkeleton *other_skeleton_new() {
  return G_DBUS_INTERFACE_SKELETON(g_object_new(kelvane_test_other_get_type(), nullptr));
}

std::vector<LogLine> problems(const LogCapture &logs) {
  std::vector<LogLine> out;
  for (const LogLine &line : logs.lines())
    if (line.level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) out.push_back(line);
  return out;
}

bool instance_counting_works() {
  GRef<GObject> probe = adopt_ref(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  // The probe is a live plain GObject, so a count of zero can only mean that GLib is not counting.
  return g_type_get_instance_count(G_TYPE_OBJECT) > 0;
}

WeakWatch::~WeakWatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Slot &slot : slots_) {
    // Only a slot whose object is still set has a weak reference left to remove; the context
    // reference is held for every slot and is dropped either way.
    if (slot.object != nullptr) g_object_weak_unref(slot.object, on_finalized, &slot);
    g_main_context_unref(slot.context);
  }
}

void WeakWatch::add(GObject *object) {
  std::lock_guard<std::mutex> lock(mutex_);
  // GLib keeps the address of this slot. A std::list never moves its elements as it grows, whereas
  // a vector would leave that address dangling.
  Slot &slot = slots_.emplace_back(Slot{this, object, g_main_context_ref_thread_default()});
  g_object_weak_ref(object, on_finalized, &slot);
}

void WeakWatch::on_finalized(gpointer data, GObject * /*object*/) {
  auto *slot = static_cast<Slot *>(data);
  {
    std::lock_guard<std::mutex> lock(slot->watch->mutex_);
    slot->object = nullptr;
  }
  g_main_context_wakeup(slot->context);
}

std::vector<std::string> WeakWatch::alive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const Slot &slot : slots_)
    if (slot.object != nullptr) names.emplace_back(G_OBJECT_TYPE_NAME(slot.object));
  return names;
}

SignalCount::SignalCount(gpointer instance, const char *signal) : instance_(GRef(G_OBJECT(instance))) {
  handler_ = g_signal_connect(instance, signal, G_CALLBACK(on_emission), this);
}

// Members are destroyed after this body, so instance_ still keeps the instance valid while the
// handler is disconnected.
SignalCount::~SignalCount() { g_signal_handler_disconnect(instance_.get(), handler_); }

std::vector<gpointer> SignalCount::arguments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arguments_;
}

void SignalCount::on_emission(gpointer /*instance*/, gpointer argument, gpointer self) {
  auto *counter = static_cast<SignalCount *>(self);
  {
    std::lock_guard<std::mutex> lock(counter->mutex_);
    counter->arguments_.push_back(argument);
  }
  // Raised after the argument is stored, so a thread that reads a count of n finds at least n
  // entries in arguments().
  counter->count_++;
}

}  // namespace kelvane::test

static void kelvane_test_other_init(KelvaneTestOther * /*skeleton*/) {}

static void kelvane_test_other_class_init(KelvaneTestOtherClass *klass) {
  GDBusInterfaceSkeletonClass *skeleton_class = G_DBUS_INTERFACE_SKELETON_CLASS(klass);
  skeleton_class->get_info = kelvane::test::other_get_info;
  skeleton_class->get_vtable = kelvane::test::other_get_vtable;
  skeleton_class->get_properties = kelvane::test::other_get_properties;
  skeleton_class->flush = kelvane::test::other_flush;
}
