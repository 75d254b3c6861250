// The elevated launch of a verified package through the package runner: what runs is the sealed copy
// of the verified bytes, the runner unpacks the cargo and runs the installer's phases, and a
// declined or failed elevation is told apart.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture_pins.h"
#include "fixtures/authenticode/pe_builder.h"
#include "staging_installer/signed_release.h"
#include "platform/package_launch.h"
#include "staging_installer/installer_selection.h"
#include "support/hex.h"

namespace vuvo::staging_installer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;


class PackageLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vuvo-launch-XXXXXX";
    dir_ = mkdtemp(pattern);
    log_ = dir_ / "installer.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A signed package whose installer records its arguments and the digest of the package it was
  // handed for the Prepare phase.
  Bytes package(const std::string& marker_text) {
    const std::string installer = "#!/bin/sh\necho \"$*\" >> '" + log_.string() +
                                  "'\nif [ \"$2\" = Prepare ]; then sha256sum \"$4\" | cut -c1-64 >> '" +
                                  log_.string() + "'; fi\nexit 0\n";
    const Bytes cargo = test::package_cargo(
        {{"vuvo_installer", installer}, {"version", "0.2.7"}, {"payload/manifest.json", marker_text}});
    return test::signed_package(dir_, {.carried = cargo});
  }

  std::vector<std::string> wait_for_log_lines(std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && lines.size() < count; ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(log_);
      lines.clear();
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  fs::path dir_;
  fs::path log_;
};

TEST_F(PackageLaunch, RunsTheVerifiedBytesThroughThePhasesEvenAfterTheFileIsReplaced) {
  ASSERT_EQ(::geteuid(), 0u) << "the direct elevated start needs root";
  const Bytes good = package("first");
  const fs::path download = dir_ / "VUVO-VPN-0.2.7-x86_64.exe";
  const UpdateCheckResult stored = test::stored_release(download, good);
  auto launcher = platform::make_linux_process_launcher();
  auto selected = select_verified_installer(stored, "0.2.6", test::fixture_trust(), *launcher);
  ASSERT_TRUE(selected) << selected.error().message;

  // Another correctly signed package of the same release takes the file's place before the launch.
  const Bytes replacement = package("second");
  ASSERT_NE(replacement, good);
  test::write_bytes(download, replacement);

  auto packages = platform::make_linux_package_launcher({.runner = VUVO_PACKAGE_RUNNER});
  auto launched = packages->launch_elevated(selected->file, {"/UPDATE", "/P", "/R"});
  ASSERT_TRUE(launched) << launched.error().code;
  const auto lines = wait_for_log_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("--phase Prepare --installer-path ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("/package.exe --expected-version 0.2.7")) << lines[0];
  EXPECT_EQ(lines[1], to_hex(sha256(good)));
  EXPECT_TRUE(lines[2].starts_with("--phase Apply --payload ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("/payload --expected-version 0.2.7")) << lines[2];
}

TEST_F(PackageLaunch, TellsADeclinedPromptFromAFailedStart) {
  const Bytes good = package("x");
  auto sealed = platform::SealedFile::create("package", good);
  ASSERT_TRUE(sealed);
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  struct Case {
    const char* name;
    fs::path pkexec;
    fs::path runner;
    const char* code;  // empty: started
  };
  const std::vector<Case> cases{
      {"consent given", script("pkexec-run", "exec \"$@\""), VUVO_PACKAGE_RUNNER, ""},
      {"dialog dismissed", script("pkexec-126", "exit 126"), VUVO_PACKAGE_RUNNER, "cancelled"},
      {"not authorised", script("pkexec-127", "exit 127"), VUVO_PACKAGE_RUNNER, "launch_failed"},
      {"no pkexec", dir_ / "missing-pkexec", VUVO_PACKAGE_RUNNER, "launch_failed"},
      {"runner ends without the package", script("pkexec-run2", "exec \"$@\""), script("runner", "exit 0"),
       "launch_failed"},
  };
  for (const auto& c : cases) {
    auto launcher = platform::make_linux_package_launcher({.runner = c.runner, .pkexec = c.pkexec, .always_ask = true});
    // Without /UPDATE the runner only takes the package and runs no phase.
    auto launched = launcher->launch_elevated(*sealed, {});
    if (std::string_view(c.code).empty()) {
      EXPECT_TRUE(launched) << c.name << ": " << launched.error().code;
    } else {
      ASSERT_FALSE(launched) << c.name;
      EXPECT_EQ(launched.error().code, c.code) << c.name;
    }
  }
}

// Debian's own pkexec, started the way the program starts it from an ordinary user's session: here
// there is no authentication agent (and no system bus for polkit), so pkexec cannot ask anyone and
// ends with its failure code, 127. That is a failed start, never a declined prompt (126), and nothing
// runs as root.
TEST_F(PackageLaunch, TheRealPkexecWithoutAnAgentIsAFailedStartNotADecline) {
  const fs::path pkexec = "/usr/bin/pkexec";
  if (!fs::exists(pkexec)) GTEST_SKIP() << "Debian's pkexec is not installed (scripts/setup installs it)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the caller as an ordinary user (nobody)";
  const fs::path ran = dir_ / "ran-as-root";
  const std::string installer = "#!/bin/sh\ntouch '" + ran.string() + "'\n";
  const Bytes good =
      test::signed_package(dir_, {.carried = test::package_cargo({{"vuvo_installer", installer}, {"version", "0.2.7"}})});
  ASSERT_FALSE(good.empty());
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The caller: a child that became nobody, with the launcher's own choice of pkexec (not root).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto sealed = platform::SealedFile::create("package", good);
    if (!sealed) ::_exit(11);
    auto launched =
        platform::make_linux_package_launcher({.runner = VUVO_PACKAGE_RUNNER})->launch_elevated(*sealed, {"/UPDATE"});
    ::_exit(launched ? 0 : launched.error().code == "cancelled" ? 1 : launched.error().code == "launch_failed" ? 2 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2) << "0: started, 1: taken for a declined prompt, 10/11: the caller's set-up";
  // pkexec itself answers so, from the same user: 127.
  EXPECT_EQ(test::run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", pkexec.string(),
                               "/bin/true"}),
            127);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(ran)) << "the package ran";
}

TEST_F(PackageLaunch, RunnerRefusesAPackageThatCouldStillChange) {
  const fs::path plain = dir_ / "plain.exe";
  test::write_bytes(plain, package("x"));
  std::string output;
  EXPECT_EQ(test::run_program({VUVO_PACKAGE_RUNNER, "--package", plain.string(), "/UPDATE"}, &output), 2);
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace vuvo::staging_installer
