// The audit lines of refused calls, limited per user: a caller that loops
// on refused calls gets a few lines and then one count per interval, not a
// log that fills the disk.
#pragma once

#include <glib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kelvane::service {

struct RefusalRecord {
  // The line as an administrator reads it. Never a value.
  std::string message;
  // Nothing for a caller that could not be identified.
  std::optional<guint32> uid;
  std::optional<guint32> pid;
  std::string method;
  // Empty when the call names no parameter.
  std::string parameter;
  // The caller's unique bus name, when it has one.
  std::string sender;
  // The text the caller was answered with.
  std::string reason;
};

class RefusalLog {
 public:
  static constexpr gsize kDefaultBurst = 50;
  static constexpr std::chrono::milliseconds kDefaultInterval{10000};

  // Each user gets @burst lines per @interval; the rest of the interval's
  // refusals are counted in one line when it ends. Timers run in the
  // thread-default main context of the caller.
  explicit RefusalLog(gsize burst = kDefaultBurst, std::chrono::milliseconds interval = kDefaultInterval);
  // Writes the counts of the intervals still open.
  ~RefusalLog();
  RefusalLog(const RefusalLog &) = delete;
  RefusalLog &operator=(const RefusalLog &) = delete;

  void record(const RefusalRecord &refusal);
  // Ends every open interval now, writing its count.
  void flush();

 private:
  using Key = std::optional<guint32>;
  struct Window {
    gsize logged = 0;
    gsize suppressed = 0;
    guint timer = 0;
  };
  struct TimerData {
    RefusalLog *log;
    Key key;
  };

  static gboolean on_interval_end(gpointer data);
  void close(const Key &key, Window &window);

  gsize burst_;
  std::chrono::milliseconds interval_;
  std::map<Key, Window> windows_;
};

}  // namespace kelvane::service
