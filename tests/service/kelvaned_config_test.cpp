// kelvaned's configuration as an administrator meets it: the file's
// mistakes stop the service with the file, the line and the key; the
// command line wins over the file; writers that do not exist are warned
// about; defaults come from two directories in order, a damaged file
// skipped; SIGHUP reloads all of it, keeps every stored value and refuses
// a broken file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Calls on a connection of the test's own, answered or failed.
class Caller {
 public:
  // Each Caller connects as the test process itself, so its writes are judged by the user running
  // the test; set_as_group_member is the way to write as somebody else.
  Caller() : connection_(adopt_ref(connect_to_bus())) {}

  std::string get(const std::string &name) {
    auto reply = call("GetParameter", g_variant_new("(s)", name.c_str()), "(s)");
    if (!reply) return "(error: " + error_ + ")";
    const gchar *value = nullptr;
    // "&s" borrows the string from the reply instead of copying it. The returned std::string is
    // built before the reply is released, so the pointer is still valid when it is read.
    g_variant_get(reply.get(), "(&s)", &value);
    return value;
  }

  // "1", or the error's text.
  std::string set(const std::string &name, const std::string &value) {
    auto reply = call("SetParameter", g_variant_new("(ss)", name.c_str(), value.c_str()), "(i)");
    if (!reply) return "(error: " + error_ + ")";
    gint result = 0;
    g_variant_get(reply.get(), "(i)", &result);
    return std::to_string(result);
  }

 private:
  // The call blocks for at most GDBus's default timeout (-1). The expected type is checked by the
  // library, so a reply of another shape arrives as an error and get and set can unpack without
  // checking. error_ is replaced only on failure, so it has a meaning only right after a null
  // reply.
  GRef<GVariant> call(const char *method, GVariant *parameters, const char *type) {
    GUniqueOutPtr<GError> error;
    auto reply = adopt_ref(g_dbus_connection_call_sync(
        connection_.get(), kBusName, kObjectPath, kInterfaceName, method, parameters, G_VARIANT_TYPE(type),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    if (!reply) {
      // Removes the "GDBus.Error:NAME: " prefix that the library puts before a remote message,
      // leaving the service's own text for the tests to compare.
      g_dbus_error_strip_remote_error(error.get());
      error_ = error_message(error);
    }
    return reply;
  }

  GRef<GDBusConnection> connection_;
  std::string error_;
};

// A writer that is not root: nobody with group 100 (kWriterGroup), calling
// through gdbus.
std::string set_as_group_member(const std::string &name, const std::string &value) {
  // The bus takes a caller's identity from the process that connects, so writing as another user
  // needs a child process; as_nobody supplies the front of its command line.
  auto argv = as_nobody({kWriterGid});
  argv.insert(argv.end(),
              {"gdbus", "call", "--address", system_bus().address(), "--dest", kBusName, "--object-path",
               kObjectPath, "--method", std::string(kInterfaceName) + ".SetParameter", name, value});
  auto result = run_command(argv);
  // Success gives gdbus's printed reply, "(1,)\n", and failure its error text, so one comparison
  // covers both the outcome and the reason.
  return result.status == 0 ? result.out : result.err;
}

// --- Mistakes in the file ----------------------------------------------------

struct BadConfig {
  const char *label;
  std::string contents;
  // Starts with the colon and line number, since the file's path differs in every run and is put
  // in front by the test.
  std::string message;  // after "kelvaned: FILE"
};

void PrintTo(const BadConfig &c, std::ostream *os) { *os << c.label; }

class ConfigErrors : public ::testing::TestWithParam<BadConfig> {};

TEST_P(ConfigErrors, StopTheServiceNamingFileLineAndKey) {
  TempDir dir;
  const std::string config = dir.file("kelvaned.conf");
  write_file(config, GetParam().contents);
  Kelvaned service({"--config", config, "--store", dir.file("parameters")});
  // The service must exit by itself with status 1; nothing here stops it.
  EXPECT_EQ(service.wait(), 1);
  EXPECT_THAT(service.err(), HasSubstr("kelvaned: " + config + GetParam().message + "\n"));
  // The bus name must not have been taken on the way: a mistake has to be found before any client
  // could see the service.
  EXPECT_THAT(service.err(), Not(HasSubstr("Acquired the name")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigErrors,
    ::testing::Values(
        BadConfig{"unknown_key", "[store]\nwrite-delay=1s\ncolour=blue\n",
                  ":3: [store] colour: unknown key; known keys: path, write-delay, max-value-size, "
                  "max-total-size, max-parameters"},
        BadConfig{"unknown_group", "# comment\n[polkit]\nx=1\n",
                  ":2: unknown group [polkit]; known: [store], [requests], [writers], [defaults], "
                  "[snapshot], [rule PATTERN]"},
        BadConfig{"bad_delay", "[store]\n\nwrite-delay=soon\n",
                  ":3: [store] write-delay: “soon” is not a delay; give 0, never, milliseconds (250ms) or "
                  "seconds (1s, 0.2s), at most 3600s"},
        BadConfig{"bad_size", "[store]\nmax-value-size=-1\n",
                  ":2: [store] max-value-size: “-1” is not a number of bytes from 0 to 33554432"},
        BadConfig{"relative_store", "[store]\npath=parameters\n",
                  ":2: [store] path: “parameters” is not an absolute path to a file"},
        BadConfig{"relative_directory", "[defaults]\ndirectories=/usr/share/x;etc/x\n",
                  ":2: [defaults] directories: “etc/x” is not an absolute path to a directory"},
        BadConfig{"again", "[writers]\ngroups=a\nusers=b\ngroups=c\n",
                  ":4: [writers] groups: set again (first on line 2)"},
        BadConfig{"before_group", "groups=a\n", ":1: the key “groups” comes before any [group]"},
        BadConfig{"not_a_pair", "[writers]\ngroups\n",
                  ":2: the line is neither a [group] header, a key=value pair nor a comment"},
        BadConfig{"rule_pattern", "[rule net.*]\n\n[rule .net*]\n",
                  ":3: [rule .net*]: “.net*” is neither a parameter name nor a prefix of one followed by * "
                  "(net.*)"},
        BadConfig{"rule_again", "[rule net.*]\nlocked=true\n[rule x]\n[rule net.*]\nreaders=writers\n",
                  ":4: [rule net.*]: the rule is given again (first on line 1)"},
        BadConfig{"rule_writers", "[rule net.*]\nwriters=group:users;polkit;root\n",
                  ":2: [rule net.*] writers: “root” is not user:NAME, group:NAME or polkit"},
        BadConfig{"rule_readers", "[rule secret]\nreaders=root\n",
                  ":2: [rule secret] readers: “root” is not a set of readers; give everyone or writers"},
        BadConfig{"rule_locked", "[rule x*]\nlocked=maybe\n",
                  ":2: [rule x*] locked: “maybe” is not a boolean; give true or false"},
        BadConfig{"rule_key", "[rule x]\nwriter=polkit\n",
                  ":2: [rule x] writer: unknown key; known keys: writers, readers, locked"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(ConfigFile, NamedOnTheCommandLineMustExist) {
  TempDir dir;
  // An absent store merely means an empty one, but an absent file that was asked for by name stops
  // the start, so a mistyped path can't silently run the service with other settings.
  Kelvaned service({"--config", dir.file("absent.conf"), "--store", dir.file("parameters")});
  EXPECT_EQ(service.wait(), 1);
  EXPECT_THAT(service.err(), HasSubstr("kelvaned: " + dir.file("absent.conf") + ": Failed to open file"));
}

// --- The file, the command line and the writers ------------------------------

TEST(ConfigFile, TheCommandLineWinsAndUnknownWritersAreOnlyWarnedAbout) {
  TempDir dir;
  const std::string config = dir.file("kelvaned.conf");
  write_file(config, "[store]\npath=" + dir.file("from-file") +
                         "\nmax-value-size=4\nwrite-delay=never\n"
                         "[writers]\ngroups=no-such-group-anywhere;" +
                         kWriterGroup + "\nusers=no-such-user-anywhere\n[defaults]\ndirectories=\n");
  Kelvaned service({"--config", config, "--max-value-size", "8", "--write-delay", "0"});
  ASSERT_TRUE(service.ready()) << service.err();
  EXPECT_THAT(service.err(), HasSubstr("There is no group named “no-such-group-anywhere”; it gives nobody"));
  EXPECT_THAT(service.err(), HasSubstr("There is no user named “no-such-user-anywhere”"));
  Caller caller;
  // This text is exactly 8 bytes: the file's limit of 4 would refuse it, and the command line's 8
  // lets it through. The next one is 9 bytes and must fail with the limit that is in force.
  EXPECT_EQ(caller.set("size", "8 bytes!"), "1");
  EXPECT_THAT(caller.set("size", "9 bytes!!"), HasSubstr("at most 8 bytes are allowed"));
  // The file's store, written before the reply as the command line asks.
  EXPECT_EQ(try_read_file(dir.file("from-file")), "[parameters]\nsize=8 bytes!\n");
  // The real group still gives the right to write, though the entry before it matched nobody.
  EXPECT_EQ(set_as_group_member("size", "group"), "(1,)\n");
}

// --- Defaults directories ----------------------------------------------------

TEST(DefaultsDirectories, LayerPackagesThenTheAdministratorThenTheCommandLineAndSkipADamagedFile) {
  TempDir dir;
  const std::string packages = dir.file("share-defaults.d");
  const std::string admin = dir.file("etc-defaults.d");
  ASSERT_EQ(g_mkdir(packages.c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir(admin.c_str(), 0755), 0);
  // Each name tests one step of the layering: a stays with the first file, b is replaced by a
  // later file of the same directory, c by the second directory, and d is covered by the store.
  write_file(packages + "/10-base.conf", "[parameters]\na=package\nb=package\nc=package\nd=package\n");
  write_file(packages + "/20-later.conf", "[parameters]\nb=later package\n");
  write_file(packages + "/30-not-conf.txt", "[parameters]\na=ignored\n");
  write_file(admin + "/10-site.conf", "[parameters]\nc=administrator\n");
  write_file(admin + "/50-damaged.conf", "[parameters]\nd=damaged\ntorn li");
  write_file(dir.file("extra"), "[parameters]\ne=command line\n");
  write_file(dir.file("parameters"), "[parameters]\nd=stored\n");
  const std::string config = dir.file("kelvaned.conf");
  write_file(config,
             "[defaults]\ndirectories=" + packages + ";" + admin + ";" + dir.file("missing.d") + "\n");
  Kelvaned service({"--config", config, "--store", dir.file("parameters"), "--defaults", dir.file("extra")});
  ASSERT_TRUE(service.ready()) << service.err();
  EXPECT_THAT(service.err(), HasSubstr("Skipped a defaults file: " + admin +
                                       "/50-damaged.conf:3: the line is neither a [group] header, a "
                                       "name=value pair nor a comment\n"));
  // Five names, a to e, from four files: 10-base.conf, 20-later.conf, 10-site.conf and the extra
  // file. The .txt file, the damaged file and the missing directory add nothing to the count.
  EXPECT_THAT(service.err(), HasSubstr("over 5 defaults from 4 files\n"));
  Caller caller;
  for (const auto &[name, value] :
       {std::pair{"a", "package"}, std::pair{"b", "later package"}, std::pair{"c", "administrator"},
        std::pair{"d", "stored"}, std::pair{"e", "command line"}})
    EXPECT_EQ(caller.get(name), value) << name;
}

// --- SIGHUP ----------------------------------------------------------------------

TEST(Reload, KeepsValuesWritesPendingChangesAndTakesNewDefaultsAndWriters) {
  TempDir dir;
  const std::string defaults = dir.file("defaults.d");
  ASSERT_EQ(g_mkdir(defaults.c_str(), 0755), 0);
  write_file(defaults + "/10.conf", "[parameters]\nchanging=before-reload\nleaving=soon\n");
  const std::string config = dir.file("kelvaned.conf");
  const std::string store = dir.file("parameters");
  // Shared by all three versions of the file, so that only the [writers] group differs between
  // them. It is five lines long, which fixes the line number expected for the broken version
  // below. With write-delay=never a change stays in memory until something else causes a write.
  const std::string common =
      "[store]\npath=" + store + "\nwrite-delay=never\n[defaults]\ndirectories=" + defaults + "\n";
  write_file(config, common);
  Kelvaned service({"--config", config});
  ASSERT_TRUE(service.ready()) << service.err();
  Caller caller;
  EXPECT_EQ(caller.set("stored", "by root"), "1");
  // Without a [writers] group in the file, members of this group are refused; the same kind of
  // call succeeds after the reload, which shows that the new setting took effect.
  EXPECT_THAT(set_as_group_member("stored", "by a writer"), HasSubstr("AccessDenied"));

  write_file(config, common + "[writers]\ngroups=" + kWriterGroup + "\n");
  // Set against the first version, this changes one default, drops "leaving" and, with the new
  // file below, adds one: the three counts of 1 in the expected log line.
  write_file(defaults + "/10.conf", "[parameters]\nchanging=after-reload\n");
  write_file(defaults + "/20.conf", "[parameters]\nnew.default=fresh\n");
  ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
  // A signal is handled some time after kill returns, so the test waits for the log line before it
  // looks at any result. Without the wait the checks below could still see the old configuration.
  ASSERT_TRUE(poll_until([&] {
    return service.err().find("Reloaded the configuration") != std::string::npos;
  })) << service.err();
  EXPECT_THAT(service.err(),
              HasSubstr("Reloaded the configuration from “" + config +
                        "” and 2 defaults files: writer groups kelvane → users; 1 defaults added "
                        "(new.default); 1 defaults changed (changing); 1 defaults removed "
                        "(leaving)\n"));
  // Pending changes were written first, and the stored value stays.
  EXPECT_EQ(try_read_file(store), "[parameters]\nstored=by root\n");
  EXPECT_EQ(caller.get("stored"), "by root");
  EXPECT_EQ(caller.get("changing"), "after-reload");
  EXPECT_EQ(caller.get("new.default"), "fresh");
  EXPECT_THAT(caller.get("leaving"), HasSubstr("No parameter named"));
  EXPECT_EQ(set_as_group_member("by.writer", "allowed"), "(1,)\n");

  // A broken file is refused and the running configuration kept.
  write_file(config, common + "[writers]\ngroups=\nsurprise=1\n");
  ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
  ASSERT_TRUE(poll_until([&] {
    return service.err().find("Kept the running configuration") != std::string::npos;
  })) << service.err();
  EXPECT_THAT(service.err(),
              HasSubstr("Kept the running configuration: " + config +
                        ":8: [writers] surprise: unknown key; known keys: groups, users, polkit\n"));
  EXPECT_EQ(set_as_group_member("by.writer", "still allowed"), "(1,)\n");
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.err();
  // The logs may name parameters but must not show values, whether from the store, from the
  // defaults before and after the reload, or from a client. The check comes after the stop, so the
  // messages of the shutdown are covered too.
  for (const char *value : {"by root", "before-reload", "after-reload", "fresh", "still allowed"})
    EXPECT_THAT(service.err(), Not(HasSubstr(value)));
}

}  // namespace
}  // namespace kelvane::test
