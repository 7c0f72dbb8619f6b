// kelvaned's own per-parameter rules, with polkit turned off so that
// every decision is the configuration's: the longest matching prefix (or
// the exact name) decides who writes, locked parameters are refused to
// root, read-protected values are hidden, SIGHUP reloads the rules, and
// the refusals of one user are logged up to a limit and then counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "glib_ptr.h"
#include "kelvane_names.h"
#include "log_capture.h"
#include "private_bus.h"
#include "refusal_log.h"
#include "service_support.h"
#include "service_thread.h"

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kConfig[] =
    "[defaults]\ndirectories=\n"
    "[writers]\ngroups=\npolkit=false\n"
    "[rule net.*]\nwriters=group:users\n"
    "[rule net.core.*]\nwriters=user:root\n"
    "[rule net.core.open]\nwriters=group:users\n"
    "[rule locked.*]\nlocked=true\n"
    "[rule secret.*]\nreaders=writers\nwriters=group:users\n";

std::vector<std::string> call(std::vector<std::string> prefix, const std::string &method,
                              const std::vector<std::string> &args) {
  prefix.insert(prefix.end(),
                {"gdbus", "call", "--address", system_bus().address(), "--dest", kBusName, "--object-path",
                 kObjectPath, "--method", std::string(kInterfaceName) + "." + method});
  prefix.insert(prefix.end(), args.begin(), args.end());
  return prefix;
}

class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("kelvaned.conf"), kConfig);
    write_file(dir.file("parameters"), "[parameters]\nlocked.a=stored\nsecret.key=s3cr3t\npublic=p\n");
    service = std::make_unique<Kelvaned>(
        std::vector<std::string>{"--config", dir.file("kelvaned.conf"), "--store", dir.file("parameters")});
    ASSERT_TRUE(service->ready()) << service->err();
  }

  std::string root_reads(const std::string &name) {
    auto result = run_command(call({}, "GetParameter", {name}));
    return result.status == 0 ? result.out : result.err;
  }

  TempDir dir;
  std::unique_ptr<Kelvaned> service;
};

struct Case {
  const char *label;
  std::vector<std::string> prefix;
  std::string method;
  std::vector<std::string> args;
  std::string out;  // exactly, when it succeeds
  std::string err;  // a substring, when it fails
};

const std::string kDenied = "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: ";

TEST_F(Rules, TheLongestMatchDecidesAndLockedParametersStay) {
  const std::vector<std::string> writer = as_nobody({kWriterGid});
  const Case cases[] = {
      {"a group's prefix", writer, "SetParameter", {"net.a", "1"}, "(1,)\n", ""},
      {"outside the group",
       as_nobody(),
       "SetParameter",
       {"net.a", "2"},
       "",
       kDenied +
           "Only root and members of the group “users” may change “net.a” under the rule [rule net.*]\n"},
      {"a longer prefix wins",
       writer,
       "SetParameter",
       {"net.core.x", "3"},
       "",
       kDenied + "Only root and the users the rule names may change “net.core.x” under the rule "
                 "[rule net.core.*]\n"},
      {"the exact name wins", writer, "SetParameter", {"net.core.open", "4"}, "(1,)\n", ""},
      {"no rule, no polkit",
       writer,
       "SetParameter",
       {"other", "5"},
       "",
       kDenied + "Only root may change parameters\n"},
      {"locked, even for root",
       {},
       "SetParameter",
       {"locked.a", "6"},
       "",
       kDenied + "“locked.a” is locked by the rule [rule locked.*]: nobody may change it over the bus\n"},
      {"locked, a new name",
       {},
       "SetParameter",
       {"locked.new", "7"},
       "",
       "is locked by the rule [rule locked.*]"},
      {"protected, refused",
       as_nobody(),
       "GetParameter",
       {"secret.key"},
       "",
       kDenied + "“secret.key” is readable only by root and its writers under the rule [rule secret.*]\n"},
      {"protected, unknown names look the same",
       as_nobody(),
       "GetParameter",
       {"secret.none"},
       "",
       kDenied + "“secret.none” is readable only by root and its writers"},
      {"protected, its writer", writer, "GetParameter", {"secret.key"}, "('s3cr3t',)\n", ""},
      {"protected, left out of a listing",
       as_nobody(),
       "GetParameters",
       {"[]"},
       "({'locked.a': 'stored', 'net.a': '1', 'net.core.open': '4', 'public': 'p'},)\n",
       ""},
      {"protected, left out by name",
       as_nobody(),
       "GetParameters",
       {"['secret.key', 'public']"},
       "({'public': 'p'},)\n",
       ""},
      {"protected, root", {}, "GetParameters", {"['secret.key']"}, "({'secret.key': 's3cr3t'},)\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    auto result = run_command(call(c.prefix, c.method, c.args));
    EXPECT_EQ(result.status, c.out.empty() ? 1 : 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_THAT(result.err, HasSubstr(c.err));
  }
  EXPECT_EQ(root_reads("net.a"), "('1',)\n");
  EXPECT_EQ(root_reads("locked.a"), "('stored',)\n");
  EXPECT_THAT(root_reads("locked.new"), HasSubstr("UnknownParameter"));
  EXPECT_THAT(service->err(), HasSubstr("Refused SetParameter of “locked.a” from uid 0\n"));
  EXPECT_THAT(service->err(), HasSubstr("Refused GetParameter of “secret.key” from uid 65534\n"));
  EXPECT_THAT(service->err(), Not(HasSubstr("s3cr3t")));
  // Nothing asked polkit.
  EXPECT_THAT(service->err(), Not(HasSubstr("could not be checked")));
}

// A restored backup holds the locked parameters as they are: a write that
// leaves one as it is, is accepted as no change (and the store is not
// written for it); one that would change it is still refused, root
// included, and the writers' rules still apply.
TEST_F(Rules, AWriteThatLeavesALockedParameterAsItIsIsNoChange) {
  auto apply = [](std::vector<std::string> prefix, const std::string &set, const std::string &reset) {
    prefix.insert(prefix.end(),
                  {"gdbus", "call", "--address", system_bus().address(), "--dest", kBusName, "--object-path",
                   kObjectPath, "--method", std::string(kStoreInterfaceName) + ".Apply", set, reset});
    return run_command(prefix);
  };
  struct stat loaded {};
  ASSERT_EQ(stat(dir.file("parameters").c_str(), &loaded), 0);

  auto same = run_command(call({}, "SetParameter", {"locked.a", "stored"}));
  EXPECT_EQ(same.out, "(1,)\n") << same.err;
  auto restore = apply({}, "{'locked.a': 'stored'}", "['locked.none']");
  EXPECT_EQ(restore.out, "()\n") << restore.err;
  ASSERT_EQ(run_command(call({}, "SynchParameters", {})).out, "(1,)\n");
  struct stat now {};
  ASSERT_EQ(stat(dir.file("parameters").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, loaded.st_ino) << "the store was written for no change";
  EXPECT_EQ(now.st_mtim.tv_nsec, loaded.st_mtim.tv_nsec);

  auto with_others = apply({}, "{'locked.a': 'stored', 'public': 'restored'}", "@as []");
  EXPECT_EQ(with_others.out, "()\n") << with_others.err;
  EXPECT_EQ(root_reads("public"), "('restored',)\n");

  for (const auto &[set, reset] :
       {std::pair{"{'locked.a': 'other', 'public': 'p2'}", "@as []"}, std::pair{"@a{ss} {}", "['locked.a']"},
        std::pair{"{'locked.new': 'n'}", "@as []"}}) {
    auto refused = apply({}, set, reset);
    EXPECT_NE(refused.status, 0) << set << " " << reset;
    EXPECT_THAT(refused.err, HasSubstr("is locked by the rule [rule locked.*]")) << set << " " << reset;
  }
  EXPECT_EQ(root_reads("public"), "('restored',)\n");
  EXPECT_EQ(root_reads("locked.a"), "('stored',)\n");
  // Leaving it as it is does not make a caller a writer.
  EXPECT_THAT(run_command(call(as_nobody(), "SetParameter", {"locked.a", "stored"})).err,
              HasSubstr(kDenied + "Only root may change parameters"));
}

TEST_F(Rules, ReloadTakesNewRulesAndKeepsThemOnAMistake) {
  const std::vector<std::string> writer = as_nobody({kWriterGid});
  write_file(dir.file("kelvaned.conf"), std::string(kConfig) + "[rule net.a]\nlocked=true\n");
  ASSERT_EQ(kill(service->pid(), SIGHUP), 0);
  ASSERT_TRUE(poll_until([&] { return service->err().find("parameter rules 5 → 6") != std::string::npos; }))
      << service->err();
  EXPECT_THAT(run_command(call(writer, "SetParameter", {"net.a", "x"})).err,
              HasSubstr("“net.a” is locked by the rule [rule net.a]"));

  write_file(dir.file("kelvaned.conf"), std::string(kConfig) + "[rule net.a]\nlocked=perhaps\n");
  ASSERT_EQ(kill(service->pid(), SIGHUP), 0);
  const std::string kept = "Kept the running configuration: " + dir.file("kelvaned.conf") +
                           ":18: [rule net.a] locked: “perhaps” is not a boolean; give true or false\n";
  ASSERT_TRUE(poll_until([&] { return service->err().find(kept) != std::string::npos; })) << service->err();
  EXPECT_THAT(run_command(call(writer, "SetParameter", {"net.a", "x"})).err, HasSubstr("is locked"));
  EXPECT_EQ(run_command(call(writer, "SetParameter", {"net.b", "x"})).out, "(1,)\n");
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) count++;
  return count;
}

// One user looping on refused calls: at most 50 lines per 10 s, then one
// line with the count, and every refusal is in one or the other.
TEST_F(Rules, RefusalsOfOneUserAreLoggedUpToALimitAndThenCounted) {
  constexpr int kCalls = 70;
  std::string loop = "for i in $(seq " + std::to_string(kCalls) + "); do gdbus call --address '" +
                     system_bus().address() + "' --dest " + kBusName + " --object-path " + kObjectPath +
                     " --method " + kInterfaceName + ".SetParameter other v >/dev/null 2>&1; done; true";
  auto prefix = as_nobody();
  prefix.insert(prefix.end(), {"sh", "-c", loop});
  ASSERT_EQ(run_command(prefix).status, 0);
  const std::regex summary("([0-9]+) more refusals from uid 65534\n");
  auto counted = [&] {
    size_t total = 0;
    const std::string err = service->err();
    for (std::sregex_iterator it(err.begin(), err.end(), summary), end; it != end; ++it)
      total += std::stoul((*it)[1]);
    return total;
  };
  const std::string line = "Refused SetParameter of “other” from uid 65534\n";
  ASSERT_TRUE(poll_until([&] { return occurrences(service->err(), line) + counted() == kCalls; }, 60000))
      << service->err();
  EXPECT_GT(counted(), 0U);
  EXPECT_LE(occurrences(service->err(), line), 50U * 2);
}

// Callers that left before they could be identified (fire-and-forget
// writes) share one limit, and the count says what would have helped.
TEST(RefusalLimit, CountsUnidentifiedCallersInOneLine) {
  LogCapture logs;
  {
    service::RefusalLog log(2, std::chrono::milliseconds(50));
    for (int i = 0; i < 5; i++)
      log.record({"Refused SetParameter of “x”: could not identify the caller",
                  {},
                  {},
                  "SetParameter",
                  "x",
                  "",
                  "gone"});
    log.record({"Refused SetParameter of “x” from uid 7", 7, {}, "SetParameter", "x", ":1.9", "no"});
    ASSERT_TRUE(run_until([&] { return logs.messages(G_LOG_LEVEL_MESSAGE).size() == 4; }));
  }
  EXPECT_THAT(logs.messages(G_LOG_LEVEL_MESSAGE),
              ::testing::ElementsAre("Refused SetParameter of “x”: could not identify the caller",
                                     "Refused SetParameter of “x”: could not identify the caller",
                                     "Refused SetParameter of “x” from uid 7",
                                     "3 more refusals of callers that could not be identified (a change is "
                                     "applied only for a caller that waits for its reply)"));
}

}  // namespace
}  // namespace kelvane::test
