// Requests of many callers served in turn, one bounded step at a time, from
// an idle source of the main context: a caller that sends many large
// requests gets one step per round like every other caller, and the main
// loop runs everything else between two steps.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "glib_ptr.h"

namespace kelvane::service {

class FairQueue {
 public:
  // Does a bounded part of one request and returns true once the request
  // is finished (answered). With @stopping true it must finish at once:
  // the queue is being emptied.
  using Step = std::function<bool(bool stopping)>;

  // Steps run in the thread-default main context of the caller.
  FairQueue();
  ~FairQueue();
  FairQueue(const FairQueue &) = delete;
  FairQueue &operator=(const FairQueue &) = delete;

  // Queues @step behind @caller's earlier requests; a caller's requests
  // are served in the order they came.
  void push(const std::string &caller, Step step);
  // Finishes every queued request with stopping set.
  void clear();
  gsize pending() const;

 private:
  static gboolean on_idle(gpointer self) noexcept;
  void run_one_step();

  std::map<std::string, std::deque<Step>> queues_;
  // The callers with queued requests, the next one to be served first.
  std::deque<std::string> turns_;
  GRef<GMainContext> context_;
  GRef<GSource> idle_;
};

}  // namespace kelvane::service
