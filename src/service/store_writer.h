// Write-behind for a ParameterStore: accepted changes reach the disk
// within the configured delay, coalesced into one write, without waiting
// for SynchParameters.
#pragma once

#include <glib.h>

#include <chrono>
#include <string>

#include "config.h"
#include "glib_ptr.h"
#include "parameter_store.h"

namespace kelvane::service {

class StoreWriter {
 public:
  // Timers run in the thread-default main context of the caller. @store
  // must outlive the writer.
  StoreWriter(ParameterStore &store, WriteDelay delay);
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

  // Writes the store now, and logs "Synchronised N parameters" or the
  // failure. Throws StoreError; the changes then stay in memory and, unless
  // the delay is never, a retry is scheduled.
  void synchronise();
  // The same, when the store has unwritten changes.
  void write_pending();

 private:
  // Writes and logs the outcome; @announce logs a success as a message
  // instead of a debug line. Throws StoreError after scheduling a retry.
  void write(bool announce);
  void schedule(std::chrono::milliseconds after);
  void cancel();
  static gboolean on_timer(gpointer self) noexcept;

  ParameterStore &store_;
  WriteDelay delay_;
  GRef<GMainContext> context_;
  GRef<GSource> timer_;
  // Consecutive failed writes; the retries back off with them.
  guint failures_ = 0;
};

}  // namespace kelvane::service
