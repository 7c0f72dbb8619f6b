// Where kelvaned's log goes when nobody reads its standard error: started
// with standard error on /dev/null, as the bus's activation helper starts
// services, it logs to syslog (LOG_DAEMON, ident kelvaned), start-up
// failures included.
//
// The syslog socket is the test's own: kelvaned runs in a mount namespace of
// its own whose /dev holds the machine's null, zero and random devices and,
// as /dev/log, a datagram socket that the test reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "service_support.h"

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;

// Mounts @1 over /dev, after binding the device nodes it needs into it, then
// runs the rest of the command line.
constexpr const char kWithTestDev[] = R"(set -e
dev="$1"; shift
for node in null zero full random urandom; do mount --bind "/dev/$node" "$dev/$node"; done
mount --rbind "$dev" /dev
exec "$@")";

class SyslogSocket {
 public:
  explicit SyslogSocket(const std::string &path) {
    GUniqueOutPtr<GError> error;
    socket_ = adopt_ref(
        g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_DEFAULT, error.out()));
    if (!socket_) throw std::runtime_error(error_message(error));
    auto address = adopt_ref(g_unix_socket_address_new(path.c_str()));
    if (!g_socket_bind(socket_.get(), address.get(), FALSE, error.out()))
      throw std::runtime_error(error_message(error));
  }

  // Waits for a datagram holding @text; returns it, or all that came when
  // none did within the bound.
  std::string wait_for(const std::string &text) {
    std::string seen;
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline) {
      if (!g_socket_condition_timed_wait(socket_.get(), G_IO_IN, deadline - g_get_monotonic_time(), nullptr,
                                         nullptr))
        break;
      char buffer[4096];
      gssize size = g_socket_receive(socket_.get(), buffer, sizeof buffer, nullptr, nullptr);
      if (size <= 0) continue;
      std::string datagram(buffer, static_cast<size_t>(size));
      if (datagram.find(text) != std::string::npos) return datagram;
      seen += datagram + "\n";
    }
    return "(not found) " + seen;
  }

 private:
  GRef<GSocket> socket_;
};

class SyslogFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_command({"unshare", "--mount", "true"}).status != 0)
      GTEST_SKIP() << "no mount namespace for a test /dev/log here";
    ASSERT_EQ(g_mkdir(dev.c_str(), 0755), 0);
    for (const char *node : {"null", "zero", "full", "random", "urandom"}) write_file(dev + "/" + node, "");
    syslog = std::make_unique<SyslogSocket>(dev + "/log");
  }

  Kelvaned::Launch launch(std::vector<std::string> args) const {
    Kelvaned::Launch with_null_stderr{
        std::move(args),
        {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", kWithTestDev, "sh", dev}};
    with_null_stderr.stderr_to_null = true;
    return with_null_stderr;
  }

  TempDir dir;
  const std::string dev = dir.file("dev");
  std::unique_ptr<SyslogSocket> syslog;
};

TEST_F(SyslogFallback, CarriesTheReasonTheServiceRefusedToStart) {
  const std::string store = dir.file("parameters");
  write_file(store, "[parameters]\nkept=1\ntorn li");
  Kelvaned service(launch({"--store", store}));
  EXPECT_EQ(service.wait(), 1);
  const std::string line = syslog->wait_for(store + ":3:");
  // LOG_DAEMON (3 << 3) with LOG_ERR (3).
  EXPECT_THAT(line, ::testing::StartsWith("<27>")) << line;
  // Its process id may be gone before the test notes it.
  EXPECT_THAT(line, ::testing::ContainsRegex(" kelvaned\\[[0-9]+\\]: "));
  EXPECT_THAT(line, HasSubstr("]: " + store +
                              ":3: the line is neither a [group] header, a name=value pair nor a comment"));
}

TEST_F(SyslogFallback, CarriesTheRunningServicesMessagesAndAuditLines) {
  Kelvaned service(launch({"--store", dir.file("parameters")}));
  ASSERT_TRUE(service.ready());
  const std::string prefix = " kelvaned[" + std::to_string(service.pid()) + "]: ";
  // LOG_NOTICE (5) for messages.
  const std::string acquired = syslog->wait_for("Acquired the name");
  EXPECT_THAT(acquired, ::testing::StartsWith("<29>")) << acquired;
  EXPECT_THAT(acquired, HasSubstr(prefix + "Acquired the name com.zolt.PolicyKitKelvane"));
  auto connection = adopt_ref(connect_to_bus());
  auto reply = adopt_ref(g_dbus_connection_call_sync(connection.get(), kBusName, kObjectPath, kInterfaceName,
                                                     "SetParameter", g_variant_new("(ss)", "logged", "value"),
                                                     G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                     nullptr, nullptr));
  ASSERT_TRUE(reply);
  // LOG_INFO (6) for the audit trail.
  const std::string audit = syslog->wait_for("Accepted SetParameter");
  EXPECT_THAT(audit, ::testing::StartsWith("<30>")) << audit;
  EXPECT_THAT(audit, HasSubstr(prefix + "Accepted SetParameter of “logged” from uid 0 (pid " +
                               std::to_string(getpid()) + ")"));
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

// With neither a journal, a reader of standard error nor a syslog socket,
// the log goes to the log file (the test's own, through --log-file).
class FileFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_command({"unshare", "--mount", "true"}).status != 0)
      GTEST_SKIP() << "no mount namespace for a /dev without /dev/log here";
    ASSERT_EQ(g_mkdir(dev.c_str(), 0755), 0);
    for (const char *node : {"null", "zero", "full", "random", "urandom"}) write_file(dev + "/" + node, "");
  }

  Kelvaned::Launch launch(std::vector<std::string> args) const {
    Kelvaned::Launch with_null_stderr{
        std::move(args),
        {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", kWithTestDev, "sh", dev}};
    with_null_stderr.stderr_to_null = true;
    return with_null_stderr;
  }

  // Waits until the file at @path holds @text; returns what it holds.
  static std::string wait_for_line(const std::string &path, const std::string &text) {
    poll_until([&] { return try_read_file(path).value_or("").find(text) != std::string::npos; });
    return try_read_file(path).value_or("(no file)");
  }

  TempDir dir;
  const std::string dev = dir.file("dev");
};

TEST_F(FileFallback, CarriesTheReasonTheServiceRefusedToStart) {
  const std::string store = dir.file("parameters");
  write_file(store, "[parameters]\nkept=1\ntorn li");
  Kelvaned service(launch({"--store", store}));
  EXPECT_EQ(service.wait(), 1);
  const std::string log = wait_for_line(service.log_file(), store + ":3:");
  EXPECT_THAT(log, ::testing::ContainsRegex("20[0-9-]+T[0-9:.]+[-+][0-9:]+ kelvaned\\[[0-9]+\\] error: " +
                                            store + ":3: the line is neither a \\[group\\] header"));
}

TEST_F(FileFallback, CarriesTheRunningServicesLinesAndFollowsARotation) {
  Kelvaned service(launch({"--store", dir.file("parameters")}));
  ASSERT_TRUE(service.ready());
  const std::string prefix = " kelvaned[" + std::to_string(service.pid()) + "] ";
  EXPECT_THAT(wait_for_line(service.log_file(), "Acquired the name"),
              HasSubstr(prefix + "notice: Acquired the name com.zolt.PolicyKitKelvane\n"));
  auto connection = adopt_ref(connect_to_bus());
  auto reply = adopt_ref(g_dbus_connection_call_sync(connection.get(), kBusName, kObjectPath, kInterfaceName,
                                                     "SetParameter", g_variant_new("(ss)", "logged", "value"),
                                                     G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                     nullptr, nullptr));
  ASSERT_TRUE(reply);
  EXPECT_THAT(wait_for_line(service.log_file(), "Accepted SetParameter"),
              HasSubstr(prefix + "info: Accepted SetParameter of “logged”"));

  // logrotate renames the file; what follows goes to a new one.
  ASSERT_EQ(g_rename(service.log_file().c_str(), (service.log_file() + ".1").c_str()), 0);
  ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
  EXPECT_THAT(wait_for_line(service.log_file(), "Reloaded the configuration"),
              ::testing::Not(HasSubstr("Acquired the name")));
  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_THAT(read_file(service.log_file() + ".1"), ::testing::Not(HasSubstr("Reloaded")));
}

// [log] target=file sends the lines to the file even where standard error
// has a reader, in a directory that the service makes (--log-file, over
// the file's [log] file, names it).
TEST(LogTarget, FileFromTheConfiguration) {
  TempDir dir;
  const std::string log = dir.file("logs/kelvaned.log");
  write_file(dir.file("kelvaned.conf"),
             "[defaults]\ndirectories=\n[writers]\ngroups=\n[log]\ntarget=file\nfile=/nonexistent/x.log\n");
  Kelvaned service(
      {"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters"), "--log-file", log});
  ASSERT_TRUE(service.ready());
  // The bus shows the name as owned before the service's own callback has
  // logged it.
  poll_until([&] { return try_read_file(log).value_or("").find("Acquired the name") != std::string::npos; });
  EXPECT_EQ(service.stop(SIGTERM), 0);
  const std::string lines = read_file(log);
  EXPECT_THAT(lines, HasSubstr("] notice: Acquired the name com.zolt.PolicyKitKelvane\n"));
  EXPECT_THAT(lines, HasSubstr("] notice: Stopping on a signal\n"));
  // Only the lines before the configuration was read are on standard error.
  EXPECT_THAT(service.err(), ::testing::Not(HasSubstr("Acquired the name")));
}

}  // namespace
}  // namespace kelvane::test
