#pragma once
// The world with the service installed the way a user's machine has it: by the installer's Apply
// phase (its own registration, "ROZI VIR Dev Service"), from a payload of the world's service
// programs, while the console user is at the console.
#include "e2e_fixture.h"
#include "fixtures/e2e/update_release.h"
#include "installer/installer_fixture.h"

namespace vuvo::e2e {

inline constexpr const char* kInstallerVersion = "0.2.7";  // the installer's own: the only one it installs

class InstallerWorld : public EndToEnd {
 protected:
  // The world, without its own registration of the service: the installer makes one.
  void SetUp() override {
    create_world();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(sc("delete ZezaRezEzurede").status, 0);
    service_dir = world->root() / "C/Program Files/ROZI VIR Dev Service";
    auto written = write_service_payload(world->service_dir(), payload, kInstallerVersion);
    ASSERT_TRUE(written) << written.error().message;
    fs::create_directories(world->root() / "C/Windows/System32");
    fs::copy_file(fs::path(VUVO_BIN_DIR) / "vuvo-pnputil", world->root() / "C/Windows/System32/pnputil.exe");
    installer::test::write_text(runtime_dir / "libwebkit2gtk-4.1.so.0", "elf");
  }

  void TearDown() override {
    EndToEnd::TearDown();
    std::error_code ec;
    fs::remove_all(payload, ec);
    fs::remove_all(runtime_dir, ec);
  }

  World::Run sc(const std::string& arguments) {
    return world->in_client("VUVO_ROOT='" + world->root().string() + "' '" + VUVO_BIN_DIR + "/vuvo-sc' " +
                            arguments + " 2>&1");
  }
  // What the installer runs with on this machine: the system root and the web runtime it checks for.
  std::map<std::string, std::string> installer_environment() const {
    return {{"VUVO_ROOT", world->root().string()}, {"VUVO_WEB_RUNTIME_LIBRARY_DIRS", runtime_dir.string()}};
  }
  World::Run installer(const std::string& arguments) {
    auto setup = world->machine_process_setup();
    EXPECT_TRUE(setup);
    std::string environment;
    for (const auto& [name, value] : installer_environment()) environment += name + "=" + shell_quoted(value) + " ";
    return world->in_client(setup.value_or("") + environment + "'" + VUVO_BIN_DIR + "/vuvo_installer' " + arguments +
                            " 2>&1");
  }

  // Apply while the console user (the account the world's service is for) is at the console.
  void fresh_apply() {
    installer::test::SessionLeader user(65534);
    ASSERT_EQ(sc("logon 2 " + std::to_string(user.pid())).status, 0);
    const auto applied = installer("--phase Apply --expected-version " + std::string(kInstallerVersion) +
                                   " --payload '" + payload.string() + "'");
    // Back to the world's own desktop session.
    ASSERT_EQ(sc("logon 1 " + std::to_string(::getpid())).status, 0);
    ASSERT_EQ(applied.status, 0) << applied.out;
  }

  fs::path service_dir;
  fs::path payload = fs::path("/tmp") / ("vuvo-e2e-payload-" + std::to_string(::getpid()));
  fs::path runtime_dir = payload.string() + "-runtime";
};

}  // namespace vuvo::e2e
