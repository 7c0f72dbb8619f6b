// Write-behind for a ParameterStore: accepted changes reach the disk
// within the configured delay, coalesced into one write, without waiting
// for SynchParameters.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "store.h"
#include "write_delay.h"

namespace kelvane::service {

class StoreWriter {
 public:
  // Called with nothing when the store is on disk, else with the failure.
  using Done = std::function<void(const StoreError *)>;

  // Timers run in the thread-default main context of the caller, and so do
  // the completions of the writes, which run in a thread of their own.
  // @store must outlive the writer.
  StoreWriter(ParameterStore &store, WriteDelay delay);
  // Waits for a write under way.
  ~StoreWriter();
  StoreWriter(const StoreWriter &) = delete;
  StoreWriter &operator=(const StoreWriter &) = delete;

  // Applies a new delay to what is pending as well.
  void set_delay(WriteDelay delay);
  const WriteDelay &delay() const { return delay_; }

  // Called after every accepted change. With a delay of zero the store is
  // written before this returns (throws StoreError, the change staying in
  // memory and a retry scheduled); otherwise a write is scheduled, unless
  // one already is.
  void changed();

  // Gets the store on disk with every change made until now, and logs
  // "Synchronised N parameters" or the failure; then calls @done. The
  // store is written from a snapshot in another thread, so that calls go
  // on being answered meanwhile; when nothing changed since the last write
  // and the file is still the one written, nothing is written and @done
  // runs at once. On failure the changes stay in memory and, unless the
  // delay is never, a retry is scheduled.
  void synchronise(Done done);
  // Writes the store before returning when it has unwritten changes,
  // waiting first for a write under way. Returns false when the write
  // failed, which it has logged: the caller decides only what it means.
  bool write_pending();

 private:
  struct Job;
  // Starts writing a snapshot in a worker thread; @announce logs a success
  // as a message instead of a debug line.
  void start(bool announce);
  static gpointer run_job(gpointer job) noexcept;
  static gboolean on_written(gpointer self) noexcept;
  // Joins the write under way, if any, and completes it here.
  void wait();
  // Logs the outcome of @job, schedules a retry after a failure, answers
  // the waiters that @job covers; with @go_on, starts the next write that
  // a waiter or the timer asked for meanwhile.
  void complete(Job &job, bool go_on);
  // Writes in this thread; returns the failure, which complete() logged.
  std::optional<StoreError> write_now(bool announce);
  void schedule(std::chrono::milliseconds after);
  void cancel();
  static gboolean on_timer(gpointer self) noexcept;

  struct Waiter {
    // The store's version it needs on disk.
    guint64 version;
    Done done;
  };

  ParameterStore &store_;
  WriteDelay delay_;
  GRef<GMainContext> context_;
  GRef<GSource> timer_;
  // Consecutive failed writes; the retries back off with them.
  guint failures_ = 0;
  std::unique_ptr<Job> job_;
  GThread *thread_ = nullptr;
  GRef<GSource> written_;
  // The timer fired while a write was under way.
  bool again_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace kelvane::service
