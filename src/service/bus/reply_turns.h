// Large replies take turns: one is built and handed to the connection at a
// time, and the next starts once the connection has written it. What a
// waiting call holds is its request, so that many callers asking for
// megabytes at once cost the service one reply's memory, not one each.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>

namespace kelvane::service {

class ReplyTurns {
 public:
  // Runs at its turn in the main context. Returns true when it handed a
  // large reply to the connection: the turn then lasts until finished().
  // With @stopping true it must answer at once with an error.
  using Turn = std::function<bool(bool stopping)>;

  ReplyTurns() = default;
  ReplyTurns(const ReplyTurns &) = delete;
  ReplyTurns &operator=(const ReplyTurns &) = delete;

  // Runs @turn now when nothing is in flight, otherwise once the replies
  // queued before it have gone.
  void push(Turn turn);
  // The reply of the running turn has left.
  void finished();
  // Answers every waiting turn with stopping set; nothing counts as in
  // flight any more.
  void clear();
  gsize waiting() const { return waiting_.size(); }

 private:
  void run_next();

  std::deque<Turn> waiting_;
  bool busy_ = false;
  bool running_ = false;
};

}  // namespace kelvane::service
