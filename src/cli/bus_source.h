// An sd-bus connection driven by a GLib main context, for the commands
// that wait for signals (watch, wait) beside GLib's own sources (Unix
// signals, timeouts).
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include <functional>

namespace kelvane::cli {

class BusSource {
 public:
  // Dispatches @bus's incoming messages (its matches' callbacks) from the
  // thread-default main context while the object lives. @on_closed runs
  // once, from the main context, when the connection is lost.
  BusSource(sd_bus *bus, std::function<void()> on_closed);
  ~BusSource();
  BusSource(const BusSource &) = delete;
  BusSource &operator=(const BusSource &) = delete;

  bool closed() const { return closed_; }

 private:
  struct Source;
  static gboolean prepare(GSource *source, gint *timeout_ms);
  static gboolean check(GSource *source);
  static gboolean dispatch(GSource *source, GSourceFunc, gpointer);
  void process();

  sd_bus *bus_;
  std::function<void()> on_closed_;
  bool closed_ = false;
  bool unprocessed_ = true;  // nothing processed since the source was made
  GSource *source_ = nullptr;
  gpointer fd_tag_ = nullptr;
  GIOCondition events_ = G_IO_IN;  // what the fd is polled for
};

}  // namespace kelvane::cli
