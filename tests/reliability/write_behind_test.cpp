// No acknowledged write lost: kelvaned under a pipelined writer, killed
// with SIGKILL at random moments, never asked to synchronise. After each
// kill every change acknowledged more than the write delay plus one second
// before it is in the store (or overwritten there by a later one); with a
// delay of 0, every acknowledged change is. The store always loads.
//
// Each round needs delay + 1 s of writing before its kill, so the rounds
// run in lanes side by side, each lane with a bus, a store and a kelvaned
// of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "store.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

#ifndef LANE_BUS_CONFIG
#error "LANE_BUS_CONFIG must name the configuration of the lanes' buses"
#endif

namespace kelvane::test {
namespace {

constexpr int kNames = 64;
constexpr guint kInFlight = 8;

struct Scenario {
  const char *label;
  const char *write_delay;
  // How long before the kill an acknowledged change must be on disk.
  gint64 margin_ms;
  int lanes;
  int rounds;  // in all
  // The kill falls at a random moment of this window after the writer's
  // first acknowledged change.
  gint64 kill_from_ms;
  gint64 kill_to_ms;
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.label; }

struct LaneResult {
  int rounds = 0;
  long acknowledged = 0;
  long checked = 0;
  std::vector<std::string> failures;
};

// One round's writer: SetParameter calls, at most kInFlight at a time, one
// started every millisecond; names cycle, values carry a sequence number.
struct Writer {
  GDBusConnection *connection = nullptr;
  long *sequence = nullptr;
  guint in_flight = 0;
  bool stopped = false;
  // Per name: the acknowledged sequence numbers with the time of their
  // reply.
  std::vector<std::pair<gint64, long>> acknowledged[kNames];

  static gboolean tick(gpointer data) {
    auto *self = static_cast<Writer *>(data);
    if (self->stopped) return G_SOURCE_REMOVE;
    if (self->in_flight < kInFlight) self->send();
    return G_SOURCE_CONTINUE;
  }

  struct Call {
    Writer *writer;
    int name;
    long sequence;
  };

  void send() {
    const long number = ++*sequence;
    const int name = static_cast<int>(number % kNames);
    const std::string key = "lane.k" + std::to_string(name);
    const std::string value = "s" + std::to_string(number);
    in_flight++;
    g_dbus_connection_call(connection, kBusName, kObjectPath, kInterfaceName, "SetParameter",
                           g_variant_new("(ss)", key.c_str(), value.c_str()), G_VARIANT_TYPE("(i)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 25000, nullptr, on_reply,
                           new Call{this, name, number});
  }

  static void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call *>(data));
    auto reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    call->writer->in_flight--;
    gint answer = 0;
    if (reply) g_variant_get(reply.get(), "(i)", &answer);
    if (answer == 1)
      call->writer->acknowledged[call->name].emplace_back(g_get_monotonic_time(), call->sequence);
  }
};

void run_lane(const Scenario &scenario, int rounds, guint32 seed, LaneResult &result) {
  auto context = adopt_ref(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  try {
    std::mt19937 random(seed);
    std::uniform_int_distribution<gint64> kill_at(scenario.kill_from_ms, scenario.kill_to_ms);
    PrivateBus bus(LANE_BUS_CONFIG);
    TempDir dir;
    const std::string store = dir.file("parameters");
    auto connection = adopt_ref(connect_to_bus(bus.address()));
    long sequence = 0;
    for (int round = 0; round < rounds; round++) {
      const std::string where = "round " + std::to_string(round) + " (seed " + std::to_string(seed) + "): ";
      Kelvaned service(Kelvaned::Launch{
          {"--store", store, "--write-delay", scenario.write_delay}, {}, {}, {}, bus.address()});
      if (!service.ready()) {
        result.failures.push_back(where + "kelvaned did not start: " + service.err());
        break;
      }
      Writer writer;
      writer.connection = connection.get();
      writer.sequence = &sequence;
      auto ticks = adopt_ref(g_timeout_source_new(1));
      g_source_set_callback(ticks.get(), Writer::tick, &writer, nullptr);
      g_source_attach(ticks.get(), context.get());
      // Waiting is the behaviour under test: the kill must come late enough
      // for the oldest changes to be due on disk. Counted from the first
      // acknowledged change, however long a slow machine takes to answer it.
      run_until([&] {
        for (const auto &acknowledged : writer.acknowledged)
          if (!acknowledged.empty()) return true;
        return false;
      });
      bool kill_now = false;
      auto timer = adopt_ref(g_timeout_source_new(static_cast<guint>(kill_at(random))));
      g_source_set_callback(
          timer.get(),
          [](gpointer flag) -> gboolean {
            *static_cast<bool *>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &kill_now, nullptr);
      g_source_attach(timer.get(), context.get());
      run_until([&] { return kill_now; }, 60000);
      g_source_destroy(timer.get());
      const gint64 killed = g_get_monotonic_time();
      writer.stopped = true;
      g_source_destroy(ticks.get());
      service.stop(SIGKILL);
      // Calls in flight fail once the bus sees the service gone.
      run_until([&] { return writer.in_flight == 0; });
      result.rounds++;

      service::ParameterMap loaded;
      try {
        loaded = service::read_parameter_file(store, true);
      } catch (const service::StoreError &error) {
        result.failures.push_back(where + "the store does not load: " + error.what());
        break;
      }
      const gint64 cutoff = killed - scenario.margin_ms * 1000;
      for (int name = 0; name < kNames; name++) {
        long due = 0;
        for (const auto &[when, number] : writer.acknowledged[name]) {
          result.acknowledged++;
          if (when <= cutoff && number > due) due = number;
        }
        if (due == 0) continue;
        result.checked++;
        const std::string key = "lane.k" + std::to_string(name);
        auto found = loaded.find(key);
        const long stored = found == loaded.end() ? 0 : std::stol(found->second.substr(1));
        if (stored < due)
          result.failures.push_back(where + key + " holds s" + std::to_string(stored) + ", but s" +
                                    std::to_string(due) + " was acknowledged in time");
      }
    }
  } catch (const std::exception &error) {
    result.failures.push_back(std::string("lane failed: ") + error.what());
  }
  g_main_context_pop_thread_default(context.get());
}

class KilledUnderAWriter : public ::testing::TestWithParam<Scenario> {};

TEST_P(KilledUnderAWriter, LosesNoChangeThatWasDueOnDisk) {
  const Scenario &scenario = GetParam();
  const guint32 seed = g_random_int();
  std::printf("%s: seed %u\n", scenario.label, seed);
  RecordProperty("seed", std::to_string(seed));
  std::vector<LaneResult> results(static_cast<size_t>(scenario.lanes));
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < scenario.lanes; lane++) {
    const int rounds = scenario.rounds / scenario.lanes + (lane < scenario.rounds % scenario.lanes ? 1 : 0);
    lanes.emplace_back(run_lane, std::cref(scenario), rounds, seed + static_cast<guint32>(lane),
                       std::ref(results[static_cast<size_t>(lane)]));
  }
  for (auto &lane : lanes) lane.join();

  int rounds = 0;
  long acknowledged = 0, checked = 0;
  for (const auto &result : results) {
    rounds += result.rounds;
    acknowledged += result.acknowledged;
    checked += result.checked;
    for (const auto &failure : result.failures) ADD_FAILURE() << failure;
  }
  EXPECT_EQ(rounds, scenario.rounds);
  // Every round had changes that were due: the kills came late enough.
  EXPECT_GE(checked, rounds);
  std::printf("%s: %d kills, %ld acknowledged changes, %ld due on disk and found there\n", scenario.label,
              rounds, acknowledged, checked);
}

INSTANTIATE_TEST_SUITE_P(Delays, KilledUnderAWriter,
                         ::testing::Values(Scenario{"write_delay_200ms", "200ms", 1200, 10, 200, 1210, 1400},
                                           Scenario{"write_delay_0", "0", 0, 4, 40, 50, 300}),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kelvane::test
