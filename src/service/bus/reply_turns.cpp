#include "reply_turns.h"

#include <utility>

namespace kelvane::service {

void ReplyTurns::push(Turn turn) {
  waiting_.push_back(std::move(turn));
  run_next();
}

void ReplyTurns::finished() {
  busy_ = false;
  run_next();
}

void ReplyTurns::clear() {
  std::deque<Turn> waiting = std::move(waiting_);
  waiting_.clear();
  busy_ = false;
  for (Turn &turn : waiting) turn(true);
}

void ReplyTurns::run_next() {
  // A turn that answers at once may be followed by the next one from
  // inside push(): the loop, not recursion, runs them.
  if (running_) return;
  running_ = true;
  while (!busy_ && !waiting_.empty()) {
    Turn turn = std::move(waiting_.front());
    waiting_.pop_front();
    busy_ = turn(false);
  }
  running_ = false;
}

}  // namespace kelvane::service
