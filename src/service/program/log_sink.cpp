#include "log_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "glib_ptr.h"

namespace kelvane::service {
namespace {

// Read by every thread that logs, changed by a reload in the main one.
std::atomic<LogTarget> target = LogTarget::kStderr;
// Whether standard error takes colours, decided once: a descriptor does not
// turn into a terminal, and asking the kernel for every line (the audit
// trail writes one per change) is a system call per change.
bool stderr_in_colour = false;
bool syslog_open = false;

// The file target. The writer thread of the store logs too, so the
// descriptor and its reopening are under the lock.
GMutex file_lock;
std::string file_path;
int file_fd = -1;
// When the path was last compared with the open file: logrotate renames
// the file, and the next line after a second at most goes to a new one.
gint64 file_checked = 0;
constexpr gint64 kRotationCheckInterval = G_USEC_PER_SEC;

// A character device that is no terminal (/dev/null), or no descriptor at
// all: nothing written there is ever read. Files, pipes and sockets are
// kept: a supervisor or an administrator put them there to read them.
bool nobody_reads(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return true;
  return S_ISCHR(info.st_mode) && isatty(fd) == 0;
}

// Whether a syslog daemon listens on /dev/log, as syslog(3) would reach
// it: a datagram socket, else a stream one.
bool syslog_listens() {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const bool connected =
        connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
  }
  return false;
}

// Opens the log file for appending, making its directory when it is
// missing. Never follows a link at the end of the path: the file is
// root's, and a link there would let its directory's owner aim root's
// writes elsewhere. Returns the descriptor, or -1 with errno set.
int open_log_file(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
  if (fd < 0 && errno == ENOENT) {
    GUniquePtr<char> directory(g_path_get_dirname(path.c_str()));
    if (g_mkdir_with_parents(directory.get(), 0750) != 0) return -1;
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
  }
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Called with file_lock held.
void reopen_if_rotated() {
  const gint64 now = g_get_monotonic_time();
  if (file_fd >= 0 && file_checked != 0 && now - file_checked < kRotationCheckInterval) return;
  file_checked = now;
  struct stat open_file {
  }, named{};
  if (file_fd >= 0 && fstat(file_fd, &open_file) == 0 && stat(file_path.c_str(), &named) == 0 &&
      open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino)
    return;
  const int fd = open_log_file(file_path);
  if (fd < 0) return;
  if (file_fd >= 0) close(file_fd);
  file_fd = fd;
}

bool write_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t written = write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<gsize>(written));
  }
  return true;
}

const char *level_word(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "error";
  if (level & G_LOG_LEVEL_CRITICAL) return "critical";
  if (level & G_LOG_LEVEL_WARNING) return "warning";
  if (level & G_LOG_LEVEL_MESSAGE) return "notice";
  if (level & G_LOG_LEVEL_INFO) return "info";
  return "debug";
}

// The local date and time of the last second a line was stamped in, and its
// offset, under file_lock: the audit trail writes a line per change, and
// formatting a GDateTime for each would cost more than the rest of the line.
// Within one second neither changes.
gint64 stamp_second = G_MININT64;
std::string stamp_date_time;
std::string stamp_offset;

// The local time of @now_us (microseconds since the epoch) with its offset,
// as %Y-%m-%dT%H:%M:%S.%f%:z formats it. Called with file_lock held.
std::string stamp_of(gint64 now_us) {
  const gint64 second =
      now_us >= 0 ? now_us / G_USEC_PER_SEC : -((-now_us + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
  if (second != stamp_second) {
    g_autoptr(GDateTime) then = g_date_time_new_from_unix_local(second);
    GUniquePtr<char> date_time(then != nullptr ? g_date_time_format(then, "%Y-%m-%dT%H:%M:%S") : nullptr);
    GUniquePtr<char> offset(then != nullptr ? g_date_time_format(then, "%:z") : nullptr);
    if (date_time == nullptr || offset == nullptr) return {};
    stamp_second = second;
    stamp_date_time = date_time.get();
    stamp_offset = offset.get();
  }
  char micro[8];
  g_snprintf(micro, sizeof micro, ".%06d", static_cast<int>(now_us - second * G_USEC_PER_SEC));
  return stamp_date_time + micro + stamp_offset;
}

// One line of the file, in one write so that lines of two threads do not
// mix: the local time with its offset, the process and the level, as an
// administrator reads a syslog file.
GLogWriterOutput write_file_line(const char *level, const std::string &text) {
  const gint64 now = g_get_real_time();
  const std::string tail = " kelvaned[" + std::to_string(getpid()) + "] " + level + ": " + text + "\n";
  g_mutex_lock(&file_lock);
  const std::string line = stamp_of(now) + tail;
  reopen_if_rotated();
  const bool written = file_fd >= 0 && write_all(file_fd, line);
  g_mutex_unlock(&file_lock);
  return written ? G_LOG_WRITER_HANDLED : G_LOG_WRITER_UNHANDLED;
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

// The message with the domain in front when it is another than kelvaned's
// own (GLib's and GIO's warnings).
std::string plain_text(const GLogField *fields, gsize n_fields) {
  const char *domain = field(fields, n_fields, "GLIB_DOMAIN");
  const char *message = field(fields, n_fields, "MESSAGE");
  std::string text = message != nullptr ? message : "";
  if (domain != nullptr && g_strcmp0(domain, G_LOG_DOMAIN) != 0) text = std::string(domain) + ": " + text;
  return text;
}

// What g_log_writer_standard_streams() writes on standard error, the line
// and its newline, in one write.
GLogWriterOutput write_stderr(GLogLevelFlags level, const GLogField *fields, gsize n_fields) {
  GUniquePtr<char> text(g_log_writer_format_fields(level, fields, n_fields, stderr_in_colour));
  std::string line(text.get());
  line.push_back('\n');
  return write_all(STDERR_FILENO, line) ? G_LOG_WRITER_HANDLED : G_LOG_WRITER_UNHANDLED;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) {
  const char *domain = field(fields, n_fields, "GLIB_DOMAIN");
  if ((level & G_LOG_LEVEL_DEBUG) && g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, domain))
    return G_LOG_WRITER_HANDLED;
  switch (target.load()) {
    case LogTarget::kJournal:
      if (g_log_writer_journald(level, fields, n_fields, nullptr) == G_LOG_WRITER_HANDLED)
        return G_LOG_WRITER_HANDLED;
      break;
    case LogTarget::kSyslog:
      syslog(syslog_priority(level), "%s", plain_text(fields, n_fields).c_str());
      return G_LOG_WRITER_HANDLED;
    case LogTarget::kFile:
      if (write_file_line(level_word(level), plain_text(fields, n_fields)) == G_LOG_WRITER_HANDLED)
        return G_LOG_WRITER_HANDLED;
      break;
    case LogTarget::kStderr:
      return write_stderr(level, fields, n_fields);
  }
  return g_log_writer_standard_streams(level, fields, n_fields, nullptr);
}

LogTarget chosen_target() {
  if (g_log_writer_is_journald(STDERR_FILENO)) return LogTarget::kJournal;
  if (!nobody_reads(STDERR_FILENO)) return LogTarget::kStderr;
  if (syslog_listens()) return LogTarget::kSyslog;
  return LogTarget::kFile;
}

// Switches to @next. The file opens at the first line written to it (a
// service that never logs there makes no file and no directory), or now
// when @open_now, so that a file that cannot be opened is reported while
// someone is looking; that problem goes to @problem and the target becomes
// standard error.
LogTarget switch_to(LogTarget next, const std::string &file, bool open_now, std::string &problem) {
  if (next == LogTarget::kFile) {
    const int fd = open_now ? open_log_file(file) : -1;
    if (open_now && fd < 0) {
      problem = "cannot open the log file “" + file + "”: " + g_strerror(errno);
      next = LogTarget::kStderr;
    } else {
      g_mutex_lock(&file_lock);
      if (file_fd >= 0) close(file_fd);
      file_fd = fd;
      file_path = file;
      file_checked = g_get_monotonic_time();
      g_mutex_unlock(&file_lock);
    }
  }
  if (next == LogTarget::kSyslog && !syslog_open) {
    openlog("kelvaned", LOG_PID, LOG_DAEMON);
    syslog_open = true;
  }
  target = next;
  return next;
}

}  // namespace

bool parse_log_target(const std::string &text, std::optional<LogTarget> &target) {
  static const std::pair<const char *, std::optional<LogTarget>> kTargets[] = {
      {"auto", std::nullopt},     {"journal", LogTarget::kJournal}, {"syslog", LogTarget::kSyslog},
      {"file", LogTarget::kFile}, {"stderr", LogTarget::kStderr},
  };
  for (const auto &[name, value] : kTargets) {
    if (text == name) {
      target = value;
      return true;
    }
  }
  return false;
}

std::string describe_log_target(const std::optional<LogTarget> &target) {
  if (!target) return "auto";
  switch (*target) {
    case LogTarget::kJournal:
      return "journal";
    case LogTarget::kSyslog:
      return "syslog";
    case LogTarget::kFile:
      return "file";
    case LogTarget::kStderr:
      return "stderr";
  }
  return "auto";
}

LogTarget install_log_writer(const std::string &file) {
  stderr_in_colour = g_log_writer_supports_color(STDERR_FILENO);
  // Info lines belong with the rest on standard error, not on standard
  // output.
  g_log_writer_default_set_use_stderr(TRUE);
  std::string problem;
  const LogTarget chosen = switch_to(chosen_target(), file, false, problem);
  g_log_set_writer_func(write_log, nullptr, nullptr);
  return chosen;
}

LogTarget configure_log(const LogSettings &settings) {
  const LogTarget wanted = settings.target.value_or(chosen_target());
  g_mutex_lock(&file_lock);
  const bool same_file = file_path == settings.file;
  g_mutex_unlock(&file_lock);
  if (wanted == target && (wanted != LogTarget::kFile || same_file)) return target;
  std::string problem;
  // Where auto chose the file, nobody reads standard error: the problem
  // would be lost there, so the file is tried at the first line instead.
  const LogTarget chosen = switch_to(wanted, settings.file, settings.target.has_value(), problem);
  if (!problem.empty()) g_warning("%s; logging on standard error", problem.c_str());
  return chosen;
}

void check_log_file_now() {
  g_mutex_lock(&file_lock);
  file_checked = 0;
  g_mutex_unlock(&file_lock);
}

void report_failure(const std::string &text) {
  if (target == LogTarget::kSyslog) {
    syslog(LOG_ERR, "%s", text.c_str());
  } else if (target == LogTarget::kFile && write_file_line("error", text) == G_LOG_WRITER_HANDLED) {
    // Also on standard error for whoever started it by hand with a file
    // configured.
    if (!nobody_reads(STDERR_FILENO)) g_printerr("kelvaned: %s\n", text.c_str());
  } else {
    g_printerr("kelvaned: %s\n", text.c_str());
  }
}

}  // namespace kelvane::service
