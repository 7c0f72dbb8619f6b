// What one InterfacesAdded of very many interfaces costs a host of the
// library's object manager client: the owner of the service's name, with a
// manager at /com/zolt, sends it for /com/zolt/PolicyKitKelvane. Two roles
// of one program on one bus:
//
//   object_manager_flood --owner
//       owns com.zolt.PolicyKitKelvane, answers GetManagedObjects with no
//       objects, and on com.example.BenchFlood.Flood(u count, s marker)
//       emits one InterfacesAdded of @count interfaces (com.example.I000000
//       onwards, each with no properties), then one of the single interface
//       @marker, both for /com/zolt/PolicyKitKelvane.
//   object_manager_flood [--count N] [--limit SECONDS]
//       the host: builds the library's manager client on a connection of
//       its own, asks the owner for a flood, and waits until @marker shows
//       on the object (a connection delivers in order, so the flood has
//       been dealt with by then). A 10 ms timer in its main loop notes the
//       longest gap between two of its runs; the resident set is read
//       before the flood, after the marker, and at its peak (VmHWM, reset
//       first). Prints one JSON object.
#include <gio/gio.h>
#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "bench_common.h"
#include "glib_ptr.h"
#include "policykit_kelvane_generated_dbus.h"

using kelvane::adopt_ref;
using kelvane::error_message;
using kelvane::GRef;
using kelvane::GUniqueOutPtr;
using kelvane::kBusName;
using kelvane::kManagerPath;
using kelvane::kObjectPath;
using kelvane::bench::bus_address_or_exit;
using kelvane::bench::connect_or_exit;
using kelvane::bench::process_cpu_ns;
using kelvane::bench::resident_bytes;

namespace {

constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kFloodInterface[] = "com.example.BenchFlood";
constexpr char kWarmMarker[] = "com.example.Warm";
constexpr char kDoneMarker[] = "com.example.Done";

constexpr char kOwnerXml[] =
    "<node>"
    " <interface name='org.freedesktop.DBus.ObjectManager'>"
    "  <method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' direction='out'/></method>"
    "  <signal name='InterfacesAdded'><arg type='o'/><arg type='a{sa{sv}}'/></signal>"
    " </interface>"
    " <interface name='com.example.BenchFlood'>"
    "  <method name='Flood'><arg type='u' direction='in'/><arg type='s' direction='in'/></method>"
    " </interface>"
    "</node>";

// ---------------------------------------------------------------------------
// The owner

void emit_added(GDBusConnection *connection, guint32 count, const char *single) {
  GVariantBuilder interfaces;
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
  char name[64];
  for (guint32 i = 0; i < count; i++) {
    g_snprintf(name, sizeof name, "com.example.I%06u", i);
    g_variant_builder_add(&interfaces, "{s@a{sv}}", name,
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  }
  if (single != nullptr)
    g_variant_builder_add(&interfaces, "{s@a{sv}}", single,
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  GUniqueOutPtr<GError> error;
  if (!g_dbus_connection_emit_signal(connection, nullptr, kManagerPath, kObjectManagerInterface,
                                     "InterfacesAdded",
                                     g_variant_new("(oa{sa{sv}})", kObjectPath, &interfaces), error.out())) {
    std::fprintf(stderr, "object_manager_flood: InterfacesAdded of %u not sent: %s\n", count,
                 error_message(error));
    std::exit(1);
  }
}

void on_owner_call(GDBusConnection *connection, const gchar *, const gchar *, const gchar *interface_name,
                   const gchar *method_name, GVariant *parameters, GDBusMethodInvocation *invocation,
                   gpointer) {
  if (std::strcmp(interface_name, kObjectManagerInterface) == 0 &&
      std::strcmp(method_name, "GetManagedObjects") == 0) {
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@a{oa{sa{sv}}})", g_variant_new_array(G_VARIANT_TYPE("{oa{sa{sv}}}"), nullptr, 0)));
    return;
  }
  guint32 count = 0;
  const gchar *marker = nullptr;
  g_variant_get(parameters, "(u&s)", &count, &marker);
  const std::string single(marker);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (count > 0) emit_added(connection, count, nullptr);
  emit_added(connection, 0, single.c_str());
}

int run_owner() {
  auto connection = connect_or_exit(bus_address_or_exit("DBUS_SYSTEM_BUS_ADDRESS"));
  GUniqueOutPtr<GError> error;
  GRef<GDBusNodeInfo> node = adopt_ref(g_dbus_node_info_new_for_xml(kOwnerXml, error.out()));
  if (!node) {
    std::fprintf(stderr, "object_manager_flood: %s\n", error_message(error));
    return 1;
  }
  static const GDBusInterfaceVTable vtable = {on_owner_call, nullptr, nullptr, {}};
  for (GDBusInterfaceInfo **info = node.get()->interfaces; *info != nullptr; info++) {
    if (g_dbus_connection_register_object(connection.get(), kManagerPath, *info, &vtable, nullptr, nullptr,
                                          error.out()) == 0) {
      std::fprintf(stderr, "object_manager_flood: %s not registered: %s\n", (*info)->name,
                   error_message(error));
      return 1;
    }
  }
  auto owned = adopt_ref(
      g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kBusName, 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
  guint32 outcome = 0;
  if (owned) g_variant_get(owned.get(), "(u)", &outcome);
  if (outcome != 1) {
    std::fprintf(stderr, "object_manager_flood: could not own %s\n", kBusName);
    return 1;
  }
  auto loop = adopt_ref(g_main_loop_new(nullptr, FALSE));
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop *>(data));
        return G_SOURCE_REMOVE;
      },
      loop.get());
  g_main_loop_run(loop.get());
  return 0;
}

// ---------------------------------------------------------------------------
// The host

struct Gaps {
  gint64 last = 0;
  gint64 longest = 0;
  long ticks = 0;
};

gboolean on_tick(gpointer data) {
  auto *gaps = static_cast<Gaps *>(data);
  const gint64 now = g_get_monotonic_time();
  if (gaps->last != 0) gaps->longest = std::max(gaps->longest, now - gaps->last);
  gaps->last = now;
  gaps->ticks++;
  return G_SOURCE_CONTINUE;
}

long status_bytes(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10) * 1024;
  return -1;
}

// What the host watches: the library's manager client, or (the
// baseline) a bare subscription to the same signal on the same
// connection, so that GIO reads every message of the flood in both and
// only what the library does with it differs.
struct Watch {
  GRef<GDBusObjectManager> manager;
  std::set<std::string> markers;  // the baseline's: single interfaces heard
};

void on_added(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
              GVariant *parameters, gpointer data) {
  auto *watch = static_cast<Watch *>(data);
  GRef<GVariant> interfaces = adopt_ref(g_variant_get_child_value(parameters, 1));
  if (g_variant_n_children(interfaces.get()) != 1) return;
  const gchar *name = nullptr;
  g_variant_get_child(interfaces.get(), 0, "{&s@a{sv}}", &name, nullptr);
  watch->markers.insert(name);
}

bool seen(Watch &watch, const char *marker) {
  if (!watch.manager) return watch.markers.count(marker) > 0;
  auto found = adopt_ref(g_dbus_object_manager_get_interface(watch.manager.get(), kObjectPath, marker));
  return found != nullptr;
}

guint interfaces_on_object(GDBusObjectManager *manager) {
  auto object = adopt_ref(g_dbus_object_manager_get_object(manager, kObjectPath));
  if (!object) return 0;
  GList *interfaces = g_dbus_object_get_interfaces(object.get());
  const guint n = g_list_length(interfaces);
  g_list_free_full(interfaces, g_object_unref);
  return n;
}

void flood(GDBusConnection *connection, guint32 count, const char *marker) {
  g_dbus_connection_call(
      connection, kBusName, kManagerPath, kFloodInterface, "Flood", g_variant_new("(us)", count, marker),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer) {
        GUniqueOutPtr<GError> error;
        auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (!reply) {
          std::fprintf(stderr, "object_manager_flood: Flood failed: %s\n", error_message(error));
          std::exit(1);
        }
      },
      nullptr);
}

// Iterates the thread-default context until @marker has arrived, or exits
// after @limit seconds.
void wait_for(Watch &watch, const char *marker, double limit) {
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(limit * 1e6);
  while (!seen(watch, marker)) {
    if (g_get_monotonic_time() > deadline) {
      std::fprintf(stderr, "object_manager_flood: %s not seen after %.0f s\n", marker, limit);
      std::exit(1);
    }
    g_main_context_iteration(nullptr, TRUE);
  }
}

int run_host(guint32 count, int floods, double limit, bool baseline) {
  auto connection = connect_or_exit(bus_address_or_exit("DBUS_SYSTEM_BUS_ADDRESS"));
  Watch watch;
  guint subscription = 0;
  if (baseline) {
    // The sender is the owner's unique name, as GIO's manager client
    // subscribes once it knows the owner.
    GUniqueOutPtr<GError> error;
    auto owner = adopt_ref(
        g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBusName),
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!owner) {
      std::fprintf(stderr, "object_manager_flood: no owner of %s: %s\n", kBusName, error_message(error));
      return 1;
    }
    const gchar *unique = nullptr;
    g_variant_get(owner.get(), "(&s)", &unique);
    subscription = g_dbus_connection_signal_subscribe(connection.get(), unique, kObjectManagerInterface,
                                                      "InterfacesAdded", kManagerPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_added, &watch, nullptr);
  } else {
    GUniqueOutPtr<GError> error;
    watch.manager =
        adopt_ref(object_manager_client_new_sync(connection.get(), G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE,
                                                 kBusName, kManagerPath, nullptr, error.out()));
    if (!watch.manager) {
      std::fprintf(stderr, "object_manager_flood: no manager client: %s\n", error_message(error));
      return 1;
    }
  }
  // Wakes the loop every 10 ms even while nothing comes, so that the
  // iteration in wait_for() rechecks its deadline too.
  Gaps gaps;
  auto tick = adopt_ref(g_timeout_source_new(10));
  g_source_set_callback(tick.get(), on_tick, &gaps, nullptr);
  g_source_attach(tick.get(), nullptr);

  // A round with the marker alone first: the proxy type, the object and
  // the first signal's match are then paid for before the readings.
  flood(connection.get(), 0, kWarmMarker);
  wait_for(watch, kWarmMarker, limit);

  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5\n";
  }
  const long pid = static_cast<long>(getpid());
  const long before = resident_bytes(pid);
  const double cpu_before = process_cpu_ns(pid);
  gaps.last = 0;
  gaps.longest = 0;
  gaps.ticks = 0;
  const gint64 start = g_get_monotonic_time();
  // Each round's marker is a name of its own, so that it shows anew.
  for (int round = 0; round < floods; round++) {
    const std::string marker = std::string(kDoneMarker) + std::to_string(round);
    flood(connection.get(), count, marker.c_str());
    wait_for(watch, marker.c_str(), limit);
  }
  const double seconds = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
  // Past the marker, so that a gap that the flood's last work left open is
  // closed by a tick and counted.
  const gint64 settle = g_get_monotonic_time() + 100000;
  while (g_get_monotonic_time() < settle) g_main_context_iteration(nullptr, TRUE);
  const long after = resident_bytes(pid);
  const long peak = status_bytes("VmHWM");
  const double cpu = process_cpu_ns(pid) - cpu_before;
  // What of the growth is the allocator's free memory kept for reuse
  // rather than memory still in use.
  malloc_trim(0);
  const long trimmed = resident_bytes(pid);
  const guint kept = watch.manager ? interfaces_on_object(watch.manager.get()) : 0;
  g_source_destroy(tick.get());
  if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), subscription);

  std::printf(
      "{\"count\": %u, \"floods\": %d, \"max_gap_ms\": %.3f, \"ticks\": %ld, \"seconds\": %.3f, \"cpu_ms\": "
      "%.3f, "
      "\"rss_before\": %ld, \"rss_after\": %ld, \"peak\": %ld, \"rss_trimmed\": %ld, \"interfaces_kept\": "
      "%u}\n",
      count, floods, static_cast<double>(gaps.longest) / 1000.0, gaps.ticks, seconds, cpu / 1e6, before,
      after, peak, trimmed, kept);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  guint32 count = 200000;
  double limit = 600;
  int floods = 1;
  bool owner = false, baseline = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--owner") == 0) {
      owner = true;
      continue;
    }
    if (std::strcmp(argv[i], "--baseline") == 0) {
      baseline = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--count") == 0)
      count = static_cast<guint32>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--floods") == 0) floods = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--limit") == 0) limit = std::atof(argv[i + 1]);
    i++;
  }
  return owner ? run_owner() : run_host(count, floods, limit, baseline);
}
