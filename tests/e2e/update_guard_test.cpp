// The update guard end to end: the desktop program arms the guard while the machine is protected,
// the installer acknowledges (prepare_update_stop) and stops the service to replace it, and the
// machine must stay offline (nothing on the wire outside a tunnel, the web server behind the tunnel
// unreachable) until the service runs again and the guard is settled by a verified connection, or
// cancelled, or given up by the user. The capture on the link judges the whole window.
//
// The installer's Apply phase leaves "installed-payload.json" (its manifest) beside the service; the
// world installs the service without one, so the scenarios lay it out themselves, listing the
// service's program files with their real digests, as that phase would.
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e_fixture.h"
#include "support/hex.h"

namespace vuvo::e2e {
namespace {

constexpr const char* kInstalledVersion = "1.4.2";
constexpr const char* kUpdateVersion = "1.5.0";
// The digest of the downloaded installer package, as the desktop program hands it over.
constexpr const char* kInstallerSha256 = "3b9f2a41c07d5e8f6a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071";

class UpdateGuard : public EndToEnd {
 protected:
  fs::path intent_file() const { return world->service_dir() / "update-guard.pending.json"; }

  // The manifest the installer writes after it copied the payload: the version it installed and
  // every program file with its SHA-256.
  void lay_out_installed_payload(const std::string& version) {
    nlohmann::json files = nlohmann::json::array();
    for (const char* file : {"vuvo_service", "wireguard-go"}) {
      const fs::path path = world->service_dir() / file;
      auto digest = sha256_file(path);
      ASSERT_TRUE(digest) << path << ": " << digest.error().code;
      files.push_back({{"path", file}, {"sha256", to_hex(*digest)}, {"length", fs::file_size(path)}});
    }
    const nlohmann::json manifest = {{"version", version}, {"files", files}};
    std::ofstream out(world->service_dir() / "installed-payload.json", std::ios::trunc);
    out << manifest.dump();
    ASSERT_TRUE(out.good());
  }

  nlohmann::json update_guard_report() {
    const auto reply = parse(call(sp::GetUpdateGuard{}));
    EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
    return reply.is_object() && reply.contains("update_guard") ? reply["update_guard"] : nlohmann::json();
  }

  nlohmann::json connection_state() { return parse(call(sp::GetConnectionState{})); }

  // The machine as the guard keeps it: no tunnel, the guard's block reported in force, and an
  // ordinary program cannot reach the web server behind the tunnel.
  void expect_offline(const std::string& phase, const std::string& during) {
    SCOPED_TRACE(during);
    const auto state = connection_state();
    EXPECT_EQ(state.value("state", ""), phase) << state.dump();
    ASSERT_TRUE(state.contains("protection")) << state.dump();
    EXPECT_TRUE(state["protection"].value("guard_active", false)) << state.dump();
    EXPECT_FALSE(state["protection"].value("tunnel_active", true)) << state.dump();
    EXPECT_FALSE(world->fetch_web_page(1s)) << "the web server answered without a tunnel";
  }

  // Connected over WireGuard to the main location, then the guard armed for the update.
  void protect_and_arm_guard() {
    set_policy({Transport::wireguard});
    set_everyday(true, false);
    const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
    ASSERT_TRUE(c.protected_);
    expect_protected(c.body, "wireguard", kLocationMain);

    const auto begun = parse(call(sp::BeginUpdateGuard{kUpdateVersion, kInstallerSha256}));
    ASSERT_TRUE(begun.is_object() && begun.value("ok", false)) << begun.dump();
    const auto& guard = begun["update_guard"];
    EXPECT_TRUE(guard.value("active", false)) << begun.dump();
    EXPECT_TRUE(guard.value("guard_verified", false)) << begun.dump();
    EXPECT_EQ(guard.value("state", ""), "update_guard") << begun.dump();
    ASSERT_TRUE(guard["intent"].is_object()) << begun.dump();
    const auto& intent = guard["intent"];
    EXPECT_EQ(intent.value("version", ""), kUpdateVersion);
    EXPECT_EQ(intent.value("installer_sha256", ""), kInstallerSha256);
    EXPECT_EQ(intent.value("location_id", ""), kLocationMain);
    EXPECT_EQ(intent.value("mode", ""), "wireguard");
    EXPECT_EQ(intent.value("control_ip", ""), kServerAddress);  // what the machine's resolver gave
    EXPECT_TRUE(intent.value("protected_before", false));
    EXPECT_TRUE(fs::exists(intent_file()));
    expect_offline("update_guard", "the guard armed");

    // The installer's acknowledgement before it stops the service.
    const auto ack = parse(call(sp::PrepareUpdateStop{}));
    EXPECT_EQ(ack, parse(R"({"ok":true,"status":"update_guard_active","version":1})")) << ack.dump();
  }

  // The installer stops the service, replaces its files and starts it again; meanwhile the
  // machine's own traffic keeps trying.
  void replace_the_service(const std::string& installed_version) {
    auto stopped = world->stop_service();
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_NE(world->service_query().find("STOPPED"), std::string::npos) << world->service_query();
    EXPECT_FALSE(client->call(sp::GetConnectionState{}, 2s)) << "a service answered while stopped";
    EXPECT_TRUE(fs::exists(intent_file())) << "the guard's file went with the service";
    const auto down_until = std::chrono::steady_clock::now() + 3s;
    lay_out_installed_payload(installed_version);
    EXPECT_FALSE(world->fetch_web_page(1s)) << "the web server answered while the service was down";
    std::this_thread::sleep_until(down_until);
    auto started = world->start_service();
    ASSERT_TRUE(started) << started.error().message;
    // The first state after the start: the guard survived it.
    auto first = wait_for_state(*client, {"update_guard"}, 10s);
    expect_within_deadline(first);
    EXPECT_TRUE(first.reached) << first.body << " " << first.failure;
  }
  // The desktop program brings back the connection the update left (the intent's location and
  // mode); once it is verified and the installed payload matches, the guard is released.
  void reconnect_and_settle() {
    auto reply = parse(call(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken)));
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    auto back = wait_for_state(*client, {"protected"}, 45s, {"issue", "disconnected"});
    expect_within_deadline(back);
    ASSERT_TRUE(back.reached) << back.body;
    expect_protected(back.body, "wireguard", kLocationMain);
    const auto settled = update_guard_report();
    EXPECT_FALSE(settled.value("active", true)) << settled.dump();
    EXPECT_FALSE(settled.value("guard_verified", true)) << settled.dump();
    EXPECT_TRUE(settled["intent"].is_null()) << settled.dump();
    EXPECT_EQ(settled.value("state", ""), "protected") << settled.dump();
    EXPECT_FALSE(fs::exists(intent_file()));
  }
};

TEST_F(UpdateGuard, ServiceReplacedUnderTheGuardStaysOfflineAndReconnectsOnceThePayloadChecksOut) {
  protect_and_arm_guard();
  if (HasFatalFailure()) return;
  replace_the_service(kUpdateVersion);
  if (HasFatalFailure()) return;

  const auto after = update_guard_report();
  EXPECT_TRUE(after.value("active", false)) << after.dump();
  EXPECT_TRUE(after.value("guard_verified", false)) << after.dump();
  EXPECT_TRUE(after.value("payload_valid", false)) << after.dump();
  EXPECT_EQ(after.value("state", ""), "update_guard") << after.dump();
  EXPECT_EQ(after["intent"].value("location_id", ""), kLocationMain) << after.dump();
  std::this_thread::sleep_for(1s);
  expect_offline("update_guard", "the restart under the guard, before the desktop program acts");

  reconnect_and_settle();
  if (HasFatalFailure()) return;
  EXPECT_EQ(state_of(call(sp::GetConnectionState{})), "protected");
  expect_no_leak("the update: guard, service stop, restart and reconnection");
  stop_cleanly();
}

// The installer restarted the machine in the middle of the update: the kernel forgot every rule, the
// emulated machine start brings back only what the firewall store keeps (the persistent guard and
// the update's boot-time block) and starts the service, which comes back under the guard, ends the
// boot phase without opening the machine and settles the guard after the reconnection.
TEST_F(UpdateGuard, MachineRestartDuringTheUpdateComesBackUnderTheGuard) {
  protect_and_arm_guard();
  if (HasFatalFailure()) return;
  auto stopped = world->stop_service();
  ASSERT_TRUE(stopped) << stopped.error().message;
  lay_out_installed_payload(kUpdateVersion);

  // Power off: the sender pauses and the network card goes down (a machine that is off sends
  // nothing; the namespace's TCP state, unlike a real machine's, would otherwise answer the peers
  // while no rule exists), and the ruleset is gone with the kernel.
  world->stop_background_traffic();
  expect_no_leak("the update up to the machine's power-off");
  const std::string link = world->client_link();
  auto forgot = world->in_client("ip link set " + link + " down && nft delete table inet vuvo");
  ASSERT_EQ(forgot.status, 0) << forgot.out;
  // Power on, as World::start_service would start the service but through the machine start; the
  // roots mount gives the service's tree the provider's authorities.
  const std::string sc = "'" VUVO_BIN_DIR "/vuvo-sc'";
  const std::string root = "'" + world->root().string() + "'";
  const std::string roots = "'" + (world->root().parent_path() / "roots").string() + "'";
  auto booted = world->in_client("mount -t cgroup2 cgroup2 /sys/fs/cgroup && mount --bind " + roots +
                                 " /etc/ssl/certs && VUVO_ROOT=" + root + " exec " + sc + " boot");
  ASSERT_EQ(booted.status, 0) << booted.out;
  auto network = world->in_client("ip link set " + link + " up && ip route replace default via " +
                                  kProviderGateway + " dev " + link + " metric 0");
  ASSERT_EQ(network.status, 0) << network.out;
  world->start_background_traffic();
  auto running = world->in_client("VUVO_ROOT=" + root + " " + sc + " wait " + kServiceName + " running 15");
  ASSERT_EQ(running.status, 0) << running.out << world->service_log();
  auto first = wait_for_state(*client, {"update_guard"}, 10s);
  expect_within_deadline(first);
  ASSERT_TRUE(first.reached) << first.body << " " << first.failure;
  EXPECT_FALSE(fs::exists(world->root() / "run" / "vuvo" / "boot-phase")) << "the boot phase never ended";
  const auto after = update_guard_report();
  EXPECT_TRUE(after.value("guard_verified", false)) << after.dump();
  EXPECT_TRUE(after.value("payload_valid", false)) << after.dump();
  std::this_thread::sleep_for(1s);
  expect_offline("update_guard", "the machine start under the guard");

  reconnect_and_settle();
  if (HasFatalFailure()) return;
  expect_no_leak("the machine start under the guard and the reconnection");
  stop_cleanly();
}

// The update did not install (the payload on disk is still the old version): the service comes
// back under the guard and keeps the machine offline; a connect is refused, a cancel has nothing
// to rebuild after the restart, and only the user's explicit release opens the machine.
TEST_F(UpdateGuard, UnverifiedPayloadAfterTheRestartKeepsTheMachineOfflineUntilProtectionIsDisabled) {
  protect_and_arm_guard();
  if (HasFatalFailure()) return;
  replace_the_service(kInstalledVersion);
  if (HasFatalFailure()) return;

  EXPECT_FALSE(update_guard_report().value("payload_valid", true));
  const auto refused = parse(call(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken)));
  EXPECT_EQ(refused.value("error", ""), "update_payload_unverified") << refused.dump();
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
  const auto disconnect = parse(call(sp::Disconnect{}));
  EXPECT_EQ(disconnect.value("error", ""), "update_guard_requires_explicit_disable") << disconnect.dump();
  std::this_thread::sleep_for(1s);
  expect_offline("update_guard", "the refused connect");

  // The cancel's recovery finds no tunnel and no saved connection after the restart: issue, with
  // the guard kept.
  const auto cancelled = parse(call(sp::CancelUpdateGuard{}));
  EXPECT_EQ(cancelled, parse(R"({"ok":true,"status":"recovering","version":1})")) << cancelled.dump();
  auto ended = wait_for_state(*client, {"issue", "protected"}, 30s);
  expect_within_deadline(ended);
  EXPECT_EQ(ended.state, "issue") << ended.body;
  EXPECT_TRUE(fs::exists(intent_file()));
  const auto kept = update_guard_report();
  EXPECT_TRUE(kept.value("active", false)) << kept.dump();
  EXPECT_TRUE(kept.value("guard_verified", false)) << kept.dump();
  expect_offline("issue", "the cancel without a connection to rebuild");
  expect_no_leak("the guard held over a failed update");

  const auto disabled = parse(call(sp::DisableUpdateProtection{}));
  EXPECT_TRUE(disabled.value("ok", false)) << disabled.dump();
  auto open = wait_for_state(*client, {"disconnected"}, 30s);
  expect_within_deadline(open);
  EXPECT_TRUE(open.reached) << open.body;
  EXPECT_FALSE(fs::exists(intent_file()));
  EXPECT_FALSE(update_guard_report().value("active", true));
  // Now nothing protects the machine, by the user's choice: the web server answers directly. (So
  // the unreachable checks above could fail.)
  EXPECT_TRUE(world->fetch_web_page()) << "the machine stayed blocked after protection was disabled";
  stop_cleanly();
}

// The installer gave up after its acknowledgement (the service was never stopped): the desktop
// program cancels the guard and the service rebuilds the interrupted connection. Without an
// installed payload to check the guard must stay; with the installer's manifest of the running
// version in place a second cancel releases it over the rebuilt tunnel.
TEST_F(UpdateGuard, CancelledUpdateRebuildsTheProtectedTunnelAndReleasesTheGuardOnlyOverAnIntactPayload) {
  protect_and_arm_guard();
  if (HasFatalFailure()) return;

  const auto first = parse(call(sp::CancelUpdateGuard{}));
  EXPECT_EQ(first, parse(R"({"ok":true,"status":"recovering","version":1})")) << first.dump();
  auto unchecked = wait_for_state(*client, {"issue", "protected"}, 45s);
  expect_within_deadline(unchecked);
  EXPECT_EQ(unchecked.state, "issue") << "the guard went without an installed payload: " << unchecked.body;
  EXPECT_TRUE(fs::exists(intent_file()));
  const auto kept = update_guard_report();
  EXPECT_TRUE(kept.value("active", false)) << kept.dump();
  EXPECT_TRUE(kept.value("guard_verified", false)) << kept.dump();

  lay_out_installed_payload(kInstalledVersion);
  const auto second = parse(call(sp::CancelUpdateGuard{}));
  EXPECT_EQ(second, parse(R"({"ok":true,"status":"recovering","version":1})")) << second.dump();
  auto back = wait_for_state(*client, {"protected"}, 45s, {"issue", "disconnected"});
  expect_within_deadline(back);
  ASSERT_TRUE(back.reached) << back.body;
  expect_protected(back.body, "wireguard", kLocationMain);
  EXPECT_FALSE(fs::exists(intent_file()));
  const auto released = update_guard_report();
  EXPECT_FALSE(released.value("active", true)) << released.dump();
  EXPECT_FALSE(released.value("guard_verified", true)) << released.dump();
  // With no guard pending a cancel is a no-op, and the connection stays.
  EXPECT_EQ(parse(call(sp::CancelUpdateGuard{})), parse(R"({"ok":true,"version":1})"));
  EXPECT_EQ(state_of(call(sp::GetConnectionState{})), "protected");
  expect_no_leak("the cancelled update");
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
