// The installed tree: `meson install` into a DESTDIR puts the library, the
// headers, the pkg-config file, the programs and the system integration
// files in place; a C program builds against that tree through pkg-config
// and talks to the installed kelvaned. The tmpfiles.d and sysusers.d
// entries make the state directory and the writers' group. The systemd
// unit passes `systemd-analyze verify` and keeps its sandboxing exposure
// low.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "glib_ptr.h"
#include "service_support.h"

namespace kelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Everything below comes from the build: the install prefix and
// directories, and the tools to use.
#ifndef INSTALL_PREFIX
#error "the install directories must be given by the build"
#endif

const std::string kPrefix = INSTALL_PREFIX;
const std::string kLibdir = INSTALL_LIBDIR;

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    destdir = new TempDir();
    installed = new CommandResult(run_command(
        {MESON, "install", "-C", BUILD_ROOT, "--no-rebuild", "--quiet", "--destdir", destdir->path()}));
  }
  static void TearDownTestSuite() {
    delete installed;
    delete destdir;
  }
  void SetUp() override { ASSERT_EQ(installed->status, 0) << installed->out << installed->err; }

  static std::string staged(const std::string &path) { return destdir->path() + path; }
  static std::string library_path() { return "LD_LIBRARY_PATH=" + staged(kLibdir); }

  static TempDir *destdir;
  static CommandResult *installed;
};

// "-IDIR -LDIR" with both directories made canonical ("a/b/../c" is "a/c").
std::string canonical_flags(const std::string &flags) {
  std::string result;
  GUniquePtr<char *> words(g_strsplit(flags.c_str(), " ", -1));
  for (gchar **word = words.get(); *word != nullptr; word++) {
    if (**word == '\0') continue;
    GUniquePtr<char> path(g_canonicalize_filename(*word + 2, nullptr));
    result += (result.empty() ? "" : " ") + std::string(*word, 2) + path.get();
  }
  return result;
}

TempDir *InstalledTree::destdir = nullptr;
CommandResult *InstalledTree::installed = nullptr;

TEST_F(InstalledTree, PutsEveryFileInItsPlace) {
  for (const std::string &path : {
           kLibdir + "/libzuzodivizezi_kelvane.so.1",
           kLibdir + "/pkgconfig/zuzodivizezi_kelvane.pc",
           std::string(INSTALL_INCLUDEDIR) + "/zuzodivizezi_kelvane/policykit_kelvane_generated_dbus.h",
           std::string(INSTALL_INCLUDEDIR) + "/zuzodivizezi_kelvane/parameter_client.h",
           std::string(INSTALL_SBINDIR) + "/kelvaned",
           std::string(INSTALL_BINDIR) + "/kelvanectl",
           std::string(INSTALL_POLICY_DIR) + "/com.zolt.PolicyKitKelvane.conf",
           std::string(INSTALL_POLKIT_ACTIONS_DIR) + "/com.zolt.PolicyKitKelvane.policy",
           std::string(INSTALL_SERVICES_DIR) + "/com.zolt.PolicyKitKelvane.service",
           std::string(INSTALL_UNIT_DIR) + "/kelvaned.service",
           std::string(INSTALL_DATADIR) + "/dbus-1/interfaces/com.zolt.PolicyKitKelvane.xml",
           std::string(INSTALL_TMPFILES_DIR) + "/kelvane.conf",
           std::string(INSTALL_SYSUSERS_DIR) + "/kelvane.conf",
       })
    EXPECT_TRUE(g_file_test(staged(path).c_str(), G_FILE_TEST_IS_REGULAR)) << path;
  // No generic header name at the top of the include directory.
  for (const char *header : {"policykit_kelvane_generated_dbus.h", "parameter_client.h"})
    EXPECT_FALSE(
        g_file_test(staged(std::string(INSTALL_INCLUDEDIR) + "/" + header).c_str(), G_FILE_TEST_EXISTS))
        << header;
  if (WITH_INTROSPECTION) {
    EXPECT_TRUE(g_file_test(staged(std::string(INSTALL_DATADIR) + "/gir-1.0/Kelvane-1.0.gir").c_str(),
                            G_FILE_TEST_IS_REGULAR));
    EXPECT_TRUE(g_file_test(staged(kLibdir + "/girepository-1.0/Kelvane-1.0.typelib").c_str(),
                            G_FILE_TEST_IS_REGULAR));
  }

  const std::string activation =
      read_file(staged(std::string(INSTALL_SERVICES_DIR) + "/com.zolt.PolicyKitKelvane.service"));
  // Every setting is the configuration file's: nothing to copy or override.
  EXPECT_EQ(activation.substr(activation.find("[D-BUS Service]")),
            std::string("[D-BUS Service]\nName=com.zolt.PolicyKitKelvane\nExec=") + INSTALL_SBINDIR +
                "/kelvaned --system\nUser=root\n"
                "SystemdService=kelvaned.service\n");
  const std::string unit = read_file(staged(std::string(INSTALL_UNIT_DIR) + "/kelvaned.service"));
  EXPECT_THAT(unit, HasSubstr(std::string("\nExecStart=") + INSTALL_SBINDIR + "/kelvaned --system\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecReload=/bin/kill -HUP $MAINPID\n"));
  EXPECT_TRUE(
      g_file_test(staged(std::string(INSTALL_DATADIR) + "/kelvane/defaults.d").c_str(), G_FILE_TEST_IS_DIR));
}

bool has_option(const std::string &tool, const std::string &option) {
  return run_command({tool, "--help"}).out.find(option) != std::string::npos;
}

// The entries as the tools read them: checked by --dry-run where the tool
// has it, and applied to a scratch root either way.
TEST_F(InstalledTree, TmpfilesAndSysusersEntriesMakeTheStateDirectoryAndTheWritersGroup) {
  const std::string tmpfiles = staged(std::string(INSTALL_TMPFILES_DIR) + "/kelvane.conf");
  const std::string sysusers = staged(std::string(INSTALL_SYSUSERS_DIR) + "/kelvane.conf");
  for (const auto &[tool, entry] : {std::pair{std::string(SYSTEMD_TMPFILES), tmpfiles},
                                    std::pair{std::string(SYSTEMD_SYSUSERS), sysusers}}) {
    if (!has_option(tool, "--dry-run")) continue;
    std::vector<std::string> argv = {tool, "--dry-run"};
    if (tool == SYSTEMD_TMPFILES) argv.emplace_back("--create");
    argv.push_back(entry);
    auto checked = run_command(argv);
    EXPECT_EQ(checked.status, 0) << tool << ": " << checked.out << checked.err;
    EXPECT_THAT(checked.err, Not(HasSubstr("Failed")));
  }

  TempDir root;
  ASSERT_EQ(g_mkdir(root.file("etc").c_str(), 0755), 0);
  auto created = run_command({SYSTEMD_TMPFILES, "--create", "--root=" + root.path(), tmpfiles});
  EXPECT_EQ(created.status, 0) << created.out << created.err;
  struct stat info {};
  ASSERT_EQ(stat((root.path() + STATE_DIR).c_str(), &info), 0) << STATE_DIR;
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, 0u);

  auto added = run_command({SYSTEMD_SYSUSERS, "--root=" + root.path(), sysusers});
  EXPECT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_THAT(read_file(root.file("etc/group")), ::testing::StartsWith("kelvane:x:"));
}

TEST_F(InstalledTree, BuildsAClientThroughPkgConfigThatTalksToTheInstalledService) {
  // The installed file names the real prefix, and its directories lead to
  // the staged headers and library as they stand and under --define-prefix.
  const std::string pc_dir = staged(kLibdir + "/pkgconfig");
  const std::string pc = read_file(pc_dir + "/zuzodivizezi_kelvane.pc");
  EXPECT_NE(pc.find("\nprefix=" + kPrefix + "\n"), std::string::npos) << pc;
  for (const char *define_prefix : {"", "--define-prefix"}) {
    std::string own_flags;
    for (const char *which : {"--cflags-only-I", "--libs-only-L"}) {
      std::vector<std::string> query = {PKG_CONFIG, which, "zuzodivizezi_kelvane"};
      if (*define_prefix != '\0') query.insert(query.begin() + 1, define_prefix);
      auto found = run_command(query, {}, {"PKG_CONFIG_PATH=" + pc_dir});
      ASSERT_EQ(found.status, 0) << found.err;
      // The package's own flag comes first, before those of gio-2.0.
      own_flags += (own_flags.empty() ? "" : " ") + found.out.substr(0, found.out.find(' '));
    }
    EXPECT_EQ(canonical_flags(own_flags),
              "-I" + staged(INSTALL_INCLUDEDIR) + "/zuzodivizezi_kelvane -L" + staged(kLibdir))
        << define_prefix;
  }
  auto flags = run_command({PKG_CONFIG, "--cflags", "--libs", "zuzodivizezi_kelvane"}, {},
                           {"PKG_CONFIG_PATH=" + pc_dir});
  ASSERT_EQ(flags.status, 0) << flags.err;

  GUniqueOutPtr<char *> parsed;
  GUniqueOutPtr<GError> error;
  ASSERT_TRUE(g_shell_parse_argv(flags.out.c_str(), nullptr, parsed.out(), error.out()))
      << error_message(error);
  std::vector<std::string> compile = {
      C_COMPILER, "-std=c99", "-Wall", "-Werror", "-o", destdir->file("example"), EXAMPLE_SOURCE};
  for (gchar **flag = parsed.get(); *flag != nullptr; flag++) compile.emplace_back(*flag);
  if (std::string(SANITIZE_FLAGS) != "") compile.emplace_back(SANITIZE_FLAGS);
  auto built = run_command(compile);
  ASSERT_EQ(built.status, 0) << built.err;

  TempDir state;
  Kelvaned service(Kelvaned::Launch{{"--store", state.file("parameters")},
                                    {},
                                    staged(std::string(INSTALL_SBINDIR) + "/kelvaned"),
                                    {library_path()}});
  ASSERT_TRUE(service.ready()) << service.err();
  auto example = run_command({destdir->file("example"), "installed.check", "it works"}, {}, {library_path()});
  EXPECT_EQ(example.status, 0) << example.err;
  EXPECT_EQ(example.out,
            "policykit_kelvane_set_param (\"installed.check\", \"it works\") = 1\n"
            "policykit_kelvane_get_param (\"installed.check\") = \"it works\"\n"
            "policykit_kelvane_get_params ({\"installed.check\", \"example.missing\"}) = "
            "{'installed.check': 'it works'}\n"
            "policykit_kelvane_sync_parameters () = 1\n");
  ASSERT_TRUE(g_file_test(state.file("parameters").c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(read_file(state.file("parameters")), "[parameters]\ninstalled.check=it works\n");
}

TEST(SystemdUnit, PassesVerify) {
  // The shipped template, filled in with this build's kelvaned, since
  // verify insists that ExecStart= names an existing program.
  auto verified = run_command({SYSTEMD_ANALYZE, "verify", "--man=no", VERIFY_UNIT});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
}

TEST(SystemdUnit, IsSandboxedToAnExposureOfAtMostOne) {
  auto security = run_command({SYSTEMD_ANALYZE, "security", "--offline=true", "--no-pager", VERIFY_UNIT});
  const std::string marker = "Overall exposure level for kelvaned.service: ";
  auto at = security.out.find(marker);
  ASSERT_NE(at, std::string::npos) << security.out << security.err;
  const double exposure = std::strtod(security.out.c_str() + at + marker.size(), nullptr);
  EXPECT_LE(exposure, 1.0) << security.out;
}

}  // namespace
}  // namespace kelvane::test
