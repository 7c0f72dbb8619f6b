#include "log_sink.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "glib_ptr.h"

namespace kelvane::service {
namespace {

LogTarget target = LogTarget::kStderr;
// Whether standard error takes colours, decided once: a descriptor does not
// turn into a terminal, and asking the kernel for every line (the audit
// trail writes one per change) is a system call per change.
bool stderr_in_colour = false;

// A character device that is no terminal (/dev/null), or no descriptor at
// all: nothing written there is ever read. Files, pipes and sockets are
// kept: a supervisor or an administrator put them there to read them.
bool nobody_reads(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return true;
  return S_ISCHR(info.st_mode) && isatty(fd) == 0;
}

int syslog_priority(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return LOG_ERR;
  if (level & G_LOG_LEVEL_CRITICAL) return LOG_CRIT;
  if (level & G_LOG_LEVEL_WARNING) return LOG_WARNING;
  if (level & G_LOG_LEVEL_MESSAGE) return LOG_NOTICE;
  if (level & G_LOG_LEVEL_INFO) return LOG_INFO;
  return LOG_DEBUG;
}

const char *field(const GLogField *fields, gsize n_fields, const char *key) {
  for (gsize i = 0; i < n_fields; i++)
    if (g_strcmp0(fields[i].key, key) == 0 && fields[i].length < 0)
      return static_cast<const char *>(fields[i].value);
  return nullptr;
}

// What g_log_writer_standard_streams() writes on standard error, the line
// and its newline, in one write.
GLogWriterOutput write_stderr(GLogLevelFlags level, const GLogField *fields, gsize n_fields) {
  GUniquePtr<char> text(g_log_writer_format_fields(level, fields, n_fields, stderr_in_colour));
  std::string line(text.get());
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t written = write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return G_LOG_WRITER_UNHANDLED;
    rest.remove_prefix(static_cast<gsize>(written));
  }
  return G_LOG_WRITER_HANDLED;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) {
  const char *domain = field(fields, n_fields, "GLIB_DOMAIN");
  if ((level & G_LOG_LEVEL_DEBUG) && g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, domain))
    return G_LOG_WRITER_HANDLED;
  switch (target) {
    case LogTarget::kJournal:
      if (g_log_writer_journald(level, fields, n_fields, nullptr) == G_LOG_WRITER_HANDLED)
        return G_LOG_WRITER_HANDLED;
      break;
    case LogTarget::kSyslog: {
      const char *message = field(fields, n_fields, "MESSAGE");
      if (g_strcmp0(domain, G_LOG_DOMAIN) == 0 || domain == nullptr)
        syslog(syslog_priority(level), "%s", message != nullptr ? message : "");
      else
        syslog(syslog_priority(level), "%s: %s", domain, message != nullptr ? message : "");
      return G_LOG_WRITER_HANDLED;
    }
    case LogTarget::kStderr:
      return write_stderr(level, fields, n_fields);
  }
  return g_log_writer_standard_streams(level, fields, n_fields, nullptr);
}

}  // namespace

LogTarget install_log_writer() {
  if (g_log_writer_is_journald(STDERR_FILENO))
    target = LogTarget::kJournal;
  else if (nobody_reads(STDERR_FILENO))
    target = LogTarget::kSyslog;
  else
    target = LogTarget::kStderr;
  if (target == LogTarget::kSyslog) openlog("kelvaned", LOG_PID, LOG_DAEMON);
  stderr_in_colour = g_log_writer_supports_color(STDERR_FILENO);
  // Info lines belong with the rest on standard error, not on standard
  // output.
  g_log_writer_default_set_use_stderr(TRUE);
  g_log_set_writer_func(write_log, nullptr, nullptr);
  return target;
}

void report_failure(const std::string &text) {
  if (target == LogTarget::kSyslog)
    syslog(LOG_ERR, "%s", text.c_str());
  else
    g_printerr("kelvaned: %s\n", text.c_str());
}

}  // namespace kelvane::service
