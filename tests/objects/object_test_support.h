// Helpers shared by the object tests: a plain interface skeleton that is
// not PolicyKitKelvane, weak-pointer bookkeeping and signal counters.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "log_capture.h"

namespace kelvane::test {

// A second D-Bus interface, described by a plain GIO record. Its one method
// "Ping" answers with the object path it was called on.
inline constexpr char kOtherInterfaceName[] = "com.zolt.KelvaneTestOther";

GDBusInterfaceInfo *other_interface_info();

// Returns: (transfer full) a new unexported skeleton of the other interface.
GDBusInterfaceSkeleton *other_skeleton_new();

// The number of references held on @object.
inline guint ref_count(gpointer object) { return g_atomic_int_get(&G_OBJECT(object)->ref_count); }

// The lines at warning level or above (GIO's debug lines are left out).
std::vector<LogLine> problems(const LogCapture &logs);

// Whether g_type_get_instance_count counts: GLib counts only when it was
// built with debugging enabled and GOBJECT_DEBUG=instance-count is set.
bool instance_counting_works();

// Keeps a weak pointer on every object handed to watch(), so a test can
// tell which of them were never finalised. Safe to feed from any thread.
class WeakWatch {
 public:
  WeakWatch() = default;
  WeakWatch(const WeakWatch &) = delete;
  WeakWatch &operator=(const WeakWatch &) = delete;
  ~WeakWatch();

  template <typename T>
  T *watch(T *object) {
    add(G_OBJECT(object));
    return object;
  }

  // Type names of the watched objects that are still alive.
  std::vector<std::string> alive() const;

 private:
  struct Slot {
    WeakWatch *watch;
    GObject *object;
    // The context of the thread that watches: an object may be finalised
    // in another thread (GDBus's worker), and a loop waiting for it in
    // run_until() must wake then.
    GMainContext *context;
  };
  void add(GObject *object);
  static void on_finalized(gpointer slot, GObject *object);

  mutable std::mutex mutex_;
  std::list<Slot> slots_;
};

// Counts emissions of a signal whose handler takes the instance and one
// pointer argument (notify, interface-added, object-added, ...). Holds a
// reference on the instance until it is destroyed.
class SignalCount {
 public:
  SignalCount(gpointer instance, const char *signal);
  ~SignalCount();
  SignalCount(const SignalCount &) = delete;
  SignalCount &operator=(const SignalCount &) = delete;

  int count() const { return count_.load(); }
  // The pointer argument of each emission, in order (not referenced).
  std::vector<gpointer> arguments() const;

 private:
  static void on_emission(gpointer instance, gpointer argument, gpointer self);

  GRef<GObject> instance_;
  gulong handler_ = 0;
  std::atomic<int> count_{0};
  mutable std::mutex mutex_;
  std::vector<gpointer> arguments_;
};

}  // namespace kelvane::test
