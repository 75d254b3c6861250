// The recovery tool as an administrator runs it, on a machine the real service left protected: the
// service runs in the end-to-end world's client namespace, is made to put everything in place
// (kill switch, both boot-time pairs, the update-guard marker, an OpenVPN or a WireGuard tunnel) and
// is then killed, so only the tool can give the machine its network back. The shipped
// vuvo_wfp_recovery runs from the service folder inside the namespace; the proof is a ping through
// the physical link, the live ruleset and the interfaces and processes of the namespace.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "e2e/e2e_fixture.h"
#include "platform/ip_helper.h"
#include "recovery/faulty_firewall.h"
#include "recovery/recovery_tool.h"
#include "services/boot_phase.h"
#include "wfp/wfp.h"

namespace vuvo::e2e {
namespace {

constexpr const char* kUpdateVersion = "1.5.0";
constexpr const char* kInstallerSha256 = "3b9f2a41c07d5e8f6a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071";
constexpr const char* kRemoved = "VUVO-owned WFP objects removed; no unrelated firewall objects touched.";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using ToolRun = World::ToolRun;

class RecoveryTool : public EndToEnd {
 protected:
  ToolRun tool(const std::string& argument) { return world->run_recovery_tool(argument); }
  bool ping_gateway() { return world->in_client(std::string("ping -c 1 -W 1 ") + kProviderGateway).status == 0; }
  bool link_exists(const std::string& name) { return world->in_client("ip link show dev " + name).status == 0; }
  std::string link_flags(const std::string& name) { return world->in_client("ip -o link show dev " + name).out; }
  bool our_table() { return world->in_client("nft list table inet vuvo").status == 0; }
  // Processes that run this very file (it lies in this world's own root, so no other process can).
  int processes_running(const fs::path& program) {
    const fs::path target = fs::canonical(program);
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
      if (!link_ec && exe == target) ++count;
    }
    return count;
  }
  // A program named openvpn that does not run from the service folder: a copy of sleep elsewhere.
  pid_t start_foreign_openvpn() {
    const fs::path other = world->root() / "opt" / "other-vpn";
    fs::create_directories(other);
    fs::copy_file("/bin/sleep", other / "openvpn", fs::copy_options::overwrite_existing);
    const auto run = world->in_client(quoted((other / "openvpn").string()) + " 600 >/dev/null 2>&1 & echo $!");
    return static_cast<pid_t>(std::strtol(run.out.c_str(), nullptr, 10));
  }
  void seed_update_guard() {
    const auto begun = parse(call(sp::BeginUpdateGuard{kUpdateVersion, kInstallerSha256}));
    ASSERT_TRUE(begun.is_object() && begun.value("ok", false)) << begun.dump();
    ASSERT_TRUE(begun["update_guard"].value("active", false)) << begun.dump();
    ASSERT_TRUE(fs::exists(world->service_dir() / "update-guard.pending.json"));
  }
  void TearDown() override {
    if (foreign_ > 0) ::kill(foreign_, SIGKILL);
    EndToEnd::TearDown();
  }
  pid_t foreign_ = -1;
};

// Protected over OpenVPN with maximum leak protection, then the service is killed: the kill switch with
// the tunnel's exceptions, the maximum boot-time pair, openvpn and its adapter are in place and the
// machine is offline. (The update guard has its own case below: arming it ends this OpenVPN tunnel.)
TEST_F(RecoveryTool, RemovesWhatAKilledServiceLeftOverOpenVpnAndTheMachineIsOnlineAgain) {
  set_policy({Transport::openvpn_udp});
  set_everyday(false, true);
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::udp, kAccessToken));
  ASSERT_TRUE(c.protected_);
  world->stop_background_traffic();
  const fs::path dir = world->service_dir();
  const fs::path openvpn = dir / "openvpn" / "openvpn";
  ASSERT_TRUE(world->kill_service());

  ASSERT_EQ(processes_running(openvpn), 1) << "the killed service's openvpn should outlive it";
  ASSERT_TRUE(link_exists("vuvo-ovpn"));
  // The service deletes a tunnel's profile and password right after openvpn read them; a crash in
  // between leaves them, which is what these stand for.
  ASSERT_TRUE(fs::is_directory(dir / "OpenVPN-Runtime"));
  std::ofstream(dir / "OpenVPN-Runtime" / "profile.ovpn") << "client\n";
  std::ofstream(dir / "OpenVPN-Runtime" / "management.pass") << std::string(64, 'a');
  // A chain may have been up: its marker (only its presence counts).
  std::ofstream(dir / "multihop-experiment.pending") << "debug-multihop-intent-v1";
  foreign_ = start_foreign_openvpn();
  ASSERT_GT(foreign_, 0);
  ASSERT_EQ(world->in_client("nft add table inet other_fw && nft add chain inet other_fw out "
                             "'{ type filter hook output priority 50; }' && nft add rule inet other_fw out counter")
                .status,
            0);
  ASSERT_FALSE(ping_gateway()) << "the kill switch should keep the machine offline";

  // Both questions, as the administrator and the installer ask them.
  ToolRun status = tool("--status");
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "guard_active=true\n");
  EXPECT_EQ(status.err, "");
  ToolRun update = tool("--update-status");
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(update.out, "update_guard_active=false\n");
  EXPECT_EQ(update.err, "");

  ToolRun removed = tool("--remove-vuvo-owned");
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, std::string(kRemoved) + "\n");
  EXPECT_EQ(removed.err, "");

  EXPECT_TRUE(ping_gateway()) << "the machine is still offline";
  EXPECT_EQ(processes_running(openvpn), 0) << "the service folder's openvpn still runs";
  EXPECT_EQ(::kill(foreign_, 0), 0) << "an openvpn from another folder was stopped";
  EXPECT_FALSE(link_exists("vuvo-ovpn"));
  EXPECT_TRUE(fs::is_directory(dir / "OpenVPN-Runtime"));
  EXPECT_FALSE(fs::exists(dir / "OpenVPN-Runtime" / "profile.ovpn"));
  EXPECT_FALSE(fs::exists(dir / "OpenVPN-Runtime" / "management.pass"));
  EXPECT_FALSE(fs::exists(dir / "multihop-experiment.pending"));
  EXPECT_FALSE(our_table());
  EXPECT_EQ(world->in_client("nft list table inet other_fw").status, 0) << "another program's table went";
  // The deleted adapter took its DNS servers with it: the machine's resolver is its own again.
  const std::string resolv = read_all(world->root() / "etc" / "resolv.conf");
  EXPECT_NE(resolv.find(std::string("nameserver ") + kProviderGateway), std::string::npos) << resolv;
  EXPECT_EQ(resolv.find(kProductResolver), std::string::npos) << resolv;

  // The store holds nothing of ours, so no later session of any of our programs puts rules back.
  status = tool("--status");
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "guard_active=false\n");
  update = tool("--update-status");
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(update.out, "update_guard_active=false\n");
  EXPECT_FALSE(our_table());

  removed = tool("--remove-vuvo-owned");
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, std::string(kRemoved) + "\n");
  EXPECT_TRUE(ping_gateway());
}

// Protected over WireGuard, then killed: the adapter is set down but stays, and only by a
// wireguard-go that matches the pin.
TEST_F(RecoveryTool, SetsTheWireGuardAdapterDownOnlyWithThePinnedProgram) {
  set_policy({Transport::wireguard});
  set_everyday(false, false);
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(c.protected_);
  world->stop_background_traffic();
  ASSERT_TRUE(world->kill_service());
  const fs::path program = world->service_dir() / "wireguard-go";
  ASSERT_TRUE(link_exists("vuvo-wg"));
  ASSERT_NE(link_flags("vuvo-wg").find(",UP"), std::string::npos) << link_flags("vuvo-wg");
  ASSERT_FALSE(ping_gateway());

  // One byte more: not the pinned program, so nothing of it is loaded, and the removal still succeeds.
  // The file is replaced, not written in place (the running wireguard-go keeps its own).
  const std::string original = read_all(program);
  auto replace_program = [&](const std::string& bytes) {
    const fs::path next = program.string() + ".next";
    std::ofstream(next, std::ios::trunc | std::ios::binary) << bytes;
    fs::permissions(next, fs::perms(0755));
    fs::rename(next, program);
  };
  replace_program(original + "x");
  ToolRun removed = tool("--remove-vuvo-owned");
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, std::string(kRemoved) + "\n");
  EXPECT_NE(link_flags("vuvo-wg").find(",UP"), std::string::npos) << "a program that differs from its pin was used";
  EXPECT_TRUE(ping_gateway());

  replace_program(original);
  removed = tool("--remove-vuvo-owned");
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, std::string(kRemoved) + "\n");
  EXPECT_TRUE(link_exists("vuvo-wg")) << "the adapter is set down, never deleted";
  EXPECT_EQ(link_flags("vuvo-wg").find(",UP"), std::string::npos) << link_flags("vuvo-wg");
}

// Protected over WireGuard with maximum leak protection and the update guard, the service killed. First the runtime transaction
// is made to fail (the real store and nftables, one delete answering an error): the boot-time pairs
// are gone, every runtime filter and the block stay. Then another program's filter in our sublayer
// keeps the sublayer and the provider, while every filter of ours goes and the machine is online.
TEST_F(RecoveryTool, AFailedTransactionKeepsTheBlockAndAForeignFilterKeepsOurSublayer) {
  set_policy({Transport::wireguard});
  set_everyday(false, true);
  // The update guard is armed only over a verified connection.
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(c.protected_);
  seed_update_guard();
  world->stop_background_traffic();
  ASSERT_TRUE(world->kill_service());
  ASSERT_FALSE(ping_gateway());
  const ToolRun armed = tool("--update-status");
  EXPECT_EQ(armed.exit_code, 0);
  EXPECT_EQ(armed.out, "update_guard_active=true\n");
  EXPECT_EQ(armed.err, "");
  const fs::path root = world->root();
  namespace key = wfp::key;

  std::vector<platform::Guid> before;
  // The firewall of the machine's root as our programs open it, from inside the machine's namespace.
  auto in_machine = [&](const std::function<void(platform::LinuxFirewall&)>& fn) {
    auto done = run_in_namespace(world->client_ns(), [&]() -> Result<void> {
      auto ip = platform::make_ip_helper(platform::ip_helper_settings_for(root));
      platform::NftablesSink sink;
      platform::LinuxFirewall firewall(services::firewall_options(root, *ip), sink);
      fn(firewall);
      return {};
    });
    ASSERT_TRUE(done) << done.error().message;
  };
  auto stored_keys = [](platform::Firewall& fw) {
    std::vector<platform::Guid> out;
    auto s = fw.open_session();
    EXPECT_TRUE(s);
    if (!s) return out;
    auto list = (*s)->list_filters();
    if (list)
      for (const auto& f : *list) out.push_back(f.key);
    return out;
  };
  auto contains = [](const std::vector<platform::Guid>& v, const platform::Guid& k) {
    return std::ranges::find(v, k) != v.end();
  };

  in_machine([&](platform::LinuxFirewall& real) {
    before = stored_keys(real);
    ASSERT_TRUE(contains(before, key::kMaximumBootDenyV4));
    ASSERT_TRUE(contains(before, key::kUpdateBootDenyV4));
    ASSERT_TRUE(contains(before, key::kGuardedOutboundV4));
    recovery::testing::FaultyFirewall faulty(real, {.filter_delete = key::kDhcpRenewal});
    wfp::Wfp tool_wfp(faulty, wfp::default_wfp_settings(root));
    auto removed = recovery::remove_owned_wfp_objects(tool_wfp);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), platform::fwcode::kGenFailure);
    const auto after = stored_keys(real);
    for (const auto& k : {key::kMaximumBootDenyV4, key::kMaximumBootDenyV6, key::kUserSessionHttps,
                          key::kUpdateBootDenyV4, key::kUpdateBootDenyV6})
      EXPECT_FALSE(contains(after, k)) << k.to_string();
    for (const auto& k : before) {
      if (std::ranges::find(wfp::kGuardKeys, k) != wfp::kGuardKeys.end() && k != key::kUserSessionHttps) {
        EXPECT_TRUE(contains(after, k)) << "runtime filter " << k.to_string() << " went in a failed transaction";
      }
    }
  });
  EXPECT_TRUE(our_table());
  EXPECT_FALSE(ping_gateway()) << "the block went with a failed transaction";

  constexpr platform::Guid kForeignProvider = platform::guid("{0B6E0A51-2222-4C2D-9E8F-000000000001}");
  constexpr platform::Guid kForeignFilter = platform::guid("{0B6E0A51-2222-4C2D-9E8F-000000000003}");
  in_machine([&](platform::LinuxFirewall& fw) {
    auto s = fw.open_session();
    ASSERT_TRUE(s);
    ASSERT_EQ((*s)->begin_transaction(), 0u);
    ASSERT_EQ((*s)->add_provider({kForeignProvider, "Other firewall", platform::kObjectFlagPersistent}), 0u);
    platform::Filter f;
    f.key = kForeignFilter;
    f.name = "Other permit";
    f.flags = platform::kFilterFlagPersistent;
    f.provider = kForeignProvider;
    f.layer = platform::Layer::outbound_transport_v4;
    f.sublayer = wfp::kSublayerKey;
    f.action = platform::Action::permit;
    f.weight = 3;
    f.conditions = {platform::Condition::remote_port(9)};
    ASSERT_EQ((*s)->add_filter(f), 0u);
    ASSERT_EQ((*s)->commit_transaction(), 0u);
  });

  const ToolRun removed = tool("--remove-vuvo-owned");
  EXPECT_EQ(removed.exit_code, 1);
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, "VUVO-owned WFP cleanup failed (code 8032000a).\n");
  EXPECT_TRUE(ping_gateway()) << "the runtime guard should be gone before the containers";
  EXPECT_FALSE(fs::exists(world->service_dir() / "update-guard.pending.json")) << "step 4 comes before the firewall";
  const ToolRun disarmed = tool("--update-status");
  EXPECT_EQ(disarmed.exit_code, 1);
  EXPECT_EQ(disarmed.out, "update_guard_active=false\n");
  in_machine([&](platform::LinuxFirewall& fw) {
    EXPECT_EQ(stored_keys(fw), std::vector<platform::Guid>{kForeignFilter});
    auto s = fw.open_session();
    ASSERT_TRUE(s);
    ASSERT_EQ((*s)->begin_transaction(), 0u);
    EXPECT_EQ((*s)->delete_sublayer(wfp::kSublayerKey), platform::fwcode::kInUse);
    EXPECT_EQ((*s)->delete_provider(wfp::kProviderKey), platform::fwcode::kInUse);
    (*s)->abort_transaction();
  });
  const ToolRun status = tool("--status");
  EXPECT_EQ(status.out, "guard_active=false\n");
}

}  // namespace
}  // namespace vuvo::e2e
