#include "fair_queue.h"

#include <utility>

namespace kelvane::service {

FairQueue::FairQueue() : context_(adopt_ref(g_main_context_ref_thread_default())) {}

FairQueue::~FairQueue() { clear(); }

void FairQueue::push(const std::string &caller, Step step) {
  auto &queue = queues_[caller];
  if (queue.empty()) turns_.push_back(caller);
  queue.push_back(std::move(step));
  if (idle_) return;
  idle_ = adopt_ref(g_idle_source_new());
  // The same priority as GDBus's dispatch of incoming calls: one step, then
  // every call that arrived meanwhile, then the next step.
  g_source_set_priority(idle_.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(idle_.get(), on_idle, this, nullptr);
  g_source_attach(idle_.get(), context_.get());
}

void FairQueue::clear() {
  if (idle_) {
    g_source_destroy(idle_.get());
    idle_ = nullptr;
  }
  auto queues = std::move(queues_);
  queues_.clear();
  turns_.clear();
  for (auto &[caller, queue] : queues)
    for (auto &step : queue) step(true);
}

gsize FairQueue::pending() const {
  gsize count = 0;
  for (const auto &[caller, queue] : queues_) count += queue.size();
  return count;
}

void FairQueue::run_one_step() {
  const std::string caller = std::move(turns_.front());
  turns_.pop_front();
  auto found = queues_.find(caller);
  auto &queue = found->second;
  bool finished = true;
  try {
    finished = queue.front()(false);
  } catch (...) {
    // A step answers its own call; one that throws is dropped, not retried.
    g_critical("A queued request failed unexpectedly");
  }
  if (finished) queue.pop_front();
  if (queue.empty())
    queues_.erase(found);
  else
    turns_.push_back(caller);
}

gboolean FairQueue::on_idle(gpointer data) noexcept {
  auto *self = static_cast<FairQueue *>(data);
  self->run_one_step();
  if (!self->turns_.empty()) return G_SOURCE_CONTINUE;
  self->idle_ = nullptr;
  return G_SOURCE_REMOVE;
}

}  // namespace kelvane::service
