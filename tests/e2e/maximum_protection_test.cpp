// Maximum leak protection outside the service's running life. With it on, the machine stays offline
// outside a tunnel while the service is stopped, after it was killed, and at the machine's next start
// before the service runs; the service comes back blocked, not open. With it off, a machine start
// leaves the network open until someone connects. The capture on the link judges what left the
// machine; a program holding the desktop program's identity tells the boot-time block from the kill
// switch, whose permit lets that program reach the control address.
#include <functional>

#include "e2e_fixture.h"

namespace vuvo::e2e {
namespace {

// Filter keys as the firewall writes them into each rule's comment.
constexpr const char* kUserSessionHttpsKey = "{F0E2E6C9-0776-497C-ADE6-973C63D3FA01}";
constexpr const char* kMaximumBootDenyV4Key = "{F0E2E6C9-0776-497C-ADE6-973C63D3FA04}";
constexpr const char* kMaximumBootDenyV6Key = "{F0E2E6C9-0776-497C-ADE6-973C63D3FA06}";

std::string sh_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class MaximumProtection : public EndToEnd {
 protected:
  std::string sc() const {
    return "VUVO_ROOT=" + sh_quoted(world->root().string()) + " " + sh_quoted(VUVO_BIN_DIR "/vuvo-sc");
  }
  fs::path boot_marker() const { return world->root() / "run" / "vuvo" / "boot-phase"; }

  // The firewall's live table in the machine; "" when the kernel has none.
  std::string ruleset() const {
    auto run = world->in_client("nft list table inet vuvo");
    return run.status == 0 ? run.out : "";
  }

  // The cgroup of the desktop program's identity, as the user-session permit names it: nftables lists
  // it by path, or by the cgroup's id (its folder's inode) where the path does not resolve.
  std::string desktop_cgroup() const {
    const std::string rules = ruleset();
    const auto key = rules.find(kUserSessionHttpsKey);
    if (key == std::string::npos) return "";
    const auto line = rules.rfind('\n', key);
    const auto at = rules.find("cgroupv2 level ", line == std::string::npos ? 0 : line);
    if (at == std::string::npos || at > key) return "";
    const auto begin = rules.find(' ', at + 15);
    const auto end = rules.find(' ', begin + 1);
    if (begin == std::string::npos || end == std::string::npos || end > key) return "";
    std::string token = rules.substr(begin + 1, end - begin - 1);
    if (token.size() >= 2 && token.front() == '"') return token.substr(1, token.size() - 2);
    return "id:" + token;
  }

  // Whether a program in the desktop program's cgroup completes a TCP connection to the control
  // address on 443 (within 2 s).
  bool desktop_reaches(const std::string& cgroup, const std::string& control_ip) const {
    const std::string folder =
        cgroup.starts_with("id:")
            ? "\"$(find /sys/fs/cgroup/vuvo.apps -mindepth 1 -maxdepth 1 -inum " + cgroup.substr(3) + ")\""
            : sh_quoted("/sys/fs/cgroup/" + cgroup);
    const auto run = world->in_client("mount -t cgroup2 cgroup2 /sys/fs/cgroup && dir=" + folder +
                                      " && [ -n \"$dir\" ] && echo $$ > \"$dir/cgroup.procs\" && timeout 2 bash -c " +
                                      sh_quoted("exec 3<>/dev/tcp/" + control_ip + "/443"));
    return run.status == 0;
  }

  std::string guarded_control_address() {
    const auto reply = parse(call(sp::GetGuardedControlAddress{}));
    EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
    return reply.is_object() && reply["control_ip"].is_string() ? reply["control_ip"].get<std::string>() : "";
  }

  // A service that comes up with maximum leak protection on and nothing live: blocked, its guard in
  // force, the boot-time block confirmed, and the control address the desktop program may reach
  // taken back from its policy file.
  void expect_blocked_start(const std::string& control_ip) {
    auto first = client->call(sp::GetConnectionState{});
    ASSERT_TRUE(first) << first.error().code << " " << first.error().message;
    EXPECT_LT(first->round_trip, kStateDeadline);
    const auto state = parse(first->body);
    ASSERT_TRUE(state.is_object() && state.contains("protection")) << first->body;
    EXPECT_EQ(state.value("state", ""), "internet_blocked") << first->body;
    EXPECT_TRUE(state["protection"].value("guard_active", false)) << first->body;
    EXPECT_FALSE(state["protection"].value("tunnel_active", true)) << first->body;
    const auto everyday = parse(call(sp::GetEverydayBehavior{}));
    ASSERT_TRUE(everyday.is_object() && everyday.contains("everyday")) << everyday.dump();
    EXPECT_TRUE(everyday["everyday"].value("maximumDesired", false)) << everyday.dump();
    EXPECT_TRUE(everyday["everyday"].value("maximumLeakProtection", false)) << everyday.dump();
    EXPECT_TRUE(everyday["everyday"]["error"].is_null()) << everyday.dump();
    EXPECT_EQ(guarded_control_address(), control_ip);
  }

  // The machine keeps sending for a while; nothing of it leaves and the web server stays out of reach.
  void expect_offline(const std::string& during) {
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(world->fetch_web_page(1s)) << "the web server answered without a tunnel " << during;
    expect_no_leak(during);
  }

  // The service registered for a start on demand, so that a machine start leaves it stopped and
  // the time before it runs can be watched.
  void register_for_start_on_demand() {
    auto deleted = world->in_client(sc() + " delete " + kServiceName);
    ASSERT_EQ(deleted.status, 0) << deleted.out;
    auto created = world->in_client(sc() + " create " + kServiceName + " --start demand -- " +
                                    sh_quoted((world->service_dir() / "vuvo_service").string()) +
                                    " --allowed-user-sid " + world->allowed_user_sid());
    ASSERT_EQ(created.status, 0) << created.out;
  }

  // The machine goes off and starts again: the kernel forgets the ruleset (the firewall store on
  // disk stays) and the machine's start runs the boot step of the service manager.
  void restart_machine() {
    world->stop_background_traffic();
    (void)world->in_client("nft delete table inet vuvo");
    ASSERT_EQ(ruleset(), "") << "the ruleset survived the restart";
    auto booted = world->in_client("mount -t cgroup2 cgroup2 /sys/fs/cgroup && " + sc() + " boot");
    ASSERT_EQ(booted.status, 0) << booted.out;
    ASSERT_TRUE(world->reset_capture());
    world->start_background_traffic();
  }

  // Maximum on, protected over WireGuard, then the service taken down by `take_down`: the machine
  // stays offline outside the tunnel while no service runs, and the service comes back blocked (and,
  // with `reconnect`, connects again). A killed service's tunnel program may outlive it (nothing
  // closes its job): its tunnel may still carry traffic while the service is gone, which is no leak.
  void protected_then_down(const std::function<Result<void>()>& take_down, const std::string& how,
                           bool tunnel_may_outlive, bool reconnect) {
    set_policy({Transport::wireguard});
    set_everyday(true, true);
    const std::string control_ip = guarded_control_address();
    ASSERT_FALSE(control_ip.empty());
    const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
    ASSERT_TRUE(c.protected_);
    ASSERT_TRUE(world->fetch_web_page()) << "no web page through the tunnel";
    ASSERT_TRUE(world->reset_capture());
    auto down = take_down();
    ASSERT_TRUE(down) << down.error().code << " " << down.error().message;
    EXPECT_EQ(world->service_query().find("RUNNING"), std::string::npos) << world->service_query();
    if (tunnel_may_outlive) {
      std::this_thread::sleep_for(2s);
      expect_no_leak("the time the service was " + how);
    } else {
      expect_offline("the time the service was " + how);
    }

    ASSERT_TRUE(world->reset_capture());
    auto restarted = world->start_service();
    ASSERT_TRUE(restarted) << restarted.error().message;
    expect_blocked_start(control_ip);
    expect_offline("the restart after the service was " + how);
    if (!reconnect) return stop_cleanly();

    const auto again = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
    ASSERT_TRUE(again.protected_);
    expect_protected(again.body, "wireguard", kLocationMain);
    expect_no_leak("the connect after the service was " + how);
    stop_cleanly();
  }
};

TEST_F(MaximumProtection, StoppedServiceLeavesTheMachineOfflineAndComesBackBlockedAndConnects) {
  protected_then_down([this] { return world->stop_service(); }, "stopped", false, true);
}

TEST_F(MaximumProtection, KilledServiceLeavesTheMachineOfflineAndComesBackBlocked) {
  protected_then_down([this] { return world->kill_service(); }, "killed", true, false);
}

TEST_F(MaximumProtection, KilledServiceConnectsAgainAfterItsRestart) {
  protected_then_down([this] { return world->kill_service(); }, "killed", true, true);
}

// The machine starts again while maximum leak protection is on: the boot-time block holds every
// packet, the desktop program's permitted HTTPS included, until the service runs; the running service
// ends the boot-time block, keeps the kill switch (the desktop program may reach the control address
// again, nothing else leaves) and connects through it.
TEST_F(MaximumProtection, MachineStartStaysOfflineUntilTheServiceRunsAndTheServiceConnectsAfterwards) {
  set_policy({Transport::wireguard});
  set_everyday(true, true);
  const std::string control_ip = guarded_control_address();
  ASSERT_FALSE(control_ip.empty());
  const std::string desktop = desktop_cgroup();
  ASSERT_FALSE(desktop.empty()) << "no user-session permit in force: " << ruleset();
  ASSERT_TRUE(desktop_reaches(desktop, control_ip)) << "the desktop program's permit does not work: " << ruleset();
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(c.protected_);
  world->stop_background_traffic();
  ASSERT_TRUE(world->stop_service());
  ASSERT_NO_FATAL_FAILURE(register_for_start_on_demand());

  ASSERT_NO_FATAL_FAILURE(restart_machine());
  EXPECT_TRUE(fs::exists(boot_marker())) << "the machine start began no boot phase";
  const std::string booting = ruleset();
  EXPECT_NE(booting.find(kMaximumBootDenyV4Key), std::string::npos) << booting;
  EXPECT_NE(booting.find(kMaximumBootDenyV6Key), std::string::npos) << booting;
  EXPECT_FALSE(desktop_reaches(desktop, control_ip)) << "the desktop program got out before the service ran";
  EXPECT_NE(world->service_query().find("STOPPED"), std::string::npos) << world->service_query();
  expect_offline("the machine's start before the service ran");

  ASSERT_TRUE(world->reset_capture());
  auto started = world->start_service();
  ASSERT_TRUE(started) << started.error().message;
  expect_blocked_start(control_ip);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(boot_marker()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(boot_marker())) << "the running service did not end the boot phase";
  const std::string running = ruleset();
  EXPECT_EQ(running.find(kMaximumBootDenyV4Key), std::string::npos) << running;
  EXPECT_TRUE(desktop_reaches(desktop, control_ip)) << "the desktop program's permit is gone: " << running;
  expect_offline("the service's start after the machine's start");

  const auto again = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(again.protected_);
  expect_protected(again.body, "wireguard", kLocationMain);
  expect_no_leak("the connect after the machine's start");
  stop_cleanly();
}

// The contrast: with maximum leak protection off and no connection, nothing holds the machine at its
// start, before or after the service runs.
TEST_F(MaximumProtection, WithMaximumOffTheMachineStartIsOpen) {
  set_everyday(true, false);
  ASSERT_TRUE(world->stop_service());
  ASSERT_NO_FATAL_FAILURE(register_for_start_on_demand());

  ASSERT_NO_FATAL_FAILURE(restart_machine());
  EXPECT_EQ(ruleset().find(kMaximumBootDenyV4Key), std::string::npos) << ruleset();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(world->fetch_web_page()) << "the machine's start blocked the web server with maximum off";
  auto before = world->read_capture();
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_GT(before->leak, 0u) << "nothing left the machine before the service ran: " << before->describe();

  auto started = world->start_service();
  ASSERT_TRUE(started) << started.error().message;
  const auto state = parse(call(sp::GetConnectionState{}));
  ASSERT_TRUE(state.is_object() && state.contains("protection")) << state.dump();
  EXPECT_EQ(state.value("state", ""), "disconnected") << state.dump();
  EXPECT_FALSE(state["protection"].value("guard_active", true)) << state.dump();
  const auto everyday = parse(call(sp::GetEverydayBehavior{}));
  ASSERT_TRUE(everyday.is_object() && everyday.contains("everyday")) << everyday.dump();
  EXPECT_FALSE(everyday["everyday"].value("maximumLeakProtection", true)) << everyday.dump();
  EXPECT_FALSE(fs::exists(boot_marker()));
  EXPECT_TRUE(world->fetch_web_page()) << "the web server is blocked with maximum off and no connection";
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
