// Checks of what a one-shot call leaves behind: live plain proxies, handlers
// and references on the shared system bus connection.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "glib_ptr.h"
#include "log_capture.h"

namespace kelvane::test {

// Plain GDBusProxy instances alive now. GIO's own instance counter
// (g_type_get_instance_count) needs a GLib built with debugging support,
// which distributions do not ship, so the first call hooks GDBusProxy's
// constructed() and follows every plain proxy with a weak reference.
// Call it once before the proxies to be counted are built.
guint live_proxies();

// A new reference to the process-wide system bus connection.
GRef<GDBusConnection> system_connection();

guint ref_count(GDBusConnection *connection);

// The reference count once GIO's worker thread has let go of the transient
// reference it holds while it hands a message over: waits (bounded) for
// @expected and returns the count then. Nothing is iterated.
guint settled_ref_count(GDBusConnection *connection, guint expected);

// Whether any handler, blocked or not, is connected to @connection's
// "closed" signal. A one-shot call guards the shared connection with one
// for its duration only; unlike the reference count, GIO's worker thread
// never touches it, so it can be read at any moment.
bool has_closed_handler(GDBusConnection *connection);

// The lines a user would see: GIO's debug and info chatter left out.
std::vector<LogLine> reported_lines(const LogCapture &capture);
std::vector<std::string> reported_messages(const LogCapture &capture);

}  // namespace kelvane::test
