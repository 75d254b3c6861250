// The installer over the real service in the client namespace: a fresh Apply installs the world's
// service files from a payload folder, registers and starts the service; with the machine protected
// and the update guard armed, Prepare has the recovery tool confirm the guard, gets the service's
// acknowledgement over its pipe and stops it; the update's Apply starts the existing registration;
// Remove is refused while the guard is pending and while the machine is protected, and once the
// user has disconnected it leaves no folder and no registration behind. The machine stays offline while the
// service is stopped for the update.
#include <fstream>
#include <nlohmann/json.hpp>

#include "installer_world.h"
#include "support/hex.h"

namespace vuvo::e2e {
namespace {

constexpr const char* kVersion = kInstallerVersion;

class InstallerPhases : public InstallerWorld {
 protected:
  void SetUp() override {
    InstallerWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    installer::test::write_text(package, "the installation package of the update");
  }
  void TearDown() override {
    InstallerWorld::TearDown();
    std::error_code ec;
    fs::remove(package, ec);
  }

  std::string prepare_arguments() const {
    return std::string("--phase Prepare --expected-version ") + kVersion + " --installer-path '" +
           package.string() + "'";
  }

  std::string result() const {
    return installer::test::read_text(world->root() / "C/ProgramData/VUVO/staging-installer/result.json");
  }

  fs::path package = payload.string() + "-setup.exe";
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
