/*
 * Brings both of GLib's logging routes, the default handler and the structured writer, together in
 * deliver(), which records a line in the active LogCapture or else prints it to stderr. Captures
 * form a stack linked through previous_, so they must be destroyed in the reverse order of their
 * creation. Locks are taken in one order, active_mutex before a capture's mutex_.
 */
#include "log_capture.h"

#include <cstdio>

namespace kelvane::test {
namespace {

// Held while a line is recorded, so a capture cannot be destroyed in the middle of record().
std::mutex active_mutex;
LogCapture *active = nullptr;

// Drops flag bits such as G_LOG_FLAG_FATAL, so that a fatal warning still equals
// G_LOG_LEVEL_WARNING in messages().
GLogLevelFlags plain_level(GLogLevelFlags level) {
  return static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK);
}

void deliver(const char *domain, GLogLevelFlags level, const char *message) {
  std::lock_guard<std::mutex> lock(active_mutex);
  if (active != nullptr) {
    active->record(domain, plain_level(level), message);
    return;
  }
  // Without a capture, debug and info lines are dropped.
  if (plain_level(level) & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) return;
  std::fprintf(stderr, "[log %s] %s\n", domain != nullptr ? domain : "", message != nullptr ? message : "");
}

void default_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  deliver(domain, level, message);
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) {
  const char *domain = nullptr;
  const char *message = nullptr;
  for (gsize i = 0; i < n_fields; i++) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char *>(fields[i].value);
    if (g_strcmp0(fields[i].key, "MESSAGE") == 0) message = static_cast<const char *>(fields[i].value);
  }
  deliver(domain, level, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(active_mutex);
  previous_ = active;
  active = this;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(active_mutex);
  active = previous_;
}

void LogCapture::record(const char *domain, GLogLevelFlags level, const char *message) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({domain != nullptr ? domain : "", level, message != nullptr ? message : ""});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages(GLogLevelFlags level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto &line : lines_)
    if (line.level == level) out.push_back(line.message);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void install_log_handlers() {
  static gsize once = 0;
  // GLib allows the writer function to be set only once per process, so repeated calls must do
  // nothing.
  if (g_once_init_enter(&once)) {
    g_log_set_default_handler(default_handler, nullptr);
    g_log_set_writer_func(writer, nullptr, nullptr);
    g_once_init_leave(&once, 1);
  }
}

}  // namespace kelvane::test
