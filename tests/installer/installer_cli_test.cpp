// The real vuvo_installer binary in a temporary system root: the command-line table with its exit codes
// and single failure line, the result file and its folder, the desktop runtime check over the machine
// registry hive, and what a run refuses.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstring>
#include <regex>

#include "installer/installer_fixture.h"
#include "native_installer/phases.h"
#include "native_installer/phase_runner.h"
#include "platform/registry.h"

namespace vuvo::installer {
namespace {

namespace fs = std::filesystem;

using test::ProgramRun;

// Each test gets its own temporary root and runs the binary as a child process, so it judges only
// what a caller can see: exit code, the two output streams and the files left behind. The suite
// itself has to run as root, because tests give folders to user 65534 and expect files owned by
// user 0.
class InstallerCli : public ::testing::Test {
 protected:
  // Without a uid the child keeps the identity of the test process, which is the elevated case.
  // With one it runs as that user, which is how the refusal for lack of elevation is reached.
  ProgramRun run(const std::vector<std::string>& arguments, std::optional<uid_t> uid = std::nullopt) {
    std::string program = VUVO_INSTALLER_BINARY;
    if (uid) {
      // Another user may not reach the build tree; a copy in the root-owned 0755 test root it can run.
      program = (root.path() / "vuvo_installer").string();
      // Copied once per root, so a second run in the same test reuses it. The copy sits directly
      // under the root and survives a test that deletes the C folder between runs.
      if (!fs::exists(program)) fs::copy_file(VUVO_INSTALLER_BINARY, program);
    }
    // The desktop runtime is looked for only where the test says, never on this machine.
    return test::run_program(program, arguments,
                             {"VUVO_ROOT=" + root.path().string(), "PATH=/usr/bin:/bin",
                              "VUVO_WEB_RUNTIME_LIBRARY_DIRS=" + web_runtime_dirs},
                             uid);
  }  fs::path result_dir() const { return installer_paths(root.path()).result_dir; }
  fs::path result_file() const { return result_dir() / "result.json"; }
  fs::path service_dir() const { return installer_paths(root.path()).service_dir; }

  test::TempRoot root;
  // A colon-separated folder list that run() reads at each call, so a test can change it between
  // runs. The default names a folder that is not created, which makes Prepare stop with exit code
  // 23. It is initialized from root and must stay declared after it.
  std::string web_runtime_dirs = (root.path() / "no-runtime").string();
};

constexpr const char* kStopped = "VUVO installation stopped: ";

// The rows also fix the order of the checks. A missing value is reported before an unknown name
// ("--bogus" as the last word), and a repeated option before its unreadable value. Then come the
// options a phase allows, the version, and the path: payload "relative" with version 0.3.0 reports
// the version, and with 0.2.7 the path.
TEST_F(InstallerCli, OptionTableExitCodesAndTheOneFailureLine) {
  const struct {
    std::vector<std::string> arguments;
    // In this table 23 stands for the missing desktop runtime alone; the other failures share 1
    // and differ only in their text.
    int exit_code;
    std::string text;  // the failure text, empty for a success
  } cases[] = {
      {{}, 1, "installation phase required"},
      {{"--phase", "Remove"}, 0, ""},
      {{"--phase", "Remove", "--expected-version", "0.2.7"}, 1, "unexpected options for installation phase"},
      {{"--phase", "Remove", "--payload", "/p"}, 1, "unexpected options for installation phase"},
      {{"--phase", "Apply", "--expected-version", "0.2.7"}, 1, "unexpected options for installation phase"},
      {{"--phase", "Apply", "--payload", "/p", "--installer-path", "/i", "--expected-version", "0.2.7"},
       1,
       "unexpected options for installation phase"},
      {{"--phase", "Prepare", "--installer-path", "/i", "--payload", "/p", "--expected-version", "0.2.7"},
       1,
       "unexpected options for installation phase"},
      {{"--phase", "Prepare", "--expected-version", "0.2.7"}, 1, "unexpected options for installation phase"},
      {{"--phase", "Apply", "--payload", "/p"}, 1, "installer version does not match this compiled helper"},
      {{"--phase", "Apply", "--payload", "/p", "--expected-version", "0.2.8"},
       1,
       "installer version does not match this compiled helper"},
      {{"--phase", "Prepare", "--installer-path", "/i", "--expected-version", "0.2.70"},
       1,
       "installer version does not match this compiled helper"},
      {{"--phase", "Apply", "--payload", "relative", "--expected-version", "0.3.0"},
       1,
       "installer version does not match this compiled helper"},
      {{"--phase", "Apply", "--payload", "relative", "--expected-version", "0.2.7"},
       1,
       "absolute installer/payload path required"},
      {{"--phase", "Apply", "--payload", "\\payload", "--expected-version", "0.2.7"},
       1,
       "absolute installer/payload path required"},
      {{"--phase", "Apply", "--payload", "C:\\payload", "--expected-version", "0.2.7"},
       1,
       "absolute installer/payload path required"},
      {{"--phase", "Prepare", "--installer-path", "setup.exe", "--expected-version", "0.2.7"},
       1,
       "absolute installer/payload path required"},
      {{"--phase", "apply"}, 1, "invalid installation phase"},
      {{"--phase", "REMOVE"}, 1, "invalid installation phase"},
      {{"--phase", "\xFF"}, 1, "invalid installation phase"},
      {{"--phase", "Remove", "--phase", "Remove"}, 1, "unknown or repeated installer option"},
      {{"--expected-version", "0.2.7", "--expected-version", "\xFF"},
       1,
       "unknown or repeated installer option"},
      {{"--phase", "Remove", "--payload"}, 1, "missing option value"},
      {{"--phase", "Remove", "--bogus"}, 1, "missing option value"},
      {{"\xFF"}, 1, "invalid option"},
      {{"\xFF", "Remove"}, 1, "invalid option"},
      {{"--phase", "Remove", "--bogus", "x"}, 1, "unknown or repeated installer option"},
      {{"--phase=Remove", "x"}, 1, "unknown or repeated installer option"},
      {{"--Phase", "Remove"}, 1, "unknown or repeated installer option"},
      {{"--phase", "Remove", "--expected-version", "\xC0\xAF"}, 1, "invalid expected version"},
      // A path that is not valid text passes the parser; the phase decides (here: no manifest there).
      {{"--phase", "Apply", "--payload", "/p\xFF", "--expected-version", "0.2.7"}, 1, "required file unavailable"},
      {{"--expected-version", "0.2.7", "--installer-path", "/i", "--phase", "Prepare"},
       23,
       "machine WebView2 runtime required"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    std::error_code ec;
    // A result file left by the previous case would make a command line that was turned down look
    // as if it had reached its phase. The first case has no such folder yet, which is not an
    // error.
    fs::remove_all(root.path() / "C", ec);
    const ProgramRun r = run(c.arguments);
    EXPECT_EQ(r.exit_code, c.exit_code) << shown << " " << r.err;
    // Compared whole, so a second line, a missing newline or any extra diagnostics fails the case,
    // and a success has to be silent.
    EXPECT_EQ(r.err, c.text.empty() ? "" : kStopped + c.text + "\n") << shown;
    EXPECT_EQ(r.out, "") << shown;
    // A command line that does not parse never reaches the phase: no result file.
    const bool parsed =
        c.exit_code == 0 || c.exit_code == 23 || c.text == "required file unavailable";
    // Failing inside a phase still leaves a result, as exit code 23 and the absent manifest do. A
    // wrong version or a path that is not absolute counts as not parsed here, although its options
    // are well formed.
    EXPECT_EQ(fs::exists(result_file()), parsed) << shown;
  }
}

// The elevation check has to come before anything is recorded, otherwise an ordinary user's
// attempt would overwrite the outcome of the last real installation.
TEST_F(InstallerCli, NotElevatedLeavesTheResultFileAlone) {
  test::write_text(result_file(), "previous");
  const ProgramRun r = run({"--phase", "Remove"}, 65534);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string(kStopped) + "elevated administrator required\n");
  EXPECT_EQ(test::read_text(result_file()), "previous");
  // The second run starts with no result folder, to show that a refused run does not create one
  // either.
  fs::remove_all(root.path() / "C");
  EXPECT_EQ(run({"--phase", "Remove"}, 65534).exit_code, 1);
  EXPECT_FALSE(fs::exists(result_dir()));
}

TEST_F(InstallerCli, RemoveWithoutRegistrationSucceedsAndWritesAnOwnedResult) {
  fs::create_directories(service_dir());
  test::write_text(service_dir() / "keep.txt", "x");
  const ProgramRun r = run({"--phase", "Remove"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(service_dir() / "keep.txt"));  // nothing is touched
  const std::string result = test::read_text(result_file());
  // The whole text must match, so an added field or a trailing newline fails. The fraction of a
  // second is optional but may not end in zero: ".25Z" matches and ".250Z" does not.
  EXPECT_TRUE(std::regex_match(
      result,
      std::regex(
          R"(\{"status":"success","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z","version":null\})")))
      << result;
  const auto folder = test::lstat_of(result_dir());
  EXPECT_EQ(folder.st_uid, 0u);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so a folder with mode 02755
  // would fail.
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(test::lstat_of(result_file()).st_mode & 07777, 0644u);
  // Only the result itself is left in the folder: it was written beside and renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(result_dir()), fs::directory_iterator()), 1);
}

// Renaming a new file over the old name only changes the folder entry. The old content stays whole
// under its other name, and a reader of the result sees either the old text or the new one, not a
// half-written mix.
TEST_F(InstallerCli, ResultReplacesTheOldFileInsteadOfWritingIntoIt) {
  test::write_text(result_file(), "old result");
  // A second name for the old file: a write in place would change what it shows.
  fs::create_hard_link(result_file(), root.path() / "old-name");
  ASSERT_EQ(run({"--phase", "Remove"}).exit_code, 0);
  EXPECT_EQ(test::read_text(root.path() / "old-name"), "old result");
  EXPECT_NE(test::read_text(result_file()).find("\"success\""), std::string::npos);
}

TEST_F(InstallerCli, ApplyWithStrayFilesInAnUnregisteredServiceDirectoryFails) {
  test::write_text(service_dir() / "vuvo_service.exe", "left over");
  // The test places no payload at this path. Getting the stray-file error instead of "required
  // file unavailable" shows that the service directory is checked before the manifest is read.
  const ProgramRun r = run({"--phase", "Apply", "--payload", "/srv/payload", "--expected-version", "0.2.7"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string(kStopped) + "unregistered existing service files require repair\n");
  const std::string result = test::read_text(result_file());
  EXPECT_TRUE(result.starts_with(R"({"status":"failed","time":")")) << result;
  // The version stays null in a failed result even though 0.2.7 was given on the command line.
  EXPECT_TRUE(result.ends_with(R"(","version":null})")) << result;
}

TEST_F(InstallerCli, ExistingResultFolderGetsTheOwnedAccessBack) {
  fs::create_directories(result_dir());
  ASSERT_EQ(::chown(result_dir().c_str(), 65534, 65534), 0);
  // Mode 02777 is set-group-id plus write access for everyone, so a reset that touched only the
  // ordinary permission bits would still be caught below.
  ASSERT_EQ(::chmod(result_dir().c_str(), 02777), 0);
  const std::string acl = test::posix_acl_blob();
  ASSERT_EQ(::setxattr(result_dir().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << std::strerror(errno);
  // A default list is inherited by whatever is created in the folder, so leaving it would pass
  // foreign access on to each new result file.
  ASSERT_EQ(::setxattr(result_dir().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
      << std::strerror(errno);
  ASSERT_EQ(run({"--phase", "Remove"}).exit_code, 0);
  const auto st = test::lstat_of(result_dir());
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  char buffer[256];
  EXPECT_LT(::getxattr(result_dir().c_str(), "system.posix_acl_access", buffer, sizeof buffer), 0);
  // ENODATA tells a removed list from a call that failed for another reason, such as a file system
  // without access lists.
  EXPECT_EQ(errno, ENODATA);
  EXPECT_LT(::getxattr(result_dir().c_str(), "system.posix_acl_default", buffer, sizeof buffer), 0);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(InstallerCli, LinkedResultFolderParentFailsTheRunWithoutWritingThere) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root.path() / "C/ProgramData");
  // The link replaces the parent of the result folder, not the folder itself, so checking only the
  // last part of the path would miss it and write into the other tree.
  fs::create_directory_symlink(elsewhere, root.path() / "C/ProgramData/VUVO");
  // The phase itself succeeded (nothing registered), but its result cannot be recorded.
  ProgramRun r = run({"--phase", "Remove"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string(kStopped) + "linked installer path refused\n");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // When the phase failed too, its own text is the one reported.
  test::write_text(service_dir() / "stray", "x");
  r = run({"--phase", "Apply", "--payload", "/srv/payload", "--expected-version", "0.2.7"});
  EXPECT_EQ(r.err, std::string(kStopped) + "unregistered existing service files require repair\n");
  // Still empty after the stray file was written, so the service directory does not lie below the
  // link, and the failed result was not written through it either.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Here the link is the last part of the path. A rename would replace the link and spare its
// target, but the run is still expected to refuse it, not quietly take its place.
TEST_F(InstallerCli, ResultFileThatIsALinkIsRefused) {
  const fs::path target = root.path() / "target";
  test::write_text(target, "do not touch");
  fs::create_directories(result_dir());
  fs::create_symlink(target, result_file());
  const ProgramRun r = run({"--phase", "Remove"});
  EXPECT_EQ(r.err, std::string(kStopped) + "linked installer path refused\n");
  EXPECT_EQ(test::read_text(target), "do not touch");
}

TEST_F(InstallerCli, DesktopRuntimeIsTheWebKitGtkLibraryInTheListedFolders) {
  const std::string refused = std::string(kStopped) + "machine WebView2 runtime required\n";
  const fs::path lib_a = root.path() / "lib-a";
  const fs::path lib_b = root.path() / "lib-b";
  fs::create_directories(lib_a);
  fs::create_directories(lib_b);
  web_runtime_dirs = lib_a.string() + ":" + lib_b.string();
  const std::vector<std::string> prepare{"--phase", "Prepare", "--installer-path", "/srv/setup.exe",
                                         "--expected-version", "0.2.7"};
  // Absent, another version's library, an empty file and a folder of that name do not count.
  test::write_text(lib_a / "libwebkit2gtk-4.0.so.37", "elf");
  // The script engine's library has the right 4.1 version but is not the one looked for, so a
  // partly installed runtime is not accepted.
  test::write_text(lib_a / "libjavascriptcoregtk-4.1.so.0", "elf");
  test::write_text(lib_b / std::string(kWebRuntimeLibrary), "");
  // Both folders now hold the exact name, one as a directory and one as an empty file, so a plain
  // existence test would wrongly succeed.
  fs::create_directories(lib_a / std::string(kWebRuntimeLibrary));
  ProgramRun r = run(prepare);
  EXPECT_EQ(r.err, refused);
  EXPECT_EQ(r.exit_code, 23);
  // The versioned file behind the shared-object link, in the second folder: found, and the run goes
  // on to the next step (no console user in this root).
  test::write_text(lib_b / "libwebkit2gtk-4.1.so.0.13.7", "elf");
  // The empty file has to go first, because creating a link over an existing name fails.
  fs::remove(lib_b / std::string(kWebRuntimeLibrary));
  // The target is relative and resolves inside lib-b to a file with content. A link is accepted
  // here, unlike in the installer's own paths, since shared libraries are commonly installed this
  // way. The directory of the same name is still in lib-a, so the search must go on past it.
  fs::create_symlink("libwebkit2gtk-4.1.so.0.13.7", lib_b / std::string(kWebRuntimeLibrary));
  r = run(prepare);
  EXPECT_EQ(r.err, std::string(kStopped) + "interactive console user required\n");
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace vuvo::installer
