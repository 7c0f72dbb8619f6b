// Every way of reading a value, over a read-protected name and a public
// one, for nobody, a writer of the protecting rule and root: a protected
// value reaches exactly root and the rule's writers, whichever way they
// read it (one name, several names, everything, Store1's listing, and
// kelvanectl, which reads through them). polkit is off, so that every
// decision is the configuration's; the writers are a group given by its
// number, which the callers join as they drop to nobody.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kelvane_names.h"
#include "private_bus.h"
#include "service_support.h"

#ifndef KELVANECTL_BINARY
#error "KELVANECTL_BINARY must name the built kelvanectl"
#endif

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;

// No group of this number needs to exist: kelvaned reads it as a number,
// and callers carry it as a supplementary group.
constexpr char kSecretWritersGid[] = "4242";

enum class Reader { kNobody, kWriter, kRoot };

std::vector<std::string> prefix_for(Reader reader) {
  switch (reader) {
    case Reader::kNobody:
      return as_nobody();
    case Reader::kWriter:
      return as_nobody({kSecretWritersGid});
    case Reader::kRoot:
      break;
  }
  return {};
}

struct ReadPath {
  const char *name;
  // What follows the caller's prefix; ADDRESS stands for the bus's address.
  std::vector<std::string> argv;
  // Standard output when the protected value may be read, and when not.
  std::string shown;
  std::string hidden;
  // Refused outright rather than left out: this exit status and this in
  // standard error.
  std::string refusal = {};
  int refused_status = 1;
};

void PrintTo(const ReadPath &path, std::ostream *os) { *os << path.name; }
void PrintTo(Reader reader, std::ostream *os) {
  *os << (reader == Reader::kNobody ? "nobody" : reader == Reader::kWriter ? "writer" : "root");
}

std::vector<std::string> gdbus(const char *interface, const char *method, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "gdbus",  "call",          "--address", "ADDRESS",  "--dest",
      kBusName, "--object-path", kObjectPath, "--method", std::string(interface) + "." + method};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> kelvanectl(std::vector<std::string> args) {
  std::vector<std::string> argv = {KELVANECTL_BINARY, "--address", "ADDRESS"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

const std::string kRefusedRead =
    "GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: “secret.key” is readable only by root and its "
    "writers under the rule [rule secret.*]";

const ReadPath kPaths[] = {
    {"GetParameter_protected", gdbus(kInterfaceName, "GetParameter", {"secret.key"}), "('s3cr3t',)\n", "",
     kRefusedRead},
    {"GetParameter_public", gdbus(kInterfaceName, "GetParameter", {"public"}), "('p',)\n", "('p',)\n"},
    {"GetParameters_named", gdbus(kInterfaceName, "GetParameters", {"['secret.key', 'public']"}),
     "({'public': 'p', 'secret.key': 's3cr3t'},)\n", "({'public': 'p'},)\n"},
    {"GetParameters_all", gdbus(kInterfaceName, "GetParameters", {"[]"}),
     "({'public': 'p', 'secret.key': 's3cr3t'},)\n", "({'public': 'p'},)\n"},
    {"List_all", gdbus(kStoreInterfaceName, "List", {""}),
     "([('public', 'p', 'stored'), ('secret.key', 's3cr3t', 'stored')],)\n",
     "([('public', 'p', 'stored')],)\n"},
    {"List_protected_prefix", gdbus(kStoreInterfaceName, "List", {"secret."}),
     "([('secret.key', 's3cr3t', 'stored')],)\n", "(@a(sss) [],)\n"},
    {"kelvanectl_get_protected", kelvanectl({"get", "secret.key"}), "s3cr3t\n", "",
     "“secret.key” is readable only by root and its writers under the rule [rule secret.*]", 4},
    {"kelvanectl_get_public", kelvanectl({"get", "public"}), "p\n", "p\n"},
    {"kelvanectl_list", kelvanectl({"list"}), "public=p\nsecret.key=s3cr3t\n", "public=p\n"},
    {"kelvanectl_list_origin", kelvanectl({"list", "--origin"}),
     "stored public=p\nstored secret.key=s3cr3t\n", "stored public=p\n"},
    {"kelvanectl_dump", kelvanectl({"dump"}), "# prefix: \n[parameters]\npublic=p\nsecret.key=s3cr3t\n",
     "# prefix: \n[parameters]\npublic=p\n"},
};

class ReadPaths : public ::testing::TestWithParam<std::tuple<ReadPath, Reader>> {
 protected:
  // Nothing here changes the store: one kelvaned serves every case.
  static void SetUpTestSuite() {
    dir = new TempDir();
    write_file(dir->file("kelvaned.conf"),
               std::string("[defaults]\ndirectories=\n[writers]\ngroups=\npolkit=false\n"
                           "[rule secret.*]\nreaders=writers\nwriters=group:") +
                   kSecretWritersGid + "\n");
    write_file(dir->file("parameters"), "[parameters]\nsecret.key=s3cr3t\npublic=p\n");
    service = new Kelvaned({"--config", dir->file("kelvaned.conf"), "--store", dir->file("parameters")});
  }
  static void TearDownTestSuite() {
    delete service;
    delete dir;
  }
  void SetUp() override { ASSERT_TRUE(service->ready()) << service->err(); }

  static TempDir *dir;
  static Kelvaned *service;
};

TempDir *ReadPaths::dir = nullptr;
Kelvaned *ReadPaths::service = nullptr;

TEST_P(ReadPaths, ShowTheProtectedValueOnlyToRootAndItsWriters) {
  const auto &[path, reader] = GetParam();
  std::vector<std::string> argv = prefix_for(reader);
  for (const auto &arg : path.argv) argv.push_back(arg == "ADDRESS" ? system_bus().address() : arg);
  auto result = run_command(argv);
  const bool may_read = reader != Reader::kNobody;
  if (!may_read && !path.refusal.empty()) {
    EXPECT_EQ(result.status, path.refused_status) << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr(path.refusal));
  } else {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, may_read ? path.shown : path.hidden);
  }
  EXPECT_EQ(result.err.find("s3cr3t"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadPaths,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::Values(Reader::kNobody, Reader::kWriter,
                                                              Reader::kRoot)),
                         [](const auto &info) {
                           const Reader reader = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  (reader == Reader::kNobody   ? "nobody"
                                   : reader == Reader::kWriter ? "writer"
                                                               : "root");
                         });

}  // namespace
}  // namespace kelvane::test
