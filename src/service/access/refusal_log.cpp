/*
 * Writes refusals as structured log lines, up to a fixed number per uid and interval, and counts
 * the rest. The first refusal of a uid opens its window and starts a one-shot timer; later ones
 * are logged or only raise the window's suppressed count. A window ends through its timer or
 * through flush(), and both write the count with close() before the entry goes.
 */
#include "refusal_log.h"

#include <vector>

namespace kelvane::service {
namespace {

// The fields hold bare pointers, with -1 for NUL-terminated text, so the strings behind @extra
// must live until this returns.
void write_line(const std::string &text, const std::vector<GLogField> &extra) {
  std::vector<GLogField> fields = {
      {"MESSAGE", text.c_str(), -1},
      // LOG_NOTICE, as g_message() would set it.
      {"PRIORITY", "5", -1},
      {"GLIB_DOMAIN", G_LOG_DOMAIN, -1},
  };
  fields.insert(fields.end(), extra.begin(), extra.end());
  g_log_structured_array(G_LOG_LEVEL_MESSAGE, fields.data(), fields.size());
}

}  // namespace

RefusalLog::RefusalLog(gsize burst, std::chrono::milliseconds interval)
    : burst_(burst), interval_(interval) {}

RefusalLog::~RefusalLog() { flush(); }

void RefusalLog::record(const RefusalRecord &refusal) {
  // Refusals without a uid share one window under the empty key, which is distinct from uid 0.
  auto [found, opened] = windows_.try_emplace(refusal.uid);
  Window &window = found->second;
  if (opened) {
    window.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(interval_.count()),
                                      on_interval_end, new TimerData{this, refusal.uid},
                                      [](gpointer data) { delete static_cast<TimerData *>(data); });
  }
  // With a burst of 50, 53 refusals in one window give 50 full lines and, at its end, one line
  // counting 3.
  if (window.logged >= burst_) {
    window.suppressed++;
    return;
  }
  window.logged++;
  const std::string uid = refusal.uid ? std::to_string(*refusal.uid) : "";
  const std::string pid = refusal.pid ? std::to_string(*refusal.pid) : "";
  std::vector<GLogField> extra = {
      {"KELVANE_METHOD", refusal.method.c_str(), -1},
      {"KELVANE_REFUSAL", refusal.reason.c_str(), -1},
  };
  if (!refusal.parameter.empty()) extra.push_back({"KELVANE_PARAMETER", refusal.parameter.c_str(), -1});
  if (!refusal.sender.empty()) extra.push_back({"KELVANE_SENDER", refusal.sender.c_str(), -1});
  if (refusal.uid) extra.push_back({"KELVANE_UID", uid.c_str(), -1});
  if (refusal.pid) extra.push_back({"KELVANE_PID", pid.c_str(), -1});
  write_line(refusal.message, extra);
}

void RefusalLog::flush() {
  for (auto &[key, window] : windows_) {
    // Removing the source also frees its TimerData and keeps it from firing with a pointer to a
    // destroyed log.
    if (window.timer != 0) g_source_remove(window.timer);
    window.timer = 0;
    close(key, window);
  }
  windows_.clear();
}

void RefusalLog::close(const Key &key, Window &window) {
  if (window.suppressed == 0) return;
  const std::string count = std::to_string(window.suppressed);
  if (key) {
    const std::string uid = std::to_string(*key);
    write_line(count + " more refusals from uid " + uid, {{"KELVANE_UID", uid.c_str(), -1}});
  } else {
    // Mostly calls sent without waiting for the reply by callers that had
    // left the bus before they could be identified.
    write_line(count +
                   " more refusals of callers that could not be identified (a change is applied only for a "
                   "caller that waits for its reply)",
               {});
  }
}

gboolean RefusalLog::on_interval_end(gpointer data) {
  auto *timer = static_cast<TimerData *>(data);
  RefusalLog *log = timer->log;
  auto found = log->windows_.find(timer->key);
  if (found != log->windows_.end()) {
    // The return value below ends the source, so its id must not be kept. With the entry erased,
    // the uid's next refusal opens a new window with a full burst.
    found->second.timer = 0;
    log->close(found->first, found->second);
    // Erasing frees @timer through the source's destroy notify only after
    // this returns.
    log->windows_.erase(found);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace kelvane::service
