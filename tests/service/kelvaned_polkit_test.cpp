// kelvaned asking a real polkitd. The test starts Debian's polkitd on its
// own bus, in a mount namespace of its own where temporary directories
// cover /usr/share/polkit-1/actions (holding the shipped .policy file),
// /etc/polkit-1/rules.d (holding the rules below), /usr/share/polkit-1/
// rules.d (empty) and /etc/group (the host's groups plus one whose member
// is nobody): nothing on the host changes. Callers drop to nobody (65534)
// or daemon (1) before they connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"
#include "service_thread.h"

#ifndef POLICY_FILE
#error "POLICY_FILE must name data/com.zolt.PolicyKitKelvane.policy"
#endif

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
// polkit knows this group's members from /etc/group, as it knows every
// user's groups: a group a caller's process joins at run time means
// nothing to it.
constexpr char kPolkitGroup[] = "kelvanetest";

// The rules an administrator would write. SYNC is a directory where a
// rule for "slow." parameters marks that polkit is deciding and waits to be
// released, so that the test can act while a check is in flight.
constexpr char kRules[] = R"(
polkit.addAdminRule(function(action, subject) { return ["unix-user:0"]; });
polkit.addRule(function(action, subject) {
  if (action.id.indexOf("com.zolt.PolicyKitKelvane.") != 0) return polkit.Result.NOT_HANDLED;
  var name = action.lookup("parameter") || "";
  if (action.id == "com.zolt.PolicyKitKelvane.set-parameter") {
    if (name.indexOf("net.") == 0 && subject.isInGroup("kelvanetest")) return polkit.Result.YES;
    if (name.indexOf("admin.") == 0) return polkit.Result.AUTH_ADMIN;
    if (name.indexOf("slow.") == 0) {
      polkit.spawn(["/bin/sh", "-c", "echo > SYNC/started && cat SYNC/release"]);
      return polkit.Result.YES;
    }
  }
  if (action.id == "com.zolt.PolicyKitKelvane.read-protected" && name == "secret.shared" &&
      subject.user == "nobody") return polkit.Result.YES;
  return polkit.Result.NO;
});
)";

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// polkitd on the test program's bus, until stop(), its log (debug output
// included: it names the agents that register) in a file.
class Polkitd {
 public:
  Polkitd() {
    if (geteuid() != 0) {
      skip_reason_ = "starting polkitd in a mount namespace of its own needs root";
      return;
    }
    if (!g_file_test(kPolkitd, G_FILE_TEST_IS_EXECUTABLE)) {
      skip_reason_ = std::string(kPolkitd) + " is not installed (Debian's polkitd package)";
      return;
    }
    for (const char *sub : {"actions", "rules", "empty", "sync"}) g_mkdir(dir_.file(sub).c_str(), 0755);
    // polkitd runs as its own user: it writes the mark and reads the FIFO.
    g_chmod(dir_.file("sync").c_str(), 0777);
    mkfifo(sync("release").c_str(), 0666);
    g_chmod(sync("release").c_str(), 0666);
    write_file(dir_.file("actions") + "/com.zolt.PolicyKitKelvane.policy", read_file(POLICY_FILE));
    write_file(dir_.file("rules") + "/50-kelvane-test.rules", replaced(kRules, "SYNC", dir_.file("sync")));
    write_file(dir_.file("group"), read_file("/etc/group") + kPolkitGroup + ":x:4242:nobody\n");
    start();
  }
  ~Polkitd() { stop(); }
  Polkitd(const Polkitd &) = delete;
  Polkitd &operator=(const Polkitd &) = delete;

  const std::string &skip_reason() const { return skip_reason_; }
  std::string sync(const std::string &name) const { return dir_.file("sync") + "/" + name; }
  std::string log() const { return try_read_file(dir_.file("log")).value_or(""); }

  void start() {
    const std::string script =
        "mount --bind \"$1\" /usr/share/polkit-1/actions && mount --bind \"$2\" /etc/polkit-1/rules.d && "
        "mount --bind \"$3\" /usr/share/polkit-1/rules.d && mount --bind \"$4\" /etc/group && "
        "exec " +
        std::string(kPolkitd);
    const std::vector<std::string> argv = {"unshare",
                                           "--mount",
                                           "sh",
                                           "-c",
                                           script,
                                           "sh",
                                           dir_.file("actions"),
                                           dir_.file("rules"),
                                           dir_.file("empty"),
                                           dir_.file("group")};
    std::vector<const gchar *> args;
    for (const auto &arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    auto launcher = adopt_ref(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_subprocess_launcher_set_stdout_file_path(launcher.get(), dir_.file("log").c_str());
    GUniqueOutPtr<GError> error;
    process_ = adopt_ref(g_subprocess_launcher_spawnv(launcher.get(), args.data(), error.out()));
    if (!process_) {
      skip_reason_ = std::string("cannot run unshare: ") + error_message(error);
      return;
    }
    exited_ = false;
    g_subprocess_wait_async(
        process_.get(), nullptr,
        [](GObject *, GAsyncResult *, gpointer self) { *static_cast<bool *>(self) = true; }, &exited_);
    auto watcher = adopt_ref(connect_to_bus());
    bool owned = false;
    guint watch = g_bus_watch_name_on_connection(
        watcher.get(), kPolkitName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, gpointer data) {
          *static_cast<bool *>(data) = true;
        },
        nullptr, &owned, nullptr);
    run_until([&] { return owned || exited_; });
    g_bus_unwatch_name(watch);
    // Only a namespace or a mount that the machine refuses is a reason to
    // skip; anything else polkitd does is the test's business.
    if (!owned && (log().find("unshare:") != std::string::npos || log().find("mount:") != std::string::npos))
      skip_reason_ = "polkitd cannot get a mount namespace here: " + log();
  }

  // Stops polkitd and waits until it has left the bus.
  void stop() {
    if (!process_ || exited_) return;
    g_subprocess_send_signal(process_.get(), SIGTERM);
    run_until([&] { return exited_; });
    auto watcher = adopt_ref(connect_to_bus());
    run_until([&] {
      auto reply = adopt_ref(g_dbus_connection_call_sync(
          watcher.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", kPolkitName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr));
      gboolean has_owner = TRUE;
      if (reply) g_variant_get(reply.get(), "(b)", &has_owner);
      return !has_owner;
    });
  }

 private:
  TempDir dir_;
  GRef<GSubprocess> process_;
  bool exited_ = true;
  std::string skip_reason_;
};

std::vector<std::string> as_user(const std::string &uid, const std::vector<std::string> &groups = {}) {
  std::string list;
  for (const auto &group : groups) list += (list.empty() ? "" : ",") + group;
  return {run_as_binary(), uid, uid, list.empty() ? "-" : list, "--"};
}

// A gdbus call to kelvaned on the test program's bus, after @prefix.
std::vector<std::string> call(std::vector<std::string> prefix, const std::string &method,
                              const std::vector<std::string> &args, bool interactive = false) {
  prefix.insert(prefix.end(),
                {"gdbus", "call", "--address", system_bus().address(), "--dest", kBusName, "--object-path",
                 kObjectPath, "--method", std::string(kInterfaceName) + "." + method});
  if (interactive) prefix.emplace_back("--interactive");
  prefix.insert(prefix.end(), args.begin(), args.end());
  return prefix;
}

constexpr char kConfig[] =
    "[defaults]\ndirectories=\n"
    "[writers]\ngroups=\n"
    "[rule secret.*]\nreaders=writers\nwriters=group:users;polkit\n";

class AskingPolkit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    polkitd = new Polkitd();
    dir = new TempDir();
    write_file(dir->file("kelvaned.conf"), kConfig);
    write_file(dir->file("parameters"), "[parameters]\npublic=p\nsecret.hidden=h1\nsecret.shared=s1\n");
    service = new Kelvaned({"--config", dir->file("kelvaned.conf"), "--store", dir->file("parameters")});
  }
  static void TearDownTestSuite() {
    delete service;
    delete dir;
    delete polkitd;
  }
  void SetUp() override {
    if (!polkitd->skip_reason().empty()) GTEST_SKIP() << polkitd->skip_reason();
    ASSERT_TRUE(service->ready()) << service->err();
  }

  // Root's view of @name: its value or the error.
  static std::string root_reads(const std::string &name) {
    auto result = run_command(call({}, "GetParameter", {name}));
    return result.status == 0 ? result.out : result.err;
  }

  static Polkitd *polkitd;
  static TempDir *dir;
  static Kelvaned *service;
};

Polkitd *AskingPolkit::polkitd = nullptr;
TempDir *AskingPolkit::dir = nullptr;
Kelvaned *AskingPolkit::service = nullptr;

struct Case {
  const char *label;
  std::vector<std::string> prefix;
  std::string method;
  std::vector<std::string> args;
  int status;
  std::string out;  // exactly
  std::string err;  // a substring, when it fails
};

const std::string kDenied = "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: ";

TEST_F(AskingPolkit, DecidesByTheRulesOfAnAdministrator) {
  const Case cases[] = {
      // The rule grants one prefix to one group, as polkit knows groups.
      {"group member, inside the prefix",
       as_nobody(),
       "SetParameter",
       {"net.a", "by-nobody"},
       0,
       "(1,)\n",
       ""},
      {"group member, outside the prefix",
       as_nobody(),
       "SetParameter",
       {"other.a", "by-nobody"},
       1,
       "",
       kDenied + "Only root may change parameters without polkit, and polkit did not authorize changing "
                 "“other.a” (action com.zolt.PolicyKitKelvane.set-parameter)"},
      {"not a member",
       as_user("1"),
       "SetParameter",
       {"net.b", "by-daemon"},
       1,
       "",
       "polkit did not authorize changing “net.b” (action com.zolt.PolicyKitKelvane.set-parameter)"},
      {"synchronising, denied",
       as_nobody(),
       "SynchParameters",
       {},
       1,
       "",
       "polkit did not authorize synchronising the parameters (action "
       "com.zolt.PolicyKitKelvane.synchronize)"},
      // Read-protected values: polkit allows nobody one of them.
      {"protected, polkit allows", as_nobody(), "GetParameter", {"secret.shared"}, 0, "('s1',)\n", ""},
      {"protected, polkit refuses",
       as_nobody(),
       "GetParameter",
       {"secret.hidden"},
       1,
       "",
       kDenied + "“secret.hidden” is readable only by root and its writers under the rule [rule secret.*], "
                 "and polkit did not authorize reading “secret.hidden” (action "
                 "com.zolt.PolicyKitKelvane.read-protected)"},
      {"protected, a writer of the rule",
       as_nobody({kWriterGid}),
       "GetParameter",
       {"secret.hidden"},
       0,
       "('h1',)\n",
       ""},
      {"listing, the refused value left out",
       as_nobody(),
       "GetParameters",
       {"[]"},
       0,
       "({'net.a': 'by-nobody', 'public': 'p', 'secret.shared': 's1'},)\n",
       ""},
      {"named, the refused value left out",
       as_user("1"),
       "GetParameters",
       {"['secret.hidden', 'public', 'secret.shared']"},
       0,
       "({'public': 'p'},)\n",
       ""},
      {"root reads everything",
       {},
       "GetParameters",
       {"['secret.hidden']"},
       0,
       "({'secret.hidden': 'h1'},)\n",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    auto result = run_command(call(c.prefix, c.method, c.args));
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_THAT(result.err, HasSubstr(c.err));
  }
  EXPECT_EQ(root_reads("net.a"), "('by-nobody',)\n");
  EXPECT_THAT(root_reads("other.a"), HasSubstr("UnknownParameter"));
  EXPECT_THAT(root_reads("net.b"), HasSubstr("UnknownParameter"));
  EXPECT_THAT(service->err(), HasSubstr("Refused SetParameter of “net.b” from uid 1\n"));
  EXPECT_THAT(service->err(), HasSubstr("Left out GetParameters of “secret.hidden” for uid 65534\n"));
  EXPECT_THAT(service->err(), Not(HasSubstr("h1")));
}

// A rule that wants an administrator's password: without the message's
// allow-interactive-authorization flag polkit is asked not to prompt and
// the refusal says so; with it polkit tries an agent (there is none here).
TEST_F(AskingPolkit, PassesTheInteractiveFlagThrough) {
  const std::string required =
      "GDBus.Error:org.freedesktop.DBus.Error.InteractiveAuthorizationRequired: Only root may change "
      "parameters without polkit, and polkit asks for authentication for changing “admin.x” (action "
      "com.zolt.PolicyKitKelvane.set-parameter), ";
  auto plain = run_command(call(as_nobody(), "SetParameter", {"admin.x", "v"}));
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.err, HasSubstr(required + "which the call did not allow"));
  auto interactive = run_command(call(as_nobody(), "SetParameter", {"admin.x", "v"}, true));
  EXPECT_EQ(interactive.status, 1);
  EXPECT_THAT(interactive.err, HasSubstr(required + "which no authentication agent took up"));
  EXPECT_THAT(root_reads("admin.x"), HasSubstr("UnknownParameter"));
}

// The unique name of the connection that the process @pid holds, once it
// has one.
std::string unique_name_of(GDBusConnection *connection, pid_t pid) {
  std::string found;
  poll_until([&] {
    auto names = adopt_ref(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    GVariantIter *iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    GUniquePtr<GVariantIter> owned(iter);
    const gchar *name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      auto reply = adopt_ref(g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
      guint32 owner = 0;
      if (reply) g_variant_get(reply.get(), "(u)", &owner);
      if (reply && static_cast<pid_t>(owner) == pid) found = name;
    }
    return !found.empty();
  });
  return found;
}

// polkit says yes only after the caller has gone: the change is not made.
// Meanwhile kelvaned answers others.
TEST_F(AskingPolkit, AnAnswerForACallerThatLeftChangesNothing) {
  auto launcher = adopt_ref(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE));
  std::vector<std::string> argv = call(as_nobody(), "SetParameter", {"slow.x", "late"});
  std::vector<const gchar *> args;
  for (const auto &arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GUniqueOutPtr<GError> error;
  auto caller = adopt_ref(g_subprocess_launcher_spawnv(launcher.get(), args.data(), error.out()));
  ASSERT_TRUE(caller) << error_message(error);
  ASSERT_TRUE(poll_until([&] { return g_file_test(polkitd->sync("started").c_str(), G_FILE_TEST_EXISTS); }))
      << polkitd->log();

  auto connection = adopt_ref(connect_to_bus());
  const std::string name = unique_name_of(
      connection.get(), static_cast<pid_t>(std::stol(g_subprocess_get_identifier(caller.get()))));
  ASSERT_FALSE(name.empty());
  // polkit is still deciding: others are not held up.
  auto root = run_command(call({}, "SetParameter", {"meanwhile", "yes"}));
  EXPECT_EQ(root.out, "(1,)\n") << root.err;

  g_subprocess_force_exit(caller.get());
  ASSERT_TRUE(g_subprocess_wait(caller.get(), nullptr, nullptr));
  ASSERT_TRUE(poll_until([&] {
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    gboolean has_owner = TRUE;
    if (reply) g_variant_get(reply.get(), "(b)", &has_owner);
    return !has_owner;
  }));
  // Let polkit's rule finish: its reader waits for a writer of the FIFO.
  UniqueFd release(open(polkitd->sync("release").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(release);
  release.reset();
  EXPECT_TRUE(poll_until([&] {
    return service->err().find("Refused SetParameter of “slow.x” from uid 65534\n") != std::string::npos;
  })) << service->err();
  EXPECT_THAT(root_reads("slow.x"), HasSubstr("UnknownParameter"));
}

// What a terminal of @master shows within @timeout_ms, until @wanted
// appears.
std::string read_terminal(int master, const std::string &wanted, int timeout_ms = 20000) {
  std::string seen;
  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (seen.find(wanted) == std::string::npos) {
    const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
    if (left <= 0) break;
    struct pollfd ready {
      master, POLLIN, 0
    };
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char buffer[512];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

// kelvanectl run by nobody on a terminal (its controlling one), as a
// person runs it.
struct TerminalRun {
  UniqueFd master;
  GRef<GSubprocess> process;
};

TerminalRun kelvanectl_on_a_terminal(const std::vector<std::string> &args) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  TerminalRun run{UniqueFd(master), {}};
  // The terminal is nobody's, as a login would make it.
  if (fchown(slave, 65534, 65534) != 0) return {};
  std::vector<std::string> argv = as_nobody();
  argv.insert(argv.end(), {KELVANECTL_BINARY, "--address", system_bus().address()});
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<const gchar *> c_args;
  for (const auto &arg : argv) c_args.push_back(arg.c_str());
  c_args.push_back(nullptr);
  auto launcher = adopt_ref(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  g_subprocess_launcher_take_stdin_fd(launcher.get(), slave);
  g_subprocess_launcher_take_stdout_fd(launcher.get(), dup(slave));
  g_subprocess_launcher_take_stderr_fd(launcher.get(), dup(slave));
  g_subprocess_launcher_set_child_setup(
      launcher.get(),
      [](gpointer) {
        setsid();
        ioctl(STDIN_FILENO, TIOCSCTTY, 0);
      },
      nullptr, nullptr);
  run.process = adopt_ref(g_subprocess_launcher_spawnv(launcher.get(), c_args.data(), nullptr));
  return run;
}

// On a terminal kelvanectl starts pkttyagent, which registers with polkit,
// and allows interactive authorization; with --no-ask-password, or when
// standard input is no terminal, it does neither. (polkit finds an agent
// through the caller's login session; a test has none, so the call
// itself ends as one that allowed interaction but found no agent.)
TEST_F(AskingPolkit, KelvanectlOnATerminalStartsAnAgentAndAllowsInteraction) {
  const std::string registered = "Registered Authentication Agent for unix-process:";
  auto asking = kelvanectl_on_a_terminal({"set", "admin.y", "v"});
  ASSERT_TRUE(asking.process);
  const std::string asking_pid = g_subprocess_get_identifier(asking.process.get());
  const std::string shown = read_terminal(asking.master.get(), "\n");
  ASSERT_TRUE(g_subprocess_wait(asking.process.get(), nullptr, nullptr));
  // A password that nobody gave is a refusal: access denied.
  EXPECT_EQ(g_subprocess_get_exit_status(asking.process.get()), 4);
  EXPECT_THAT(shown,
              HasSubstr("polkit asks for authentication for changing “admin.y” (action "
                        "com.zolt.PolicyKitKelvane.set-parameter), which no authentication agent took up"));
  EXPECT_THAT(polkitd->log(), HasSubstr(registered + asking_pid + ":"));

  auto quiet = kelvanectl_on_a_terminal({"--no-ask-password", "set", "admin.y", "v"});
  ASSERT_TRUE(quiet.process);
  const std::string quiet_pid = g_subprocess_get_identifier(quiet.process.get());
  const std::string refused = read_terminal(quiet.master.get(), "\n");
  ASSERT_TRUE(g_subprocess_wait(quiet.process.get(), nullptr, nullptr));
  EXPECT_THAT(refused, HasSubstr("which the call did not allow"));
  EXPECT_THAT(polkitd->log(), Not(HasSubstr(registered + quiet_pid + ":")));

  auto piped = as_nobody();
  piped.insert(piped.end(), {KELVANECTL_BINARY, "--address", system_bus().address(), "set", "admin.y", "v"});
  EXPECT_THAT(run_command(piped).err, HasSubstr("which the call did not allow"));
  EXPECT_THAT(root_reads("admin.y"), HasSubstr("UnknownParameter"));
}

// Last: polkit goes away while kelvaned runs. What needs it is refused and
// says why; everything else goes on.
TEST_F(AskingPolkit, WithoutPolkitRefusesAndSaysAuthorizationCouldNotBeChecked) {
  polkitd->stop();
  auto refused = run_command(call(as_nobody(), "SetParameter", {"net.c", "v"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(
      refused.err,
      HasSubstr(kDenied + "Only root may change parameters without polkit; authorization for changing "
                          "“net.c” (action com.zolt.PolicyKitKelvane.set-parameter) could not be "
                          "checked, so it is refused: "));
  auto hidden = run_command(call(as_nobody(), "GetParameter", {"secret.shared"}));
  EXPECT_THAT(hidden.err, HasSubstr("could not be checked, so it is refused: "));
  EXPECT_TRUE(service->ready());
  EXPECT_EQ(root_reads("public"), "('p',)\n");
  EXPECT_THAT(root_reads("net.c"), HasSubstr("UnknownParameter"));
  auto root = run_command(call({}, "SetParameter", {"net.c", "root"}));
  EXPECT_EQ(root.out, "(1,)\n") << root.err;
}

}  // namespace
}  // namespace kelvane::test
