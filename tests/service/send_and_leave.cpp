// send_and_leave ADDRESS DESTINATION PATH INTERFACE.METHOD [STRING...]
//
// Connects to the message bus at ADDRESS, prints its unique name, sends one
// method call with the STRING arguments and the no-reply-expected flag, and
// closes the connection at once: by the time the callee looks the sender up,
// the bus no longer knows it.
#include <gio/gio.h>

#include <cstdio>
#include <string>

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
  GError *error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "send_and_leave: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  std::printf("%s\n", g_dbus_connection_get_unique_name(connection));
  std::fflush(stdout);

  GDBusMessage *message = g_dbus_message_new_method_call(argv[2], argv[3], member.substr(0, dot).c_str(),
                                                         member.substr(dot + 1).c_str());
  GVariantBuilder body;
  g_variant_builder_init(&body, G_VARIANT_TYPE_TUPLE);
  for (int i = 5; i < argc; i++) g_variant_builder_add(&body, "s", argv[i]);
  g_dbus_message_set_body(message, g_variant_builder_end(&body));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  const bool sent =
      g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error) &&
      g_dbus_connection_flush_sync(connection, nullptr, &error);
  if (!sent) {
    std::fprintf(stderr, "send_and_leave: %s\n", error->message);
    g_error_free(error);
  }
  g_object_unref(message);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return sent ? 0 : 1;
}
