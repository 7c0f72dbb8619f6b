/*
 * Speaks the client side of D-Bus over a blocking Unix socket, on the caller's thread. open()
 * picks the socket from the address, connects and authenticates, but leaves the conversation just
 * before BEGIN. The first call() sends BEGIN, Hello and its own request together; later ones send
 * just their request. Each then takes messages from receive() until the reply with its serial
 * arrives. Bytes read beyond one message stay in input_ for the next receive(), so calls on one
 * connection must not overlap.
 */
#include "direct_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace kelvane::cli {
namespace {

constexpr char kBusDriver[] = "org.freedesktop.DBus";
constexpr char kBusDriverPath[] = "/org/freedesktop/DBus";
constexpr gsize kHeaderPrefix = 16;  // enough for g_dbus_message_bytes_needed()

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value of a D-Bus address with its %XX escapes undone.
std::optional<std::string> unescape(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] != '%') {
      text += value[i];
      continue;
    }
    // Both digits must be there: "%2" at the end is refused, while "%2F" gives 2 * 16 + 15 = 47, a
    // slash.
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = hex_digit(value[i + 1]);
    const int low = hex_digit(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return text;
}

// For an abstract socket, path holds the name alone; connect_unix() adds the NUL that marks it as
// abstract.
struct UnixSocket {
  std::string path;
  bool abstract = false;
};

// The socket that the first entry of @address names, when it is one of
// the two kinds this connection takes; anything else (tcp, several keys
// that GIO would weigh, a malformed entry) is left to GIO.
std::optional<UnixSocket> unix_socket_of(std::string_view address) {
  std::string_view entry = address.substr(0, address.find(';'));
  constexpr std::string_view kUnix = "unix:";
  if (entry.substr(0, kUnix.size()) != kUnix) return std::nullopt;
  entry.remove_prefix(kUnix.size());
  std::optional<UnixSocket> socket;
  while (!entry.empty()) {
    const std::string_view pair = entry.substr(0, entry.find(','));
    // Drops the pair and its comma; the last pair has no comma, so min() keeps the count within
    // the entry.
    entry.remove_prefix(std::min(entry.size(), pair.size() + 1));
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    if (key == "guid") continue;
    // A second path or abstract key, or any key but guid, refuses the whole entry.
    // "unix:path=/run/bus,guid=ab" gives the path /run/bus; an entry with just a guid gives no
    // socket.
    if ((key != "path" && key != "abstract") || socket) return std::nullopt;
    auto value = unescape(pair.substr(equals + 1));
    if (!value || value->empty() || value->find('\0') != std::string::npos) return std::nullopt;
    socket = UnixSocket{std::move(*value), key == "abstract"};
  }
  return socket;
}

UniqueFd connect_unix(const UnixSocket &target) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = target.abstract ? 1 : 0;
  // Leaves room for the NUL, before an abstract name or after a path, and refuses a name that does
  // not fit rather than cutting it short.
  if (target.path.size() + offset >= sizeof address.sun_path) return UniqueFd();
  target.path.copy(address.sun_path + offset, target.path.size());
  // The kernel takes every counted byte as part of an abstract name, so no closing NUL may be
  // counted there, while a path counts its own. With sun_path at offset 2, "/run/bus" gives 2 + 8
  // + 1 = 11 and abstract "bus" gives 2 + 1 + 3 = 6.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + target.path.size() +
                                             (offset ? 0 : 1));
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int result = 0;
  do {
    result = connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return UniqueFd();
  return fd;
}

bool write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into EPIPE
    // instead of a SIGPIPE; errno is left for the caller to report.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to and including the CRLF that ends one line of the
// authentication conversation. The bus says nothing after it until BEGIN,
// so reading in blocks takes nothing that belongs to the messages.
std::optional<std::string> read_auth_line(int fd) {
  std::string line;
  char buffer[512];
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Ends a conversation that never sends CRLF. The size is checked before the append, so a line
    // can reach 4096 + 512 bytes at most.
    if (n <= 0 || line.size() > 4096) return std::nullopt;
    line.append(buffer, static_cast<size_t>(n));
  }
  return line;
}

// An empty string means failure, with the error set: a marshalled message has at least its header
// and is never empty.
std::string to_blob(GDBusMessage *message, GError **error) {
  gsize size = 0;
  GUniquePtr<char> blob(
      reinterpret_cast<char *>(g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, error)));
  return blob ? std::string(blob.get(), size) : std::string();
}

}  // namespace

std::unique_ptr<DirectConnection> DirectConnection::open(const std::string &address) {
  const auto target = unix_socket_of(address);
  if (!target) return nullptr;
  UniqueFd fd = connect_unix(*target);
  if (!fd) return nullptr;
  // The credentials go with the socket itself (SO_PEERCRED): the leading
  // NUL carries none, and EXTERNAL names the effective uid, as GIO does.
  const std::string uid = std::to_string(geteuid());
  // The length is given because the text starts with a NUL, at which a plain C string would end: 1
  // + 14 bytes.
  std::string hello("\0AUTH EXTERNAL ", 15);
  // EXTERNAL takes the uid's decimal digits as hex-encoded ASCII: uid 1000 is sent as 31303030.
  for (unsigned char c : uid) {
    hello += "0123456789abcdef"[c >> 4];
    hello += "0123456789abcdef"[c & 0xf];
  }
  hello += "\r\n";
  if (!write_all(fd.get(), hello.data(), hello.size())) return nullptr;
  const auto answer = read_auth_line(fd.get());
  if (!answer || answer->compare(0, 3, "OK ") != 0) return nullptr;
  return std::unique_ptr<DirectConnection>(new DirectConnection(std::move(fd)));
}

bool DirectConnection::send(const std::string &bytes, GError **error) {
  if (write_all(socket_.get(), bytes.data(), bytes.size())) return true;
  // Saved first, as the GLib calls that build the error may change errno.
  const int saved = errno;
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "Error sending message: %s",
              g_strerror(saved));
  return false;
}

GRef<GDBusMessage> DirectConnection::receive(GError **error) {
  for (;;) {
    // Looks at the buffer before reading, since one read can bring several messages and a blocking
    // read would wait for bytes that are already here. The fixed header is enough to learn the
    // full length.
    if (input_.size() >= kHeaderPrefix) {
      const gssize needed =
          g_dbus_message_bytes_needed(reinterpret_cast<guchar *>(input_.data()), kHeaderPrefix, error);
      if (needed < 0) return nullptr;
      if (input_.size() >= static_cast<size_t>(needed)) {
        auto message = adopt_ref(g_dbus_message_new_from_blob(reinterpret_cast<guchar *>(input_.data()),
                                                              static_cast<gsize>(needed),
                                                              G_DBUS_CAPABILITY_FLAGS_NONE, error));
        // Removes just this message, even if it could not be parsed. With 280 bytes buffered and
        // 200 needed, 80 stay for the next call.
        input_.erase(0, static_cast<size_t>(needed));
        return message;
      }
    }
    char buffer[65536];
    const ssize_t n = read(socket_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of stream leaves errno unset, so it gets an error of its own.
    if (n == 0) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
      return nullptr;
    }
    if (n < 0) {
      const int saved = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "Error receiving message: %s",
                  g_strerror(saved));
      return nullptr;
    }
    input_.append(buffer, static_cast<size_t>(n));
  }
}

GRef<GVariant> DirectConnection::call(const char *destination, const char *object_path, const char *interface,
                                      const char *method, GVariant *arguments, const GVariantType *reply_type,
                                      GDBusMessageFlags flags, GError **error) {
  auto request = adopt_ref(g_dbus_message_new_method_call(destination, object_path, interface, method));
  if (arguments != nullptr) g_dbus_message_set_body(request.get(), arguments);
  g_dbus_message_set_flags(request.get(), flags);
  std::string bytes;
  // Stays 0 on later calls; D-Bus forbids 0 as a serial, so no reply can match it then.
  guint32 hello_serial = 0;
  if (!registered_) {
    // The bus takes no other message before Hello, and answers them in
    // order: Hello need not be waited for before the call is sent.
    bytes = "BEGIN\r\n";
    auto hello = adopt_ref(g_dbus_message_new_method_call(kBusDriver, kBusDriverPath, kBusDriver, "Hello"));
    // Serials rise by one across the connection: Hello gets 1 and the first call 2, the second
    // call 3.
    hello_serial = ++last_serial_;
    g_dbus_message_set_serial(hello.get(), hello_serial);
    const std::string blob = to_blob(hello.get(), error);
    if (blob.empty()) return nullptr;
    bytes += blob;
    registered_ = true;
  }
  const guint32 serial = ++last_serial_;
  g_dbus_message_set_serial(request.get(), serial);
  const std::string blob = to_blob(request.get(), error);
  if (blob.empty()) return nullptr;
  bytes += blob;
  if (!send(bytes, error)) return nullptr;

  for (;;) {
    auto message = receive(error);
    if (!message) return nullptr;
    const GDBusMessageType type = g_dbus_message_get_message_type(message.get());
    // Signals, such as the NameAcquired that the bus sends after Hello, arrive on the same stream
    // and are passed over.
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) continue;
    const guint32 answered = g_dbus_message_get_reply_serial(message.get());
    if (answered != serial && answered != hello_serial) continue;
    // A refused Hello ends the call too, as its serial passed the test above.
    if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
      g_dbus_message_to_gerror(message.get(), error);
      return nullptr;
    }
    // Hello's success carries the unique name, which is not needed here; the reply to the request
    // is still to come.
    if (answered == hello_serial) continue;
    GVariant *body = g_dbus_message_get_body(message.get());
    // A reply without arguments has no body; an empty tuple stands in, so the type check below
    // works on it too.
    auto reply = body != nullptr ? GRef<GVariant>(body) : GRef<GVariant>(g_variant_new_tuple(nullptr, 0));
    if (reply_type != nullptr && !g_variant_is_of_type(reply.get(), reply_type)) {
      GUniquePtr<char> expected(g_variant_type_dup_string(reply_type));
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                  "Method “%s” returned type “%s”, but expected “%s”", method,
                  g_variant_get_type_string(reply.get()), expected.get());
      return nullptr;
    }
    return reply;
  }
}

}  // namespace kelvane::cli
