// The elevated launch of a verified package through the package runner: what runs is the sealed copy
// of the verified bytes, the runner unpacks the cargo and runs the installer's phases, and a
// declined or failed elevation is told apart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "fixture_pins.h"
#include "fixtures/authenticode/pe_builder.h"
#include "staging_installer/signed_release.h"
#include "platform/package_launch.h"
#include "platform/service_control.h"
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

// Debian's own pkexec, started the way the program starts it from an ordinary user's session, where
// no authentication agent answers: once without polkit's bus at all, once with a system bus and
// polkitd of the test's own (in a private mount namespace, so the machine's /run/dbus is untouched)
// and no agent or terminal for pkexec to ask through. pkexec then ends with its failure code 127:
// a failed start, never a declined prompt (126), and nothing runs as root.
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
  const std::string d = dir_.string();
  for (const bool with_polkit : {false, true}) {
    SCOPED_TRACE(with_polkit ? "polkit running, no agent" : "no polkit bus");
    const fs::path result = dir_ / "result";
    fs::remove(result);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string polkit = "none";
      if (with_polkit) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run/dbus", "tmpfs", 0, nullptr) != 0) {
          ::_exit(20);
        }
        std::system(("dbus-daemon --system --fork --print-pid > '" + d + "/dbus.pid'").c_str());
        std::system(("/usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 & echo $! > '" + d + "/polkitd.pid'").c_str());
        polkit = std::to_string(
            std::system("gdbus wait --system --timeout 10 org.freedesktop.PolicyKit1 >/dev/null 2>&1"));
      }
      // The caller: a grandchild that became nobody, with the launcher's own choice of pkexec.
      const pid_t caller = ::fork();
      if (caller == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        auto sealed = platform::SealedFile::create("package", good);
        if (!sealed) ::_exit(11);
        auto launched =
            platform::make_linux_package_launcher({.runner = VUVO_PACKAGE_RUNNER})->launch_elevated(*sealed, {"/UPDATE"});
        ::_exit(launched ? 0 : launched.error().code == "cancelled" ? 1 : launched.error().code == "launch_failed" ? 2 : 3);
      }
      int status = 0;
      ::waitpid(caller, &status, 0);
      // pkexec itself, from the same user.
      const int direct = test::run_program(
          {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", pkexec.string(), "/bin/true"});
      if (with_polkit) std::system(("kill $(cat '" + d + "/polkitd.pid') $(cat '" + d + "/dbus.pid')").c_str());
      std::ofstream(result) << "polkit=" << polkit << " launch=" << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                            << " pkexec=" << direct;
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(result);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    // launch: 0 started, 1 taken for a declined prompt, 2 a failed start; polkit: 0 once polkitd is on the bus.
    EXPECT_EQ(got, std::string(with_polkit ? "polkit=0" : "polkit=none") + " launch=2 pkexec=127");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(ran)) << "the package ran";
}

// A cargo outside the signed bytes never runs: the runner finds no package in the sealed copy and
// the launch fails before the package is taken.
TEST_F(PackageLaunch, RunnerTakesNoCargoFromOutsideTheSignedBytes) {
  ASSERT_EQ(::geteuid(), 0u) << "the direct elevated start needs root";
  const fs::path ran = dir_ / "ran-as-root";
  const Bytes cargo = test::package_cargo(
      {{"vuvo_installer", "#!/bin/sh\ntouch '" + ran.string() + "'\n"}, {"version", "0.2.7"}});
  auto launcher = platform::make_linux_package_launcher({.runner = VUVO_PACKAGE_RUNNER});
  for (const auto where : {test::UnsignedCargo::after_the_signature, test::UnsignedCargo::in_a_bag_certificate}) {
    SCOPED_TRACE(where == test::UnsignedCargo::in_a_bag_certificate ? "in a certificate of the bag"
                                                                    : "after the signature's encoding");
    const Bytes package = test::package_with_unsigned_cargo(dir_, cargo, where);
    ASSERT_FALSE(package.empty());
    auto sealed = platform::SealedFile::create("package", package);
    ASSERT_TRUE(sealed);
    auto launched = launcher->launch_elevated(*sealed, {"/UPDATE"});
    ASSERT_FALSE(launched) << "the package was taken";
    EXPECT_EQ(launched.error().code, "launch_failed");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(ran)) << "the unsigned cargo ran";
}

// Under a file-creation mask that leaves new files group-writable (002, many users' default), the
// extracted payload still has the modes the installer's Apply accepts: the real installer installs
// it over a stopped registered service and starts that service again.
TEST_F(PackageLaunch, ApplyTakesThePayloadExtractedUnderAGroupWritableMask) {
  ASSERT_EQ(::geteuid(), 0u) << "the direct elevated start needs root";
  const fs::path root = dir_ / "root";
  const fs::path service_dir = root / "C/Program Files/ROZI VIR Dev Service";
  fs::create_directories(service_dir);
  platform::EmulatedServiceManager services(root);
  ASSERT_TRUE(services.create_service({"ZezaRezEzurede", service_dir / "vuvo_service.exe",
                                       {"--allowed-user-sid", "S-1-5-21-0-0-0-1000"},
                                       platform::StartType::automatic}));

  const Bytes service_bytes = test::read_bytes(VUVO_STATE_SERVICE_BINARY);
  const std::string service(service_bytes.begin(), service_bytes.end());
  const std::string manifest = R"({"version":"0.2.7","profile":"production-stable","files":[{"path":"vuvo_service.exe","sha256":")" +
                               to_hex(sha256(std::string_view(service))) + "\"}]}";
  // Prepare (the service's stop) has nothing to do here; Apply is the real installer's.
  const std::string installer = "#!/bin/sh\n[ \"$2\" = Apply ] || exit 0\nVUVO_ROOT='" + root.string() + "' '" +
                                VUVO_INSTALLER_BINARY + "' \"$@\" 2>> '" + log_.string() + "'\necho \"apply=$?\" >> '" +
                                log_.string() + "'\n";
  const Bytes package = test::signed_package(
      dir_, {.carried = test::package_cargo({{"vuvo_installer", installer},
                                             {"version", "0.2.7"},
                                             {"payload/manifest.json", manifest},
                                             {"payload/vuvo_service.exe", service}})});
  ASSERT_FALSE(package.empty());
  auto sealed = platform::SealedFile::create("package", package);
  ASSERT_TRUE(sealed);

  const mode_t caller_mask = ::umask(002);
  auto launched = platform::make_linux_package_launcher({.runner = VUVO_PACKAGE_RUNNER})
                      ->launch_elevated(*sealed, {"/UPDATE", "/P", "/R"});
  ::umask(caller_mask);
  ASSERT_TRUE(launched) << launched.error().code;

  std::string log;
  for (int i = 0; i < 600 && log.find("apply=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(log_);
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(log, "apply=0\n");
  auto query = services.query_service("ZezaRezEzurede");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status.current_state, platform::ServiceState::running);
  if (query->pid > 0) {
    (void)services.stop_service("ZezaRezEzurede");
    if (!platform::wait_for_service_state(services, "ZezaRezEzurede", platform::ServiceState::stopped, 5s)) {
      ::kill(query->pid, SIGKILL);
    }
  }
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
