#include "store_writer.h"

#include <algorithm>
#include <string>

namespace kelvane::service {
namespace {

// A store that cannot be written is retried, at first soon, then no more
// than once a minute, so that a full disk does not fill the log.
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{60000};

std::chrono::milliseconds retry_after(guint failures) {
  auto wait = kFirstRetry;
  for (guint i = 1; i < failures && wait < kLongestRetry; i++) wait *= 2;
  return std::min(wait, kLongestRetry);
}

}  // namespace

StoreWriter::StoreWriter(ParameterStore &store, WriteDelay delay)
    : store_(store), delay_(delay), context_(adopt_ref(g_main_context_ref_thread_default())) {}

StoreWriter::~StoreWriter() { cancel(); }

void StoreWriter::set_delay(WriteDelay delay) {
  delay_ = delay;
  cancel();
  if (!store_.has_unsynchronised_changes()) return;
  if (!delay_) return;
  schedule(failures_ > 0 ? retry_after(failures_) : *delay_);
}

void StoreWriter::changed() {
  if (!delay_) return;
  if (delay_->count() == 0) {
    write(false);
    return;
  }
  // The first change since the last write starts the clock: every change
  // then reaches the disk within the delay, however many follow it.
  if (!timer_) schedule(*delay_);
}

void StoreWriter::synchronise() { write(true); }

void StoreWriter::write_pending() {
  if (store_.has_unsynchronised_changes()) write(true);
}

void StoreWriter::write(bool announce) {
  cancel();
  try {
    store_.sync();
  } catch (const StoreError &error) {
    failures_++;
    if (delay_) {
      const auto wait = retry_after(failures_);
      g_warning("Could not synchronise the parameters to “%s”: %s; trying again in %lld s",
                store_.path().c_str(), error.what(), static_cast<long long>(wait.count() / 1000));
      schedule(wait);
    } else {
      g_warning("Could not synchronise the parameters to “%s”: %s", store_.path().c_str(), error.what());
    }
    throw;
  }
  const std::string after = failures_ > 0 ? " after " + std::to_string(failures_) + " failed attempts" : "";
  if (announce || failures_ > 0)
    g_message("Synchronised %zu parameters to “%s”%s", store_.store_count(), store_.path().c_str(),
              after.c_str());
  else
    g_debug("Synchronised %zu parameters to “%s”", store_.store_count(), store_.path().c_str());
  failures_ = 0;
}

void StoreWriter::schedule(std::chrono::milliseconds after) {
  cancel();
  timer_ = adopt_ref(g_timeout_source_new(static_cast<guint>(after.count())));
  g_source_set_callback(timer_.get(), on_timer, this, nullptr);
  g_source_attach(timer_.get(), context_.get());
}

void StoreWriter::cancel() {
  if (!timer_) return;
  g_source_destroy(timer_.get());
  timer_ = nullptr;
}

gboolean StoreWriter::on_timer(gpointer data) noexcept {
  auto *self = static_cast<StoreWriter *>(data);
  // This source is done; write() may schedule another one.
  self->timer_ = nullptr;
  try {
    if (self->store_.has_unsynchronised_changes()) self->write(false);
  } catch (const StoreError &) {
    // Logged and rescheduled by write().
  } catch (...) {
    g_critical("Writing the parameters to “%s” failed unexpectedly", self->store_.path().c_str());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace kelvane::service
