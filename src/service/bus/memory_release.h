// Gives the memory of large replies back to the system. glibc keeps what a
// reply of megabytes freed in its heaps, so a few large requests would
// otherwise leave the service at their peak size for good.
#pragma once

#include <gio/gio.h>

#include "glib_ptr.h"

namespace kelvane::service {

// Serves allocations of a megabyte or more (a reply's serialised body and
// message) from mappings of their own, which go back to the system as
// they are freed, instead of heaps that keep them. Process-wide; called
// once at start.
void map_large_allocations();

class MemoryRelease {
 public:
  // Trims the heaps once @threshold bytes of replies were handed out since
  // the last trim, as soon as the connection has sent them: until then
  // their messages still hold the memory.
  explicit MemoryRelease(gsize threshold);
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease &) = delete;
  MemoryRelease &operator=(const MemoryRelease &) = delete;

  // Notes a reply of about @bytes queued on @connection.
  void replied(GDBusConnection *connection, gsize bytes);

 private:
  void flush_if_due();
  static void on_flushed(GObject *source, GAsyncResult *result, gpointer self) noexcept;

  gsize threshold_;
  gsize since_trim_ = 0;
  bool flushing_ = false;
  GRef<GDBusConnection> connection_;
  // Cancelled with the service, so that a late flush never reaches it.
  GRef<GCancellable> cancellable_;
};

}  // namespace kelvane::service
