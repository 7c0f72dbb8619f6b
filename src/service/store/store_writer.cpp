#include "store_writer.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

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

struct StoreWriter::Job {
  ParameterStore *store;
  StoreSnapshot snapshot;
  bool announce;
  std::optional<StoreError> error;
  // Attached by the worker thread once the write is over.
  GSource *written = nullptr;
  GMainContext *context = nullptr;
};

namespace {

void perform(ParameterStore &store, const StoreSnapshot &snapshot,
             std::optional<StoreError> &error) noexcept {
  try {
    store.write(snapshot);
  } catch (const StoreError &failure) {
    error.emplace(failure);
  } catch (const std::exception &failure) {
    error.emplace(failure.what());
  } catch (...) {
    error.emplace("the write failed unexpectedly");
  }
}

}  // namespace

StoreWriter::StoreWriter(ParameterStore &store, WriteDelay delay)
    : store_(store), delay_(delay), context_(adopt_ref(g_main_context_ref_thread_default())) {}

StoreWriter::~StoreWriter() {
  cancel();
  wait();
  // A SynchParameters still waiting is answered before the writer goes;
  // a failure is logged, and the waiters told, by write_now().
  if (!waiters_.empty()) write_now(true);
}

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
    // Logged already; thrown for the caller's reply alone.
    if (auto error = write_now(false)) throw *error;
    return;
  }
  // The first change since the last snapshot starts the clock: every
  // change then reaches the disk within the delay, however many follow it.
  if (!timer_) schedule(*delay_);
}

void StoreWriter::synchronise(Done done) {
  if (thread_ == nullptr && !store_.needs_write()) {
    g_debug("Nothing to synchronise to “%s”", store_.path().c_str());
    done(nullptr);
    return;
  }
  // A write under way may hold fewer changes than this caller made; the
  // waiter is then answered by the next one.
  waiters_.push_back({store_.snapshot().version, std::move(done)});
  if (thread_ == nullptr) start(true);
}

bool StoreWriter::write_pending() {
  wait();
  if (!store_.has_unsynchronised_changes() && waiters_.empty()) return true;
  return !write_now(true);
}

void StoreWriter::start(bool announce) {
  // This write covers what the timer was waiting for.
  cancel();
  again_ = false;
  job_ = std::make_unique<Job>(Job{&store_, store_.snapshot(), announce, std::nullopt});
  written_ = adopt_ref(g_idle_source_new());
  // At the calls' own priority: an idle one would wait for as long as calls
  // keep coming, and no write would follow this one meanwhile.
  g_source_set_priority(written_.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(written_.get(), on_written, this, nullptr);
  job_->written = written_.get();
  job_->context = context_.get();
  GUniqueOutPtr<GError> error;
  thread_ = g_thread_try_new("kelvaned-write", run_job, job_.get(), error.out());
  if (thread_ != nullptr) return;
  // No thread to spare: the write is made here, as it used to be.
  written_ = nullptr;
  auto job = std::move(job_);
  perform(store_, job->snapshot, job->error);
  complete(*job, false);
}

gpointer StoreWriter::run_job(gpointer data) noexcept {
  auto *job = static_cast<Job *>(data);
  perform(*job->store, job->snapshot, job->error);
  g_source_attach(job->written, job->context);
  return nullptr;
}

gboolean StoreWriter::on_written(gpointer data) noexcept {
  auto *self = static_cast<StoreWriter *>(data);
  g_thread_join(self->thread_);
  self->thread_ = nullptr;
  self->written_ = nullptr;
  auto job = std::move(self->job_);
  self->complete(*job, true);
  return G_SOURCE_REMOVE;
}

void StoreWriter::wait() {
  if (thread_ == nullptr) return;
  g_thread_join(thread_);
  thread_ = nullptr;
  g_source_destroy(written_.get());
  written_ = nullptr;
  auto job = std::move(job_);
  complete(*job, false);
}

void StoreWriter::complete(Job &job, bool go_on) {
  const gsize count = job.snapshot.count;
  const guint64 version = job.snapshot.version;
  // The blocks the snapshot shares are let go before anyone changes them.
  job.snapshot = {};
  std::vector<Waiter> covered;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->version <= version) {
      covered.push_back(std::move(*it));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  if (job.error) {
    failures_++;
    if (delay_) {
      const auto wait = retry_after(failures_);
      g_warning("Could not synchronise the parameters to “%s”: %s; trying again in %lld s",
                store_.path().c_str(), job.error->what(), static_cast<long long>(wait.count() / 1000));
      schedule(wait);
    } else {
      g_warning("Could not synchronise the parameters to “%s”: %s", store_.path().c_str(), job.error->what());
    }
  } else {
    const std::string after = failures_ > 0 ? " after " + std::to_string(failures_) + " failed attempts" : "";
    if (job.announce || !covered.empty() || failures_ > 0)
      g_message("Synchronised %zu parameters to “%s”%s", count, store_.path().c_str(), after.c_str());
    else
      g_debug("Synchronised %zu parameters to “%s”", count, store_.path().c_str());
    failures_ = 0;
  }
  for (auto &waiter : covered) waiter.done(job.error ? &*job.error : nullptr);
  if (!go_on || thread_ != nullptr) return;
  if (!waiters_.empty()) start(true);
  // After a failure the retry's timer decides when to try again.
  else if (again_ && !job.error && store_.has_unsynchronised_changes())
    start(false);
}

std::optional<StoreError> StoreWriter::write_now(bool announce) {
  wait();
  cancel();
  Job job{&store_, store_.snapshot(), announce, std::nullopt};
  perform(store_, job.snapshot, job.error);
  complete(job, false);
  return std::move(job.error);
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
  // This source is done; a write may schedule another one.
  self->timer_ = nullptr;
  if (self->thread_ != nullptr)
    self->again_ = true;
  else if (self->store_.has_unsynchronised_changes())
    self->start(false);
  return G_SOURCE_REMOVE;
}

}  // namespace kelvane::service
