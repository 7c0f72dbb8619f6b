#include "memory_release.h"

#include <malloc.h>

namespace kelvane::service {

void map_large_allocations() {
  // A fixed threshold also ends glibc's habit of raising it after each
  // large free, which would move the next large reply into a heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

MemoryRelease::MemoryRelease(gsize threshold)
    : threshold_(threshold), cancellable_(adopt_ref(g_cancellable_new())) {}

MemoryRelease::~MemoryRelease() { g_cancellable_cancel(cancellable_.get()); }

void MemoryRelease::replied(GDBusConnection *connection, gsize bytes) {
  since_trim_ += bytes;
  connection_ = GRef<GDBusConnection>(connection);
  flush_if_due();
}

void MemoryRelease::flush_if_due() {
  if (since_trim_ < threshold_ || flushing_ || !connection_) return;
  flushing_ = true;
  // What was replied until now is what this trim is for; replies queued
  // meanwhile wait for the next.
  since_trim_ = 0;
  g_dbus_connection_flush(connection_.get(), cancellable_.get(), on_flushed, this);
}

void MemoryRelease::on_flushed(GObject *source, GAsyncResult *result, gpointer data) noexcept {
  GUniqueOutPtr<GError> error;
  const bool flushed = g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, error.out());
  if (!flushed && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto *self = static_cast<MemoryRelease *>(data);
  self->flushing_ = false;
  // Every arena, the worker thread's included, where incoming calls are
  // read; free pages in the middle of a heap are returned too.
  malloc_trim(0);
  self->flush_if_due();
}

}  // namespace kelvane::service
