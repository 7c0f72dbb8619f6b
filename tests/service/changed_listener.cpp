// changed_listener ADDRESS [--watch-protected]
//
// Connects to the message bus at ADDRESS, subscribes to kelvaned's Changed
// signal (and, with --watch-protected, asks for the changes of protected
// parameters), prints "ready", then one line per signal with its names
// separated by blanks, and exits once a signal names "done".
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "glib_ptr.h"
#include "kelvane_names.h"

using namespace kelvane;

namespace {

void on_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                GVariant *parameters, gpointer loop) {
  GVariantIter *iter = nullptr;
  g_variant_get(parameters, "(as)", &iter);
  GUniquePtr<GVariantIter> owner(iter);
  std::string line;
  bool done = false;
  const gchar *name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    line += (line.empty() ? "" : " ") + std::string(name);
    done = done || std::string(name) == "done";
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (done) g_main_loop_quit(static_cast<GMainLoop *>(loop));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: changed_listener ADDRESS [--watch-protected]\n");
    return 2;
  }
  GUniqueOutPtr<GError> error;
  auto connection = adopt_ref(g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!connection) {
    std::fprintf(stderr, "changed_listener: %s\n", error_message(error));
    return 1;
  }
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_dbus_connection_signal_subscribe(connection.get(), kBusName, kStoreInterfaceName, kChangedSignal,
                                     kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, loop,
                                     nullptr);
  if (argc > 2 && std::string(argv[2]) == "--watch-protected") {
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        connection.get(), kBusName, kObjectPath, kStoreInterfaceName, "WatchProtected", nullptr,
        G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!reply) {
      std::fprintf(stderr, "changed_listener: %s\n", error_message(error));
      return 1;
    }
  } else {
    // The subscription's AddMatch is in the bus before this answer comes.
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!reply) {
      std::fprintf(stderr, "changed_listener: %s\n", error_message(error));
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
