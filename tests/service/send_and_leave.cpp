// send_and_leave ADDRESS DESTINATION PATH INTERFACE.METHOD [STRING...]
//
// Connects to the message bus at ADDRESS, prints its unique name, sends one
// method call with the STRING arguments and the no-reply-expected flag, and
// closes the connection at once: by the time the callee looks the sender up,
// the bus no longer knows it.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "glib_ptr.h"

using kelvane::adopt_ref;
using kelvane::error_message;
using kelvane::GUniqueOutPtr;

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: send_and_leave ADDRESS DESTINATION PATH INTERFACE.METHOD [STRING...]\n");
    return 2;
  }
  const std::string member = argv[4];
  const auto dot = member.rfind('.');
  if (dot == std::string::npos) {
    std::fprintf(stderr, "send_and_leave: “%s” is not INTERFACE.METHOD\n", argv[4]);
    return 2;
  }
  GUniqueOutPtr<GError> error;
  auto connection = adopt_ref(g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!connection) {
    std::fprintf(stderr, "send_and_leave: %s\n", error_message(error));
    return 1;
  }
  std::printf("%s\n", g_dbus_connection_get_unique_name(connection.get()));
  std::fflush(stdout);

  auto message = adopt_ref(g_dbus_message_new_method_call(argv[2], argv[3], member.substr(0, dot).c_str(),
                                                          member.substr(dot + 1).c_str()));
  GVariantBuilder body;
  g_variant_builder_init(&body, G_VARIANT_TYPE_TUPLE);
  for (int i = 5; i < argc; i++) g_variant_builder_add(&body, "s", argv[i]);
  g_dbus_message_set_body(message.get(), g_variant_builder_end(&body));
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  // The flush runs only after a send that succeeded, so its out() frees
  // nothing.
  const bool sent = g_dbus_connection_send_message(connection.get(), message.get(),
                                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, error.out()) &&
                    g_dbus_connection_flush_sync(connection.get(), nullptr, error.out());
  if (!sent) std::fprintf(stderr, "send_and_leave: %s\n", error_message(error));
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return sent ? 0 : 1;
}
