// Gives the memory of large replies back to the system. glibc keeps what a
// reply of megabytes freed in its heaps (and in the GDBus worker thread's
// arena, where incoming calls are read), so a few large requests would
// otherwise leave the service at their peak size for good.
#pragma once

#include <glib.h>

#include <chrono>

#include "glib_ptr.h"

namespace kelvane::service {

class MemoryRelease {
 public:
  // Trims once @threshold bytes of replies were handed out since the last
  // trim, @delay after the first of them, so that the replies have left
  // the process by then. Timers run in the caller's thread-default context.
  MemoryRelease(gsize threshold, std::chrono::milliseconds delay);
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease &) = delete;
  MemoryRelease &operator=(const MemoryRelease &) = delete;

  // Notes a reply of about @bytes.
  void replied(gsize bytes);

 private:
  static gboolean on_timer(gpointer self) noexcept;

  gsize threshold_;
  std::chrono::milliseconds delay_;
  gsize since_trim_ = 0;
  GRef<GMainContext> context_;
  GRef<GSource> timer_;
};

}  // namespace kelvane::service
