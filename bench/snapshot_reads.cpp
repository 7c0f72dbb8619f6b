// Reads from the shared snapshot against reads from dconf's mapped
// database, the same number of keys in each, interleaved round by round;
// and the writer's cost per published change. Prints one JSON object.
//
//   snapshot_reads [--sizes 1000,100000,1000000] [--rounds N] [--reads N]
//                  [--dconf] [--publish-size N] [--publish-changes N]
//
// With --dconf the keys /bench/dNNNN/kNNNNNNN must already be in the dconf user
// database that XDG_CONFIG_HOME points at (run_benchmarks.py loads them
// with `dconf load` through a dconf-service on a private session bus), and
// are read through libdconf as any dconf client reads them. The snapshot
// files live in a temporary directory on /dev/shm.
#include <dconf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "snapshot_reader.h"
#include "snapshot_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean nanoseconds per operation since @start, so @count must be the number of operations run in
// that time.
double ns_since(Clock::time_point start, long count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
}

// 42 gives bench.k0000042. The padding keeps names the same length up to 9999999, so key length
// does not vary between sizes.
std::string key_name(long i) {
  char name[32];
  std::snprintf(name, sizeof name, "bench.k%07ld", i);
  return name;
}

// A thousand keys share a directory: 12345 gives /bench/d0012/k0012345. The layout has to match
// the keys loaded into dconf beforehand.
std::string dconf_key(long i) {
  char name[48];
  std::snprintf(name, sizeof name, "/bench/d%04ld/k%07ld", i / 1000, i);
  return name;
}

std::string value_of(long i) { return "value-" + std::to_string(i); }

// Sorts its own copy. An even count gives the upper middle sample, and no samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Where the rounds leave what they read, so that no read is optimised away.
std::atomic<size_t> sink{0};

struct Sizes {
  double snap_one, snap_random, snap_miss, dconf_one, dconf_random;
};

// One round of @reads reads through the snapshot: the same key, random keys
// (in an order drawn once), and names that are not there.
void snapshot_round(KelvaneSnapshot *snapshot, const std::vector<std::string> &names,
                    const std::vector<std::string> &misses, long reads, std::vector<double> *one,
                    std::vector<double> *random_keys, std::vector<double> *miss) {
  char buffer[KELVANE_SNAPSHOT_MAX_VALUE + 1];
  size_t len = 0;
  size_t total = 0;
  // One name from the middle, read over and over, shows the cost of a lookup whose data is already
  // in the CPU's caches.
  const std::string &first = names[names.size() / 2];
  auto start = Clock::now();
  for (long i = 0; i < reads; i++) {
    // A read that finds nothing would be timed as if it were a hit, so it ends the program
    // instead.
    if (kelvane_snapshot_get(snapshot, first.data(), first.size(), buffer, sizeof buffer, &len) !=
        KELVANE_SNAPSHOT_FOUND)
      std::abort();
    total += len;
  }
  one->push_back(ns_since(start, reads));
  start = Clock::now();
  for (long i = 0; i < reads; i++) {
    // The names were shuffled when main() drew them, so walking them in order reads random keys
    // without timing a random generator. The modulo starts over when there are more reads than
    // names.
    const std::string &name = names[static_cast<size_t>(i) % names.size()];
    if (kelvane_snapshot_get(snapshot, name.data(), name.size(), buffer, sizeof buffer, &len) !=
        KELVANE_SNAPSHOT_FOUND)
      std::abort();
    total += len;
  }
  random_keys->push_back(ns_since(start, reads));
  start = Clock::now();
  for (long i = 0; i < reads; i++) {
    const std::string &name = misses[static_cast<size_t>(i) % misses.size()];
    // Adds the result code rather than len, since a miss has no value whose length could be
    // counted.
    total += kelvane_snapshot_get(snapshot, name.data(), name.size(), buffer, sizeof buffer, &len);
  }
  miss->push_back(ns_since(start, reads));
  // Relaxed is enough: the store only has to happen, and nothing is ordered by it.
  sink.store(total, std::memory_order_relaxed);
}

void dconf_round(DConfClient *client, const std::vector<std::string> &keys, long reads,
                 std::vector<double> *one, std::vector<double> *random_keys) {
  const std::string &first = keys[keys.size() / 2];
  size_t total = 0;
  auto start = Clock::now();
  for (long i = 0; i < reads; i++) {
    // Each read returns a reference that the caller must drop, so the release is timed as part of
    // the read.
    GVariant *value = dconf_client_read(client, first.c_str());
    if (value == nullptr) std::abort();
    total += g_variant_get_size(value);
    g_variant_unref(value);
  }
  one->push_back(ns_since(start, reads));
  start = Clock::now();
  for (long i = 0; i < reads; i++) {
    GVariant *value = dconf_client_read(client, keys[static_cast<size_t>(i) % keys.size()].c_str());
    if (value == nullptr) std::abort();
    total += g_variant_get_size(value);
    g_variant_unref(value);
  }
  random_keys->push_back(ns_since(start, reads));
  sink.store(total, std::memory_order_relaxed);
}

// The count is captured by value, so the source can be called after this function has returned,
// and each call yields the same entries. The strings are temporaries that last only for the call
// to add, so the views must not be kept beyond it.
kelvane::snapshot::EntrySource entries_of(long count) {
  return [count](const std::function<void(std::string_view, std::string_view)> &add) {
    for (long i = 0; i < count; i++) add(key_name(i), value_of(i));
  };
}

// Publishing @changes single-name changes of random names into a
// snapshot of @size names, compactions included (in their worker, handed
// over in this thread as the service's main loop would).
std::map<std::string, double> publish_cost(const std::string &dir, long size, long changes) {
  kelvane::snapshot::WriterSettings settings;
  settings.path = dir + "/publish.snapshot";
  kelvane::snapshot::SnapshotWriter writer(settings, entries_of(size));
  // A fixed seed, so that every run changes the same names in the same order.
  std::mt19937_64 random(7);
  std::vector<std::string> names;
  // Drawn ahead of the timed loop. 4096 is a power of two, which lets the loop wrap with a mask:
  // change 4097 uses name 1. Names may repeat.
  for (int i = 0; i < 4096; i++) names.push_back(key_name(static_cast<long>(random() % size)));
  const std::string value(16, 'v');
  // Set by the compaction's callback and polled by the loop below. The release store paired with
  // the acquire load makes what the callback's thread did before it visible here.
  bool handed = false;
  long compactions = 0;
  double worst_ns = 0;
  const auto start = Clock::now();
  for (long i = 0; i < changes; i++) {
    const auto one = Clock::now();
    writer.set(names[static_cast<size_t>(i) & 4095], value);
    // Handing over comes before the check for a new compaction, and the flag is cleared before
    // another can start, so a new compaction's signal cannot be wiped out.
    if (__atomic_load_n(&handed, __ATOMIC_ACQUIRE)) {
      writer.finish_compaction();
      handed = false;
    }
    if (!writer.compacting() && writer.compaction_due()) {
      compactions++;
      // The callback holds a reference to a local, so it must not run once this function has
      // returned.
      writer.start_compaction([&handed] { __atomic_store_n(&handed, true, __ATOMIC_RELEASE); });
    }
    writer.wake();
    // Covers the whole step, with any handover or start of a compaction in it, so the worst figure
    // shows the longest pause a publishing thread would see and not just the slowest set().
    worst_ns = std::max(worst_ns, ns_since(one, 1));
  }
  writer.finish_compaction();
  // Read after the last finish_compaction(), so that the work of a compaction still open at the
  // end is charged to the changes.
  const double per_change = ns_since(start, changes);
  writer.stop();
  return {{"publish_ns", per_change},
          {"publish_compactions", static_cast<double>(compactions)},
          {"publish_worst_ns", worst_ns}};
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<long> sizes = {1000, 100000, 1000000};
  int rounds = 7;
  long reads = 1000000;
  bool with_dconf = false;
  long publish_size = 100000;
  long publish_changes = 2000000;
  for (int i = 1; i < argc; i++) {
    const std::string option = argv[i];
    // An option given last without a value reads as an empty string, which the numeric options
    // turn into 0 and --sizes into an empty list.
    const char *value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--sizes") {
      sizes.clear();
      for (const char *p = value; *p != '\0';) {
        // strtol() moves p to the first character after the number: for 1000,100000 it stops at
        // the comma, which is then skipped before the next number is read.
        sizes.push_back(std::strtol(p, const_cast<char **>(&p), 10));
        if (*p == ',') p++;
      }
      i++;
    } else if (option == "--rounds") {
      rounds = std::atoi(value);
      i++;
    } else if (option == "--reads") {
      reads = std::atol(value);
      i++;
    } else if (option == "--dconf") {
      with_dconf = true;
    } else if (option == "--publish-size") {
      publish_size = std::atol(value);
      i++;
    } else if (option == "--publish-changes") {
      publish_changes = std::atol(value);
      i++;
    } else {
      std::fprintf(stderr, "snapshot_reads: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  char templ[] = "/dev/shm/kelvane-snapshot-bench-XXXXXX";
  // mkdtemp() fills in the template in place and returns a pointer to it, so templ has to live as
  // long as dir is used.
  const char *dir = mkdtemp(templ);
  if (dir == nullptr) return 2;

  DConfClient *client = with_dconf ? dconf_client_new() : nullptr;
  std::printf("{");
  bool first_field = true;
  auto field = [&](const std::string &name, double value) {
    std::printf("%s\"%s\": %.6g", first_field ? "" : ", ", name.c_str(), value);
    first_field = false;
  };
  for (long size : sizes) {
    kelvane::snapshot::WriterSettings settings;
    settings.path = std::string(dir) + "/public.snapshot";
    // The writer comes first because the reader opens the file at its path straight afterwards,
    // and a failed open ends the run.
    kelvane::snapshot::SnapshotWriter writer(settings, entries_of(size));
    KelvaneSnapshot *snapshot = nullptr;
    if (kelvane_snapshot_open(settings.path.c_str(), &snapshot) != 0) return 2;
    // Seeded by the size, so each size gets the same draws on every run.
    std::mt19937_64 random(static_cast<unsigned>(size));
    std::vector<long> order;
    // At most 1048576 draws, which bounds the lists for larger sizes. They are made with
    // replacement, so a key can come up more than once.
    const long distinct = std::min<long>(size, 1 << 20);
    for (long i = 0; i < distinct; i++) order.push_back(static_cast<long>(random() % size));
    std::vector<std::string> names, keys, misses;
    for (long i : order) {
      names.push_back(key_name(i));
      // Built from the same index as the name beside it, so that both stores are read for the same
      // keys in the same order.
      keys.push_back(dconf_key(i));
    }
    // No stored name can match these, since key_name() always puts a k after the dot.
    for (int i = 0; i < 4096; i++) misses.push_back("bench.miss" + std::to_string(random()));
    // One probe before the rounds, so that a database that was not loaded gives a message here
    // rather than an abort in dconf_round().
    if (with_dconf && dconf_client_read(client, keys[0].c_str()) == nullptr) {
      std::fprintf(stderr, "snapshot_reads: dconf has no %s\n", keys[0].c_str());
      return 2;
    }
    std::vector<double> one, random_keys, miss, d_one, d_random;
    // Alternating within each round lets a slow spell of the machine fall on both stores, and the
    // medians then discount it.
    for (int r = 0; r < rounds; r++) {
      snapshot_round(snapshot, names, misses, reads, &one, &random_keys, &miss);
      if (with_dconf) dconf_round(client, keys, reads, &d_one, &d_random);
    }
    const std::string n = std::to_string(size);
    field("snap_one_ns_" + n, median(one));
    field("snap_random_ns_" + n, median(random_keys));
    field("snap_miss_ns_" + n, median(miss));
    if (with_dconf) {
      field("dconf_one_ns_" + n, median(d_one));
      field("dconf_random_ns_" + n, median(d_random));
    }
    // The reader is closed before its writer stops; the next size uses the same path again.
    kelvane_snapshot_close(snapshot);
    writer.stop();
  }
  // With --publish-changes 0 the part is left out altogether. The fields come out in the map's
  // order, sorted by name.
  if (publish_changes > 0)
    for (const auto &[name, value] : publish_cost(dir, publish_size, publish_changes)) field(name, value);
  std::printf("}\n");
  if (client != nullptr) g_object_unref(client);
  rmdir(dir);
  return 0;
}
