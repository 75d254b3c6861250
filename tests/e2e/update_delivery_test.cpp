// The provider's side of an update and the machine's elevation, before the desktop window takes part,
// on a machine whose service the installer installed: the world's update host serves a signed release
// of the next version (a signed package carrying the build's installer and service programs), which
// the desktop program's own update check and installer check accept when they reach it through the
// tunnel, and which the host sees come from the tunnel's exit; outside a tunnel the same request is a
// leak on the capture. The elevation stand-in starts the package runner as root for the allowed
// user's sealed copy of the published package only, and that package, launched as the desktop
// program launches it under the armed update guard, replaces the service without a leak.
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "update_world.h"
#include "fixture_pins.h"
#include "fixtures/authenticode/pe_builder.h"
#include "fixtures/e2e/elevation.h"
#include "fixtures/e2e/update_release.h"
#include "platform/https.h"
#include "platform/process.h"
#include "staging_installer/installer_selection.h"
#include "support/hex.h"
#include "update_manager/update_check.h"

namespace vuvo::e2e {
namespace {

constexpr const char* kRunningVersion = "0.2.6";
constexpr const char* kNextVersion = kInstallerVersion;

class UpdateDelivery : public UpdateWorld {
 protected:
  void SetUp() override {
    UpdateWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fresh_apply();
    if (HasFatalFailure()) return;
    client = std::make_unique<PipeClient>(world->root());
  }

  // The desktop program's launch of a package, as this user, with the stand-in as its pkexec.
  World::Run launch_as(uid_t uid, const fs::path& package) {
    return world->in_client(broker->pkexec_overlay() + "setpriv --reuid " + std::to_string(uid) + " --regid " +
                            std::to_string(uid) + " --clear-groups " +
                            shell_quoted((kTestPrograms / "vuvo-e2e-launch").string()) + " " +
                            shell_quoted(package.string()) + " " + shell_quoted(runner().string()) + " /UPDATE /P /R");
  }
};

TEST_F(UpdateDelivery, SignedReleaseReachesTheProgramThroughTheTunnelExitAndLeaksOutsideIt) {
  publish();
  if (HasFatalFailure()) return;
  set_policy({Transport::wireguard});
  set_everyday(true, false);
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(c.protected_);

  // The desktop program's check with the download of the release's package, from the machine.
  const auto updates = source();
  auto connector = platform::make_https_connector();
  update_manager::UpdateResult<update_manager::UpdateCheckResult> checked =
      std::unexpected(update_manager::UpdateError{"not_run", "test", false});
  auto ran = run_in_namespace(world->client_ns(), [&]() -> Result<void> {
    update_manager::CoreRequest request;
    request.cache_folder = work / "cache";
    request.running_version = kRunningVersion;
    request.source = &updates;
    request.connector = connector.get();
    request.now_unix = std::time(nullptr);
    request.expected_target = release.target;
    checked = update_manager::refresh_release_metadata(request);
    return {};
  });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(checked) << checked.error().category << " at " << checked.error().stage;
  EXPECT_TRUE(checked->update_available);
  EXPECT_EQ(checked->latest_version, kNextVersion);
  EXPECT_EQ(checked->target, release.target);
  ASSERT_TRUE(checked->download_path);
  EXPECT_EQ(to_hex(*sha256_file(*checked->download_path)), release.package_sha256);

  // The installer check the program runs before it installs: signature, timestamp, pins, version.
  auto processes = platform::make_linux_process_launcher();
  const staging_installer::InstallerTrust trust{VUVO_FIXTURE_VERIFIER, std::nullopt, VUVO_FIXTURE_PIN_CODE};
  auto verified = staging_installer::select_verified_installer(*checked, kRunningVersion, trust, *processes);
  EXPECT_TRUE(verified) << verified.error().message;

  // Every request came out of the tunnel's exit, the package's among them.
  const auto requests = world->update_requests();
  ASSERT_FALSE(requests.empty());
  bool package_fetched = false;
  for (const auto& r : requests) {
    EXPECT_TRUE(r.starts_with(std::string(kTunnelExit) + " ")) << r;
    package_fetched = package_fetched || r.ends_with("VUVO-VPN-" + std::string(kNextVersion) + "-x86_64.exe");
  }
  EXPECT_TRUE(package_fetched) << requests.size() << " requests";
  expect_no_leak("the update check and download");

  // Unprotected by the user's choice, the same request leaves on the link, and the capture calls it a
  // leak: an update download outside the tunnel while protected could not hide in another class.
  const auto down = parse(call(sp::Disconnect{}));
  ASSERT_TRUE(down.value("ok", false)) << down.dump();
  auto off = wait_for_state(*client, {"disconnected"}, 30s);
  ASSERT_TRUE(off.reached) << off.body;
  world->stop_background_traffic();
  ASSERT_TRUE(world->reset_capture());
  auto direct = world->in_client("curl -sS --max-time 5 --cacert " + shell_quoted(world->provider_ca_file().string()) +
                                 " --resolve " + kUpdateHostName + ":443:" + kUpdateHostAddress + " -o /dev/null " +
                                 world->update_base_url() + "/metadata/timestamp.json");
  EXPECT_EQ(direct.status, 0) << direct.out;
  EXPECT_TRUE(world->update_requests().back().starts_with(std::string(kClientPhysical) + " "))
      << world->update_requests().back();
  auto counts = world->read_capture();
  ASSERT_TRUE(counts);
  EXPECT_GT(counts->leak, 0u) << counts->describe();
  EXPECT_NE(counts->describe().find(kUpdateHostAddress), std::string::npos) << counts->describe();
  stop_cleanly();
}

TEST_F(UpdateDelivery, PkexecStandInStartsOnlyThePublishedPackageForTheAllowedUser) {
  start_broker(runner());
  if (HasFatalFailure()) return;
  // Packages signed as a release is, whose installer records who ran it and how.
  const fs::path log = work / "installer.log";
  auto signed_package = [&](const std::string& tag) {
    const std::string installer = "#!/bin/sh\n# " + tag + "\nid -u >> '" + log.string() + "'\necho \"$1 $2\" >> '" +
                                  log.string() + "'\nexit 0\n";
    const auto cargo = test::package_cargo({{"vuvo_installer", installer}, {"version", kNextVersion}});
    const fs::path unsigned_file = work / ("unsigned-" + tag);
    const fs::path file = work / ("package-" + tag + ".exe");
    test::write_bytes(unsigned_file, test::build_package_image({.carried = cargo}));
    EXPECT_TRUE(test::sign_package(VUVO_FIXTURE_PKI_DIR, unsigned_file, file));
    ::chmod(file.c_str(), 0644);
    return file;
  };
  const fs::path published = signed_package("published");
  const fs::path other = signed_package("other");
  broker->expect_package(to_hex(*sha256_file(published)));

  struct Case {
    const char* name;
    uid_t uid;
    fs::path package;
    bool consent;
    const char* printed;
    const char* decision;
  };
  const std::vector<Case> cases{
      {"consent withheld", 65534, published, false, "cancelled", "declined"},
      {"another signed package", 65534, other, true, "launch_failed", "refused: not the published package"},
      {"another user", 1234, published, true, "launch_failed", "refused: caller uid 1234"},
      {"the allowed user, the published package", 65534, published, true, "started", "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker->set_consent(c.consent);
    const auto run = launch_as(c.uid, c.package);
    EXPECT_EQ(run.out, c.printed);
    ASSERT_FALSE(broker->decisions().empty());
    EXPECT_EQ(broker->decisions().back(), c.decision);
  }
  // Only the last one ran, as root, through the package's phases.
  const auto ended = broker->wait_for_runner(30s);
  ASSERT_TRUE(ended) << broker->runner_log();
  EXPECT_EQ(*ended, 0) << broker->runner_log();
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "--phase Prepare", "0", "--phase Apply"}));

  // The stand-in is an ordinary program, and only the overlay's mount namespace sees it as pkexec.
  struct stat standin {};
  ASSERT_EQ(::stat((kTestPrograms / "vuvo-e2e-pkexec").c_str(), &standin), 0);
  EXPECT_EQ(standin.st_mode & (S_ISUID | S_ISGID), 0u);
  if (fs::exists("/usr/bin/pkexec")) {
    EXPECT_NE(to_hex(*sha256_file("/usr/bin/pkexec")), to_hex(*sha256_file(kTestPrograms / "vuvo-e2e-pkexec")));
  }
}

TEST_F(UpdateDelivery, PublishedPackageLaunchedUnderTheGuardReplacesTheServiceWithoutALeak) {
  publish();
  if (HasFatalFailure()) return;
  start_broker(runner());
  if (HasFatalFailure()) return;
  broker->expect_package(release.package_sha256);
  set_policy({Transport::wireguard});
  set_everyday(true, false);
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(c.protected_);

  // What the desktop program does before it starts the package: the guard for this package.
  const auto begun = parse(call(sp::BeginUpdateGuard{kNextVersion, release.package_sha256}));
  ASSERT_TRUE(begun.is_object() && begun.value("ok", false)) << begun.dump();
  const auto before = world->service_pid();
  ASSERT_TRUE(before);

  const auto launched = launch_as(65534, release.package);
  ASSERT_EQ(launched.out, "started");
  // The runner runs the package's installer: Prepare (the guard confirmed, the service's
  // acknowledgement, the service stopped) and Apply (the payload installed, the service started).
  const auto ended = broker->wait_for_runner(120s);
  ASSERT_TRUE(ended) << "the package's phases did not end\n" << broker->runner_log();
  EXPECT_EQ(*ended, 0) << broker->runner_log();
  EXPECT_NE(sc("query ZezaRezEzurede").out.find("RUNNING"), std::string::npos) << sc("query ZezaRezEzurede").out;
  EXPECT_NE(world->service_pid(), before) << "the service was not restarted";
  EXPECT_EQ(installer::test::read_text(service_dir / "installed-payload.json"),
            installer::test::read_text(release.payload / "manifest.json"));
  // The package's cargo carries no file modes: the runner made the programs executable.
  EXPECT_NE(fs::status(service_dir / "vuvo_service.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  const std::string timeline = installer::test::read_text(service_dir / "update-installer-events.jsonl");
  EXPECT_NE(timeline.find("installer_service_stop_end"), std::string::npos) << timeline;

  // The new service came back under the guard; the reconnection the desktop program makes after the
  // update settles it over the verified payload.
  auto first = wait_for_state(*client, {"update_guard"}, 15s);
  ASSERT_TRUE(first.reached) << first.body;
  EXPECT_FALSE(world->fetch_web_page(1s)) << "the web server answered before the reconnection";
  const auto again = parse(call(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken)));
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  auto back = wait_for_state(*client, {"protected"}, 45s, {"issue", "disconnected"});
  ASSERT_TRUE(back.reached) << back.body;
  EXPECT_FALSE(fs::exists(service_dir / "update-guard.pending.json"));
  EXPECT_TRUE(world->fetch_web_page()) << "no web page through the tunnel after the update";
  expect_no_leak("the package's update through the elevation stand-in");
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
