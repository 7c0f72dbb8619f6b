// kelvaned started by the bus itself from an activation file made from the
// shipped template, on a bus with the system bus's rules and a service
// directory of its own (and none of the host's).
//
// A real system bus starts services through the setuid helper
// dbus-daemon-launch-helper, which reads the host's own bus configuration,
// so a private bus cannot use it. This bus, run by root without a
// <servicehelper>, starts the Exec= line itself, as root, which is what
// User=root asks for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <policykit_kelvane_generated_dbus.h>
#include <glib/gstdio.h>
#include <signal.h>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "service_support.h"
#include "service_thread.h"

#ifndef ACTIVATION_TEMPLATE
#error "ACTIVATION_TEMPLATE must name the shipped activation file template"
#endif
#ifndef SYSTEM_LIKE_RULES
#error "SYSTEM_LIKE_RULES must name the generated system bus rules"
#endif

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A dbus-daemon on @config whose children find it as the system bus.
class ActivationBus {
 public:
  ActivationBus(const std::string &config, const std::string &address) : address_(address) {
    auto launcher = adopt_ref(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE));
    g_subprocess_launcher_setenv(launcher.get(), "DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher.get(), "LC_ALL", "C.UTF-8", TRUE);
    const std::string config_arg = "--config-file=" + config;
    const gchar *argv[] = {"dbus-daemon", config_arg.c_str(), "--print-address=1",
                           "--nofork",    "--nopidfile",      nullptr};
    GUniqueOutPtr<GError> error;
    process_ = adopt_ref(g_subprocess_launcher_spawnv(launcher.get(), argv, error.out()));
    if (!process_) throw std::runtime_error(error_message(error));
    // The daemon prints its address once it listens.
    auto out = adopt_ref(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
    GUniquePtr<char> line(g_data_input_stream_read_line(out.get(), nullptr, nullptr, error.out()));
    if (!line) throw std::runtime_error("the activation bus printed no address");
  }
  ~ActivationBus() {
    g_subprocess_send_signal(process_.get(), SIGTERM);
    g_subprocess_wait(process_.get(), nullptr, nullptr);
  }
  ActivationBus(const ActivationBus &) = delete;
  ActivationBus &operator=(const ActivationBus &) = delete;

  GDBusConnection *connect() const {
    GUniqueOutPtr<GError> error;
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out());
    if (connection == nullptr) throw std::runtime_error(error_message(error));
    return connection;
  }

 private:
  std::string address_;
  GRef<GSubprocess> process_;
};

bool has_owner(GDBusConnection *connection, const char *name) {
  auto reply = adopt_ref(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

TEST(BusActivation, StartsKelvanedFromTheActivationFileOnTheFirstCall) {
  TempDir dir;
  ASSERT_EQ(g_mkdir(dir.file("services").c_str(), 0755), 0);
  GUniquePtr<char> sbindir(g_path_get_dirname(kelvaned_binary().c_str()));
  std::string activation = replace_all(read_file(ACTIVATION_TEMPLATE), "@sbindir@", sbindir.get());
  // The shipped line carries no setting; here it also names a configuration
  // file, so that the service's store is the test's own, in a directory
  // that the service makes, and a pid file and log file of the test's own.
  const std::string exec = "\nExec=" + kelvaned_binary() + " --system\n";
  ASSERT_THAT(activation, HasSubstr(exec));
  activation = replace_all(activation, exec,
                           "\nExec=" + kelvaned_binary() + " --system --config " + dir.file("kelvaned.conf") +
                               " --pid-file " + dir.file("run/kelvaned.pid") + " --log-file " +
                               dir.file("kelvaned.log") + "\n");
  write_file(dir.file("kelvaned.conf"), "[store]\npath=" + dir.file("state/parameters") +
                                            "\n[defaults]\ndirectories=\n[snapshot]\npath=\n");
  ASSERT_THAT(activation, HasSubstr("\nUser=root\n"));
  write_file(dir.file("services/com.zolt.PolicyKitKelvane.service"), activation);
  const std::string address = "unix:path=" + dir.file("socket");
  write_file(dir.file("bus.conf"), "<busconfig>\n  <listen>" + address +
                                       "</listen>\n  <include>" SYSTEM_LIKE_RULES
                                       "</include>\n  <servicedir>" +
                                       dir.file("services") + "</servicedir>\n</busconfig>\n");
  ActivationBus bus(dir.file("bus.conf"), address);
  auto connection = adopt_ref(bus.connect());
  ASSERT_FALSE(has_owner(connection.get(), kBusName));

  // Building the proxy without DO_NOT_AUTO_START has the bus start the
  // service; the calls then reach it.
  GUniqueOutPtr<GError> error;
  auto proxy = adopt_ref(policy_kit_kelvane_proxy_new_sync(connection.get(), G_DBUS_PROXY_FLAGS_NONE,
                                                           kBusName, kObjectPath, nullptr, error.out()));
  ASSERT_TRUE(proxy) << error_message(error);
  gint result = 0;
  ASSERT_TRUE(policy_kit_kelvane_call_set_parameter_sync(proxy.get(), "activated", "yes", &result, nullptr,
                                                         error.out()))
      << error_message(error);
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(policy_kit_kelvane_call_synch_parameters_sync(proxy.get(), &result, nullptr, error.out()))
      << error_message(error);
  EXPECT_EQ(read_file(dir.file("state/parameters")), "[parameters]\nactivated=yes\n");
  EXPECT_TRUE(has_owner(connection.get(), kBusName));

  // Nothing the host has installed can be started here.
  auto host = adopt_ref(g_dbus_connection_call_sync(connection.get(), "org.freedesktop.hostname1",
                                                    "/org/freedesktop/hostname1", "org.freedesktop.DBus.Peer",
                                                    "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                    nullptr, error.out()));
  EXPECT_FALSE(host);
  EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
      << error_message(error);

  // Stop the activated service in order, through its own SIGTERM handling.
  auto pid_reply = adopt_ref(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  ASSERT_TRUE(pid_reply);
  guint32 pid = 0;
  g_variant_get(pid_reply.get(), "(u)", &pid);
  // Started without G_SLICE, it started itself again, and still goes by its
  // own name; its pid file, in a directory that it made, names it.
  EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/comm"), "kelvaned\n");
  EXPECT_EQ(read_file(dir.file("run/kelvaned.pid")), std::to_string(pid) + "\n");
  bool gone = false;
  guint watch = g_bus_watch_name_on_connection(
      connection.get(), kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection *, const gchar *, gpointer flag) { *static_cast<bool *>(flag) = true; }, &gone,
      nullptr);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_TRUE(run_until([&] { return gone; }));
  g_bus_unwatch_name(watch);
  // The pid file goes with the process, after its last write.
  EXPECT_TRUE(
      poll_until([&] { return !g_file_test(dir.file("run/kelvaned.pid").c_str(), G_FILE_TEST_EXISTS); }));
}

}  // namespace
}  // namespace kelvane::test
