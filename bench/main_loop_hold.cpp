// How long one caller's maximal GetParameters holds the service's main
// loop: kelvaned's service object in a thread and main context of its own,
// where a 1 ms timer of high priority notes how long it waited each time,
// while one connection keeps maximal requests in flight. The bus's own
// transport (a reply of megabytes ahead of a small one in the service's
// socket) is not counted: that is get_parameters_load's probe. Prints one
// JSON object.
//
//   main_loop_hold [--names N] [--value-size BYTES] [--requests N] [--in-flight N] [--list]
//
// With --list the requests are Store1.List("") of every parameter instead.
#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "glib_ptr.h"
#include "kelvane_interface.h"
#include "store.h"

using kelvane::adopt_ref;
using kelvane::error_message;
using kelvane::GRef;
using kelvane::GUniqueOutPtr;
using kelvane::GUniquePtr;
using kelvane::kBusName;
using kelvane::kInterfaceName;
using kelvane::kObjectPath;
using kelvane::bench::connect_or_exit;
using kelvane::bench::Flood;
using kelvane::bench::numbered_names;
using kelvane::bench::send_one;
namespace service = kelvane::service;

namespace {

// Written by on_tick() in the service thread. Only recording is atomic, because main() flips it
// while that thread runs; waits is a plain vector, so main() must not read it before joining the
// thread.
struct Ticks {
  // Monotonic microseconds of the previous tick; 0 means there has been none yet.
  gint64 last = 0;
  std::atomic<bool> recording{false};
  std::vector<double> waits;  // ms beyond the 1 ms asked for
};

// Turns the gap since the previous tick into a wait. A tick 5200 us after the last one gives 5200
// / 1000 - 1 = 4.2 ms, and one that comes slightly early counts as 0 rather than as a negative
// wait.
gboolean on_tick(gpointer data) {
  auto *ticks = static_cast<Ticks *>(data);
  const gint64 now = g_get_monotonic_time();
  if (ticks->recording && ticks->last != 0)
    ticks->waits.push_back(std::max(0.0, static_cast<double>(now - ticks->last) / 1000.0 - 1.0));
  // Updated even while not recording, so that the first recorded wait runs from the tick just
  // before it and not from the start of the program.
  ticks->last = now;
  return G_SOURCE_CONTINUE;
}

// Takes a copy, so sorting leaves the caller's samples in order. With 1000 samples a fraction of
// 0.99 picks index 990; a fraction of 1.0 would give index 1000, one past the end, and is held to
// 999, the largest sample.
double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1,
                          static_cast<gsize>(fraction * static_cast<double>(samples.size())))];
}

}  // namespace

int main(int argc, char **argv) {
  long names = 10000, value_size = 2000, requests = 100, in_flight = 4;
  bool list = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
      continue;
    }
    // An option that comes last without its value ends the parsing, and its default stands.
    if (i + 1 >= argc) break;
    if (std::strcmp(argv[i], "--names") == 0) names = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--value-size") == 0) value_size = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--in-flight") == 0) in_flight = std::atol(argv[i + 1]);
    i++;
  }
  GUniqueOutPtr<GError> error;
  GUniquePtr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  if (!address) {
    std::fprintf(stderr, "main_loop_hold: no system bus: %s\n", error_message(error));
    return 1;
  }
  GUniquePtr<char> directory(g_dir_make_tmp("kelvane-hold-XXXXXX", nullptr));
  const std::string store_path = std::string(directory.get()) + "/parameters";
  service::ParameterStore store(store_path, std::nullopt);
  const auto all = numbered_names(static_cast<int>(names));
  const std::string value(static_cast<gsize>(value_size), 'v');
  // The store is filled before the service thread exists, so loading it never shows up in the
  // measured waits.
  for (const auto &name : all) store.set(name, value);

  Ticks ticks;
  // The mutex guards ready and service_loop, through which the service thread hands its loop to
  // this one.
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  GMainLoop *service_loop = nullptr;
  std::thread service_thread([&] {
    auto context = adopt_ref(g_main_context_new());
    // GDBus delivers method calls in the context that was the thread's default when the object was
    // registered, so this must come before the export; otherwise the calls would not run on the
    // loop being measured.
    g_main_context_push_thread_default(context.get());
    {
      auto connection = connect_or_exit(address.get());
      service::ParameterService service(store, service::ServiceSettings{});
      // Exported before the name is requested, so that whoever finds the name owned also finds the
      // object there.
      service.export_on(connection.get());
      auto owned = adopt_ref(g_dbus_connection_call_sync(
          connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kBusName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr));
      // Stays 0 when the call itself fails, so a failed call and a refused name both end in the
      // exit below.
      guint32 outcome = 0;
      if (owned) g_variant_get(owned.get(), "(u)", &outcome);
      if (outcome != 1) {
        std::fprintf(stderr, "main_loop_hold: could not own %s\n", kBusName);
        std::exit(1);
      }
      auto tick = adopt_ref(g_timeout_source_new(1));
      // Ready sources of higher priority are dispatched first, so a late tick means that a
      // callback was holding the loop, not that the tick was queued behind other work.
      g_source_set_priority(tick.get(), G_PRIORITY_HIGH);
      g_source_set_callback(tick.get(), on_tick, &ticks, nullptr);
      g_source_attach(tick.get(), context.get());
      auto loop = adopt_ref(g_main_loop_new(context.get(), FALSE));
      {
        std::lock_guard<std::mutex> lock(mutex);
        service_loop = loop.get();
        ready = true;
      }
      changed.notify_all();
      g_main_loop_run(loop.get());
      // The teardown stays inside the inner block, so that the service and the connection are
      // destroyed while their context is still the thread's default.
      g_source_destroy(tick.get());
      service.unexport();
      g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
    }
    g_main_context_pop_thread_default(context.get());
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers both a notification sent before this wait began and a spurious wakeup.
    changed.wait(lock, [&] { return ready; });
  }

  // This connection belongs to the main thread and its default context, so handling the replies
  // takes no time on the service's loop.
  auto client = connect_or_exit(address.get());
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto &name : all) g_variant_builder_add(&builder, "s", name.c_str());
  GRef<GVariant> request(list ? g_variant_new("(s)", "") : g_variant_new("(as)", &builder));
  // After g_variant_new() has consumed the builder this does nothing; with --list the builder was
  // never consumed, and this frees the names collected in it.
  g_variant_builder_clear(&builder);
  Flood flood{client.get(), request.get(), requests, list};
  // Switched on just before the first request and off after the last reply, which leaves start-up
  // and teardown out of the waits.
  ticks.recording = true;
  // Starts the first in_flight requests, or fewer when not that many are wanted: 2 requests with 4
  // in flight start only 2.
  for (long i = 0; i < in_flight && flood.to_send > 0; i++) send_one(&flood);
  while (flood.in_flight > 0) g_main_context_iteration(nullptr, TRUE);
  ticks.recording = false;

  g_main_loop_quit(service_loop);
  // The join makes it safe to read ticks.waits below, and keeps the locals that the thread refers
  // to alive until it is done.
  service_thread.join();
  g_rmdir(directory.get());
  std::printf("{\"max_ms\": %.3f, \"p99_ms\": %.3f, \"p999_ms\": %.3f, \"ticks\": %zu, \"requests\": %ld}\n",
              percentile(ticks.waits, 1.0), percentile(ticks.waits, 0.99), percentile(ticks.waits, 0.999),
              ticks.waits.size(), requests);
  return 0;
}
