#include "memory_release.h"

#include <malloc.h>

namespace kelvane::service {

MemoryRelease::MemoryRelease(gsize threshold, std::chrono::milliseconds delay)
    : threshold_(threshold), delay_(delay), context_(adopt_ref(g_main_context_ref_thread_default())) {}

MemoryRelease::~MemoryRelease() {
  if (timer_) g_source_destroy(timer_.get());
}

void MemoryRelease::replied(gsize bytes) {
  since_trim_ += bytes;
  if (since_trim_ < threshold_ || timer_) return;
  timer_ = adopt_ref(g_timeout_source_new(static_cast<guint>(delay_.count())));
  g_source_set_callback(timer_.get(), on_timer, this, nullptr);
  g_source_attach(timer_.get(), context_.get());
}

gboolean MemoryRelease::on_timer(gpointer data) noexcept {
  auto *self = static_cast<MemoryRelease *>(data);
  self->timer_ = nullptr;
  self->since_trim_ = 0;
  // Every arena, the worker thread's included; free pages in the middle of
  // a heap are returned too, not only its top.
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

}  // namespace kelvane::service
