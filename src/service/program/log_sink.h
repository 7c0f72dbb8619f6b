// Where kelvaned's log goes: the journal under systemd, standard error when
// someone reads it, syslog when nobody can (the bus's activation helper
// hands its services /dev/null).
#pragma once

#include <glib.h>

#include <string>

namespace kelvane::service {

enum class LogTarget { kJournal, kStderr, kSyslog };

// Chooses the target from what standard error is and routes every GLib log
// line there: info and above always (the audit lines are info), debug when
// G_MESSAGES_DEBUG asks for it. Call once, before anything logs.
LogTarget install_log_writer();

// Reports why kelvaned stops with a failure, as "kelvaned: TEXT" on
// standard error or as an error in syslog.
void report_failure(const std::string &text);

}  // namespace kelvane::service
