#include "bus_source.h"

#include <algorithm>
#include <cstdint>

namespace kelvane::cli {

struct BusSource::Source {
  GSource source;
  BusSource *owner;
};

namespace {

// Whether sd-bus has work now (messages already read, a reply timed out),
// and otherwise how long it may wait: sd_bus_get_timeout() gives an
// absolute time on CLOCK_MONOTONIC, as g_get_monotonic_time() counts.
bool work_due(sd_bus *bus, gint *timeout_ms) {
  uint64_t until = 0;
  const int r = sd_bus_get_timeout(bus, &until);
  if (r < 0) {
    *timeout_ms = 0;
    return true;  // dispatch finds the connection closed
  }
  if (r == 0 || until == UINT64_MAX) {
    *timeout_ms = -1;
    return false;
  }
  const uint64_t now = static_cast<uint64_t>(g_get_monotonic_time());
  if (until <= now) {
    *timeout_ms = 0;
    return true;
  }
  *timeout_ms = static_cast<gint>(std::min<uint64_t>((until - now + 999) / 1000, G_MAXINT));
  return false;
}

}  // namespace

gboolean BusSource::prepare(GSource *source, gint *timeout_ms) {
  BusSource *self = reinterpret_cast<Source *>(source)->owner;
  if (self->closed_) {
    *timeout_ms = -1;
    return FALSE;
  }
  // Calls made before the source existed may have read messages that no
  // poll would announce again: sd-bus keeps them in its own buffers.
  if (self->unprocessed_) {
    *timeout_ms = 0;
    return TRUE;
  }
  // Only a change of the events goes to GLib: modifying the fd wakes the
  // context up, and doing so on every prepare kept the loop from ever
  // sleeping (a watch spun a CPU while it waited).
  const int events = sd_bus_get_events(self->bus_);
  const auto wanted = static_cast<GIOCondition>(events > 0 ? events : 0);
  if (wanted != self->events_) {
    g_source_modify_unix_fd(source, self->fd_tag_, wanted);
    self->events_ = wanted;
  }
  return work_due(self->bus_, timeout_ms);
}

gboolean BusSource::check(GSource *source) {
  BusSource *self = reinterpret_cast<Source *>(source)->owner;
  if (self->closed_) return FALSE;
  if (self->unprocessed_) return TRUE;
  if (g_source_query_unix_fd(source, self->fd_tag_) != 0) return TRUE;
  gint ignored = 0;
  return work_due(self->bus_, &ignored);
}

gboolean BusSource::dispatch(GSource *source, GSourceFunc, gpointer) {
  reinterpret_cast<Source *>(source)->owner->process();
  return G_SOURCE_CONTINUE;
}

void BusSource::process() {
  if (closed_) return;
  unprocessed_ = false;
  // Until sd-bus says it has nothing left: a callback's own calls may read
  // further messages into its buffers.
  int r = 0;
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (r < 0 || sd_bus_is_open(bus_) <= 0) {
    closed_ = true;
    g_source_remove_unix_fd(source_, fd_tag_);
    on_closed_();
  }
}

BusSource::BusSource(sd_bus *bus, std::function<void()> on_closed)
    : bus_(bus), on_closed_(std::move(on_closed)) {
  static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(Source));
  reinterpret_cast<Source *>(source_)->owner = this;
  fd_tag_ = g_source_add_unix_fd(source_, sd_bus_get_fd(bus), G_IO_IN);
  g_source_attach(source_, g_main_context_get_thread_default());
}

BusSource::~BusSource() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

}  // namespace kelvane::cli
