// The installer over the real service in the client namespace: a fresh Apply installs the world's
// service files from a payload folder, registers and starts the service; with the machine protected
// and the update guard armed, Prepare has the recovery tool confirm the guard, gets the service's
// acknowledgement over its pipe and stops it; the update's Apply starts the existing registration;
// Remove is refused while the guard is pending and while the machine is protected, and once the
// user has disconnected it leaves no folder and no registration behind. The machine stays offline while the
// service is stopped for the update.
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e_fixture.h"
#include "fixtures/e2e/update_release.h"
#include "installer/installer_fixture.h"
#include "support/hex.h"

namespace vuvo::e2e {
namespace {

constexpr const char* kVersion = "0.2.7";  // the installer's own version: the only one it installs

class InstallerPhases : public EndToEnd {
 protected:
  // The world, without its own registration of the service: the installer makes one.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto made = World::create(world_options());
    ASSERT_TRUE(made) << made.error().code << " " << made.error().message;
    world = std::move(*made);
    ASSERT_EQ(sc("delete ZezaRezEzurede").status, 0);
    service_dir = world->root() / "C/Program Files/ROZI VIR Dev Service";
    build_payload();
    fs::create_directories(world->root() / "C/Windows/System32");
    fs::copy_file(fs::path(VUVO_BIN_DIR) / "vuvo-pnputil", world->root() / "C/Windows/System32/pnputil.exe");
    installer::test::write_text(runtime_dir / "libwebkit2gtk-4.1.so.0", "elf");
    installer::test::write_text(package, "the installation package of the update");
  }

  World::Run sc(const std::string& arguments) {
    return world->in_client("VUVO_ROOT='" + world->root().string() + "' '" + VUVO_BIN_DIR + "/vuvo-sc' " +
                            arguments + " 2>&1");
  }
  World::Run installer(const std::string& arguments) {
    auto setup = world->machine_process_setup();
    EXPECT_TRUE(setup);
    return world->in_client(setup.value_or("") + "VUVO_ROOT='" + world->root().string() +
                            "' VUVO_WEB_RUNTIME_LIBRARY_DIRS='" + runtime_dir.string() + "' '" +
                            VUVO_BIN_DIR + "/vuvo_installer' " + arguments + " 2>&1");
  }
  std::string prepare_arguments() const {
    return std::string("--phase Prepare --expected-version ") + kVersion + " --installer-path '" +
           package.string() + "'";
  }

  // The service's files as the world installed them, under the names the installer uses, with the
  // TAP driver package, and the manifest listing each with its digest.
  void build_payload() {
    auto written = write_service_payload(world->service_dir(), payload, kVersion);
    ASSERT_TRUE(written) << written.error().message;
  }

  // Apply while the console user (the account the world's service is for) is at the console.
  void fresh_apply() {
    installer::test::SessionLeader user(65534);
    ASSERT_EQ(sc("logon 2 " + std::to_string(user.pid())).status, 0);
    const auto applied = installer("--phase Apply --expected-version " + std::string(kVersion) +
                                   " --payload '" + payload.string() + "'");
    // Back to the world's own desktop session.
    ASSERT_EQ(sc("logon 1 " + std::to_string(::getpid())).status, 0);
    ASSERT_EQ(applied.status, 0) << applied.out;
  }

  std::string result() const {
    return installer::test::read_text(world->root() / "C/ProgramData/VUVO/staging-installer/result.json");
  }

  fs::path service_dir;
  fs::path payload = fs::path("/tmp") / ("vuvo-e2e-payload-" + std::to_string(::getpid()));
  fs::path runtime_dir = payload.string() + "-runtime";
  fs::path package = payload.string() + "-setup.exe";

  void TearDown() override {
    EndToEnd::TearDown();
    std::error_code ec;
    fs::remove_all(payload, ec);
    fs::remove_all(runtime_dir, ec);
    fs::remove(package, ec);
  }
};

TEST_F(InstallerPhases, FreshInstallGuardedUpdateAndRemovalWithTheRealService) {
  fresh_apply();
  if (HasFatalFailure()) return;
  EXPECT_NE(sc("query ZezaRezEzurede").out.find("RUNNING"), std::string::npos)
      << sc("query ZezaRezEzurede").out;
  EXPECT_EQ(installer::test::read_text(service_dir / "installed-payload.json"),
            installer::test::read_text(payload / "manifest.json"));
  EXPECT_EQ(to_hex(*sha256_file(service_dir / "vuvo_service.exe")),
            to_hex(*sha256_file(payload / "vuvo_service.exe")));
  client = std::make_unique<PipeClient>(world->root());

  // Protected, then the guard armed for this package, as the desktop program does before it starts
  // the installation package.
  set_policy({Transport::wireguard});
  set_everyday(true, false);
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(c.protected_);
  const std::string package_sha = to_hex(*sha256_file(package));
  const auto begun = parse(call(sp::BeginUpdateGuard{kVersion, package_sha}));
  ASSERT_TRUE(begun.is_object() && begun.value("ok", false)) << begun.dump();
  ASSERT_TRUE(fs::exists(service_dir / "update-guard.pending.json"));

  // Remove while the guard is pending: refused before the service is asked anything.
  const auto pid_before = world->service_pid();
  const auto refused = installer("--phase Remove");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("explicitly disable update protection before uninstalling"), std::string::npos)
      << refused.out;
  EXPECT_EQ(world->service_pid(), pid_before);

  // Prepare: the recovery tool confirms the guard, the service acknowledges and is stopped.
  const auto prepared = installer(prepare_arguments());
  ASSERT_EQ(prepared.status, 0) << prepared.out;
  EXPECT_NE(sc("query ZezaRezEzurede").out.find("STOPPED"), std::string::npos);
  const std::string timeline = installer::test::read_text(service_dir / "update-installer-events.jsonl");
  EXPECT_NE(timeline.find("installer_service_stop_begin"), std::string::npos) << timeline;
  EXPECT_NE(timeline.find("installer_service_stop_end"), std::string::npos) << timeline;
  EXPECT_FALSE(world->fetch_web_page(1s)) << "the web server answered while the service was stopped";

  // The update's Apply starts the registration that is there.
  const auto updated = installer("--phase Apply --expected-version " + std::string(kVersion) +
                                 " --payload '" + payload.string() + "'");
  ASSERT_EQ(updated.status, 0) << updated.out;
  EXPECT_NE(sc("query ZezaRezEzurede").out.find("RUNNING"), std::string::npos);

  // The desktop program reconnects; the verified connection over the intact payload settles the guard.
  auto first = wait_for_state(*client, {"update_guard"}, 15s);
  EXPECT_TRUE(first.reached) << first.body;
  const auto again = parse(call(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken)));
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  auto back = wait_for_state(*client, {"protected"}, 45s, {"issue", "disconnected"});
  ASSERT_TRUE(back.reached) << back.body;
  EXPECT_FALSE(fs::exists(service_dir / "update-guard.pending.json"));
  expect_no_leak("the installer's update");

  // While the machine is protected the service does not agree to be stopped: Remove is refused and
  // the service keeps running.
  const auto protected_pid = world->service_pid();
  const auto kept = installer("--phase Remove");
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.out.find("explicit service update-stop acknowledgement required"), std::string::npos)
      << kept.out;
  EXPECT_EQ(world->service_pid(), protected_pid);
  EXPECT_EQ(state_of(call(sp::GetConnectionState{})), "protected");

  // Disconnected by the user: the service acknowledges as unprotected, and Remove leaves nothing of
  // the installation behind.
  const auto disconnected = parse(call(sp::Disconnect{}));
  ASSERT_TRUE(disconnected.value("ok", false)) << disconnected.dump();
  auto down = wait_for_state(*client, {"disconnected"}, 20s);
  ASSERT_TRUE(down.reached) << down.body;
  client.reset();
  const auto removed = installer("--phase Remove");
  ASSERT_EQ(removed.status, 0) << removed.out;
  EXPECT_NE(sc("query ZezaRezEzurede").out.find("does_not_exist"), std::string::npos)
      << sc("query ZezaRezEzurede").out;
  EXPECT_FALSE(fs::exists(service_dir)) << "left: " << [&] {
    std::string names;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(service_dir, ec)) names += e.path().string() + " ";
    return names;
  }();
  EXPECT_NE(result().find("\"success\""), std::string::npos) << result();
}

}  // namespace
}  // namespace vuvo::e2e
