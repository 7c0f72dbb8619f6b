// Where kelvaned's log goes: the journal under systemd, standard error when
// someone reads it, syslog when nobody can (the bus's activation helper
// hands its services /dev/null) and a file when there is no syslog either,
// so that no line is ever lost for want of a reader.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

namespace kelvane::service {

enum class LogTarget { kJournal, kStderr, kSyslog, kFile };

// What [log] asks for: a target, or the choice from what the process was
// given (nothing), and the file for the file target.
struct LogSettings {
  std::optional<LogTarget> target;
  std::string file;

  bool operator==(const LogSettings &) const = default;
};

// Reads "auto" (nothing), "journal", "syslog", "file" or "stderr" into
// @target; false, with @target untouched, for any other text.
bool parse_log_target(const std::string &text, std::optional<LogTarget> &target);
std::string describe_log_target(const std::optional<LogTarget> &target);

// Chooses the target from what standard error is and what the machine has
// (a journal, a syslog socket) and routes every GLib log line there: info
// and above always (the audit lines are info), debug when G_MESSAGES_DEBUG
// asks for it. @file is the file that the file target appends to. Call
// once, before anything logs; configure_log() changes it later.
LogTarget install_log_writer(const std::string &file);

// Applies @settings, as the configuration gives them. A file that cannot be
// opened leaves standard error as the target and is reported there.
LogTarget configure_log(const LogSettings &settings);

// Has the next line compare the log file's path with the open file, so
// that a file renamed by logrotate is left at once (on SIGHUP).
void check_log_file_now();

// Reports why kelvaned stops with a failure, as "kelvaned: TEXT" on
// standard error, as an error in syslog or as a line of the log file.
void report_failure(const std::string &text);

}  // namespace kelvane::service
