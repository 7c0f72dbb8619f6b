// kelvaned's side of the snapshot: one generation mapped read-write, changes
// appended and published slot by slot, compaction into the next generation
// in a worker thread, and the retirement of every generation it replaces.
// Used from one thread (the service's main loop) but for the worker it
// starts itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kelvane::snapshot {

// A file that cannot be made, mapped or moved into place.
class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProtectedPattern {
  // A prefix ("net." for the rule "net.*"; "" for "*") or an exact name.
  std::string text;
  bool prefix = false;
};

struct WriterSettings {
  std::string path;
  std::vector<ProtectedPattern> patterns;
  // Whether the patterns go into the file; without them every miss asks
  // the service.
  bool publish_patterns = true;
  std::uint64_t instance_id = 0;
};

// Calls its argument with each (name, value, whether the value is a
// default rather than stored) to publish.
using EntrySource =
    std::function<void(const std::function<void(std::string_view, std::string_view, bool)> &)>;

class Generation;

class SnapshotWriter {
 public:
  // Builds the first generation from @entries and moves it into place,
  // retiring the file it replaces (a previous instance's). Throws
  // SnapshotError.
  SnapshotWriter(WriterSettings settings, const EntrySource &entries);
  // Leaves the file in place: stop() is the clean way out.
  ~SnapshotWriter();
  SnapshotWriter(const SnapshotWriter &) = delete;
  SnapshotWriter &operator=(const SnapshotWriter &) = delete;

  // One commit: begin(), then set() or unset() for each changed name,
  // then end(), which publishes the commit sequence. A reader sees a
  // commit whole through get_many.
  void begin();
  // A value larger than the file holds is published as "ask the
  // service".
  void set(std::string_view name, std::string_view value, bool is_default = false);
  void unset(std::string_view name);
  void end();

  // Wakes the futex waiters if anything was published since the last
  // wake: once per main-loop iteration at most.
  void wake();

  // Builds a new generation from @entries with @patterns, moves it into
  // place and retires (zeroing) every older one: for a change of the read
  // rules. Throws SnapshotError, leaving the current generation retired
  // and unlinked so that readers ask the service.
  void rebuild(std::vector<ProtectedPattern> patterns, const EntrySource &entries);

  // Retires the file and removes it: readers ask the service.
  void stop();

  // Compaction: whether garbage calls for it, and starting it in a worker
  // thread that calls @done (from that thread) when the hand-over may run.
  bool compaction_due() const;
  bool compacting() const { return worker_.joinable(); }
  void start_compaction(std::function<void()> done);
  // The hand-over, in the writer's thread: waits for the worker if it is
  // still running.
  void finish_compaction();

  // Figures for tests and benchmarks.
  std::uint64_t commit_seq() const;
  std::uint64_t generations() const { return generations_; }
  const std::string &path() const { return settings_.path; }

 private:
  void publish(std::string_view name, std::string_view value, std::uint16_t flags);
  bool carry_ring(Generation &next);
  // Makes room for one more record of @bytes or name: compacts now when
  // the current generation cannot take it.
  void ensure_room(std::uint64_t bytes);
  void install(std::unique_ptr<Generation> next);
  void join_reaper();

  WriterSettings settings_;
  // Held for the writer's life on PATH.lock: one publisher per path, so
  // that a second service (another store, another bus) cannot replace or
  // withdraw the snapshot the running one keeps.
  int lock_fd_ = -1;
  std::unique_ptr<Generation> current_;
  std::unique_ptr<Generation> next_;
  std::thread worker_;
  // Frees the pages of the generation last replaced.
  std::thread reaper_;
  std::atomic<bool> worker_done_{false};
  std::atomic<bool> worker_ok_{false};
  // The last change the worker copied into the next generation.
  std::atomic<std::uint64_t> worker_caught_up_{0};
  // The names changed while a compaction runs, in order, each once.
  std::vector<std::string> replay_;
  std::unordered_set<std::string> replay_names_;
  std::uint64_t generations_ = 0;
  bool in_commit_ = false;
  bool wake_due_ = false;
};

// Retires and removes the snapshot at @path, if it is one and no running
// publisher holds it: for a service that ended without doing it. Returns
// whether there was one.
bool retire_snapshot_file(const std::string &path);

// Makes the directory of @path (its last component only, mode 0755) when
// it is missing, and checks that it belongs to this process's user and
// that nobody else may write it. Throws SnapshotError.
void prepare_directory(const std::string &path);

}  // namespace kelvane::snapshot
