// A blocking connection to a message bus on a Unix socket, for commands
// that make a few method calls and go.
//
// GDBusConnection starts a worker thread, hands every message across it,
// and registers itself with the bus before the first call can be sent; for
// a one-call process that is most of its run time. Here the calling thread
// writes and reads the socket itself, and Hello goes out in the same write
// as the first call: one round trip for authentication, one for both
// replies. GDBusMessage does the marshalling, so errors and values come
// out exactly as GDBusConnection would give them.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "glib_ptr.h"

namespace kelvane::cli {

class DirectConnection {
 public:
  // Connects to @address when its first entry is a unix:path or
  // unix:abstract socket and the bus takes EXTERNAL authentication.
  // Returns nullptr otherwise, without saying why: the caller connects
  // through GDBusConnection then, which knows every transport and
  // mechanism and tells what went wrong in its own words.
  static std::unique_ptr<DirectConnection> open(const std::string &address);

  // Calls @method and waits for its reply: the reply's body, of
  // @reply_type, or NULL with @error set as g_dbus_connection_call_sync()
  // would set it. Consumes a floating @arguments.
  GRef<GVariant> call(const char *destination, const char *object_path, const char *interface,
                      const char *method, GVariant *arguments, const GVariantType *reply_type,
                      GDBusMessageFlags flags, GError **error);

  DirectConnection(const DirectConnection &) = delete;
  DirectConnection &operator=(const DirectConnection &) = delete;
  ~DirectConnection() = default;

 private:
  explicit DirectConnection(UniqueFd socket) : socket_(std::move(socket)) {}

  bool send(const std::string &bytes, GError **error);
  // The next whole message from the bus, or NULL at the end of the stream
  // or on a read error.
  GRef<GDBusMessage> receive(GError **error);

  UniqueFd socket_;
  std::string input_;  // received and not yet taken as a message
  guint32 last_serial_ = 0;
  bool registered_ = false;  // Hello has been sent
};

}  // namespace kelvane::cli
