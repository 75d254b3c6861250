// The manager's TunnelServices over the real firewall, tables, tunnel DNS and resolver, in a pair of
// test namespaces: the guard really blocks a stranger, the probes follow the store, the physical
// interface list and the route checks follow the veth links.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>

#include "fixtures/netns.h"
#include "net/dns_responder.h"
#include "net/netns_fixture.h"
#include "platform/dns_settings.h"
#include "platform/random.h"
#include "services/firewall_bindings.h"
#include "services/openvpn_bindings.h"
#include "services/service_stack.h"
#include "services/tunnel_services_impl.h"
#include "wfp/wfp_fixture.h"

namespace vuvo::services {
namespace {

namespace fs = std::filesystem;
using vuvo::testing::DnsResponder;
using vuvo::testing::NamespaceEntry;
using vuvo::testing::Reply;
using vuvo::testing::tcp_connect;

Ipv4 v4(const char* text) { return *parse_ipv4(text); }

const Ipv4 kControl = v4("5.6.7.10");
const Ipv4 kResolver = v4("5.6.7.53");

class NoFiltering final : public FilteringAccess, public dns::FilteringControl {
 public:
  Snapshot describe_filter_state(bool) override { return {}; }
  void deactivate_filtering() override {}
  bool running() override { return false; }
  bool is_filtering_active_for(std::uint64_t) override { return false; }
  Result<void> ensure_filter_profile(std::uint64_t, Ipv4, const dns::CancelTest&) override { return {}; }
};

class NoOpenVpn final : public ProcessQuery, public OpenVpnLeftovers {
 public:
  bool is_process_alive(std::uint32_t) override { return false; }
  Result<void> clean_stale_adapters(const fs::path&) override { return {}; }
};

// The client namespace's "physical" link vp0 carries public addresses too (5.6.7.0/24: the control
// host and the resolver live on the server side), and a third link ve0 stands for an entry adapter.
class TunnelServicesNetns : public vuvo::testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    in_client("ip addr add 5.6.7.2/24 dev vp0");
    for (const char* a : {"5.6.7.1/24", "5.6.7.10/24", "5.6.7.53/24"})
      in_server(std::string("ip addr add ") + a + " dev vp1");
    must("ip -n " + client_ + " link add ve0 type veth peer name ve1 netns " + server_);
    in_client("ip addr add 10.66.0.2/24 dev ve0");
    in_client("ip link set ve0 up");
    in_server("ip addr add 10.66.0.1/24 dev ve1");
    in_server("ip link set ve1 up");
    fs::create_directories(root_ / "etc/vuvo");
    std::ofstream(root_ / "etc/vuvo/physical-interfaces") << "# test links\nvp0\n";
    std::ofstream(root_ / "etc/resolv.conf") << "nameserver 127.0.0.53\nnameserver 5.6.7.53\n";
    for (int i = 0;
         i < 50 && vuvo::testing::run_command("ip netns exec " + client_ + " ping -c1 -W1 5.6.7.10") != 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));

    {
      // The control host's listener lives in the server namespace.
      NamespaceEntry server(server_);
      ASSERT_TRUE(server.entered());
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(443);
      ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ASSERT_EQ(::listen(listener_, 16), 0);
    }

    ASSERT_NO_FATAL_FAILURE(cgroups_.create("vuvo-test-" + std::to_string(::getpid()) + "-svc"));

    self_ = fs::canonical("/proc/self/exe");
    programs_.emplace(root_);
    ip_ = platform::make_ip_helper(platform::ip_helper_settings_for(root_));
    dns_settings_ = platform::make_dns_settings(root_);
    platform::LinuxFirewallOptions options;
    options.root = root_;
    options.cgroup2_mount = cgroups_.base();
    options.luid_to_index = [this](std::uint64_t luid) -> std::optional<std::uint32_t> {
      auto index = ip_->luid_to_index(luid);
      return index ? std::optional<std::uint32_t>(*index) : std::nullopt;
    };
    firewall_.emplace(options, sink_);
    wfp::WfpSettings settings = programs_->settings;
    settings.system_dns_servers = [this]() -> wfp::WfpResult<std::vector<std::string>> {
      auto servers = ip_->dns_servers();
      if (!servers) return std::unexpected(wfp::code::kFileNotFound);
      return *servers;
    };
    wfp_.emplace(*firewall_, settings);
    bootstrap_.emplace(*wfp_);
    resolver_.emplace(*bootstrap_, random_, endpoint_dns::ResolverOptions{std::chrono::milliseconds(500)});
    routes_.emplace(
        *ip_, [this](std::string_view h) { return resolver_->resolve_endpoint_host(h); }, "api.vuvo.example");
    tunnel_dns_.emplace(
        *ip_, *dns_settings_, filtering_, random_,
        dns::TunnelDnsSettings{v4("5.6.7.99"), "api.vuvo.example", std::chrono::milliseconds(500)});
    services_.emplace(
        TunnelServiceParts{*wfp_, *ip_, *routes_, *tunnel_dns_, *resolver_, filtering_, openvpn_, openvpn_});
  }

  void TearDown() override {
    services_.reset();
    wfp_.reset();
    firewall_.reset();
    if (listener_ >= 0) ::close(listener_);
    cgroups_.remove();
    NetnsTest::TearDown();
  }

  std::uint32_t index_of(const char* name) { return ::if_nametoindex(name); }
  std::uint64_t luid_of(const char* name) { return *ip_->index_to_luid(index_of(name)); }

  // Runs fn in a child of the test; with as_service it first takes the service program's identity.
  int child(bool as_service, const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(10);
      if (as_service && firewall_->place_process(::getpid(), self_) != 0) ::_exit(120);
      ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  int stranger_reaches_control() {
    return child(false, [] { return tcp_connect(kControl, 443); });
  }
  int service_reaches_control() {
    return child(true, [] { return tcp_connect(kControl, 443); });
  }

  int listener_ = -1;
  fs::path self_;
  vuvo::testing::TestCgroups cgroups_;
  std::optional<wfp::testing::ProgramSet> programs_;
  platform::SystemRandom random_;
  std::unique_ptr<platform::IpHelper> ip_;
  std::unique_ptr<platform::DnsSettings> dns_settings_;
  platform::NftablesSink sink_;
  std::optional<platform::LinuxFirewall> firewall_;
  std::optional<wfp::Wfp> wfp_;
  std::optional<WfpBootstrapFirewall> bootstrap_;
  std::optional<endpoint_dns::EndpointResolver> resolver_;
  std::optional<net_helpers::RouteHelpers> routes_;
  std::optional<dns::TunnelDns> tunnel_dns_;
  NoFiltering filtering_;
  NoOpenVpn openvpn_;
  std::optional<ProductionTunnelServices> services_;
};

TEST_F(TunnelServicesNetns, GuardAppliedThroughTheInterfaceBlocksAStrangerAndTheProbesFollowIt) {
  manager::TunnelServices& s = *services_;
  ASSERT_EQ(stranger_reaches_control(), 0) << "the test link itself does not work";
  EXPECT_EQ(*s.is_guard_block_active(), false);
  EXPECT_EQ(*s.is_guard_base_installed(), false);

  ASSERT_TRUE(s.apply_guard_filters(manager::ControlPermit{kControl, self_})) << sink_.last_error();
  EXPECT_NE(stranger_reaches_control(), 0);
  EXPECT_EQ(service_reaches_control(), 0);
  EXPECT_EQ(*s.is_guard_block_active(), true);
  EXPECT_EQ(*s.is_guard_base_installed(), true);
  // No tunnel: the endpoint and tunnel-interface filters are missing.
  EXPECT_EQ(*s.is_tunnel_protection_complete(), false);
  EXPECT_EQ(*s.is_multihop_protection_complete(), false);
  EXPECT_EQ(*s.probe_multihop_filters(), false);

  // A refused change leaves the filters as they were and carries the firewall's code.
  auto refused = s.apply_guard_filters(manager::ControlPermit{kControl, root_ / "missing.exe"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "wfp_00000002");
  EXPECT_EQ(*s.is_guard_block_active(), true);
  EXPECT_NE(stranger_reaches_control(), 0);

  // The boot-time pairs count only together with the guard's block.
  EXPECT_EQ(*s.is_maximum_boot_deny_installed(), false);
  ASSERT_TRUE(s.install_maximum_boot_deny());
  EXPECT_EQ(*s.is_maximum_boot_deny_installed(), true);
  EXPECT_EQ(*s.is_update_boot_deny_installed(), false);
  ASSERT_TRUE(s.install_update_boot_deny());
  EXPECT_EQ(*s.is_update_boot_deny_installed(), true);
  // Outside the boot phase the boot-time filters do not act: the service still reaches its host.
  EXPECT_EQ(service_reaches_control(), 0);
  ASSERT_TRUE(s.remove_update_boot_deny());
  ASSERT_TRUE(s.remove_maximum_boot_deny());
  EXPECT_EQ(*s.is_maximum_boot_deny_installed(), false);

  // Guard off: the stranger gets through again.
  ASSERT_TRUE(s.reset_guard_filters());
  EXPECT_EQ(*s.is_guard_block_active(), false);
  EXPECT_EQ(stranger_reaches_control(), 0);
}

TEST_F(TunnelServicesNetns, UserSessionAddressGoesIntoTheGuardAndItsOwnFilter) {
  manager::TunnelServices& s = *services_;
  EXPECT_EQ(s.read_user_session_address(), std::nullopt);
  s.store_user_session_address(kControl);
  EXPECT_EQ(s.read_user_session_address(), kControl);
  // With an address stored a reset keeps the guard (for the desktop program's exception).
  ASSERT_TRUE(s.reset_guard_filters());
  EXPECT_EQ(*s.is_guard_block_active(), true);
  EXPECT_NE(stranger_reaches_control(), 0);
  ASSERT_TRUE(s.replace_user_session_filter(std::nullopt));
  s.store_user_session_address(std::nullopt);
  ASSERT_TRUE(s.reset_guard_filters());
  EXPECT_EQ(*s.is_guard_block_active(), false);
}

TEST_F(TunnelServicesNetns, PhysicalInterfacesAndRoutesFollowTheVethLinks) {
  manager::TunnelServices& s = *services_;
  const std::uint32_t vp0 = index_of("vp0");
  const std::uint32_t ve0 = index_of("ve0");
  ASSERT_NE(vp0, 0u);

  // Only the listed link counts as hardware; the entry and "tunnel" links never do.
  auto physical = s.list_physical_interfaces();
  ASSERT_TRUE(physical);
  EXPECT_EQ(*physical, std::vector<std::uint32_t>{vp0});

  // A readable table without a default route on the list is an empty list, not a failure.
  auto none = s.scan_route_table({vp0});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(s.is_best_route_via_interface(luid_of("vp0")));

  in_client("ip route add default via 5.6.7.1 dev vp0 metric 100");
  auto routes = s.scan_route_table({vp0});
  ASSERT_TRUE(routes);
  EXPECT_EQ(*routes, (std::vector<manager::DefaultRoute>{{vp0, 100}}));
  EXPECT_EQ(s.scan_route_table({ve0})->size(), 0u);
  EXPECT_TRUE(s.is_best_route_via_interface(luid_of("vp0")));
  EXPECT_FALSE(s.is_best_route_via_interface(luid_of("ve0")));
  EXPECT_FALSE(s.is_best_route_via_interface(0));

  // The entry check: its row is up and the best interface towards the exit is its index.
  EXPECT_TRUE(s.is_route_via_entry(luid_of("ve0"), ve0, v4("10.66.0.1")));
  EXPECT_FALSE(s.is_route_via_entry(luid_of("ve0"), ve0, kControl));
  EXPECT_FALSE(s.is_route_via_entry(luid_of("ve0"), vp0, v4("10.66.0.1")));

  // A link that goes down leaves the list, and its entry check fails.
  const std::uint64_t ve0_luid = luid_of("ve0");
  in_client("ip link set ve0 down");
  EXPECT_FALSE(s.is_route_via_entry(ve0_luid, ve0, v4("10.66.0.1")));
  in_client("ip link set vp0 down");
  EXPECT_TRUE(s.list_physical_interfaces()->empty());
  EXPECT_FALSE(s.is_best_route_via_interface(luid_of("vp0")));
}

TEST_F(TunnelServicesNetns, DnsProtectionAndNameResolutionUseTheRealTables) {
  manager::TunnelServices& s = *services_;
  in_client("ip route add default via 5.6.7.1 dev vp0 metric 100");
  const std::uint64_t vp0 = luid_of("vp0");
  DnsConfiguration custom;
  custom.mode = DnsMode::custom;
  custom.custom = CustomDnsConfig{kResolver, std::nullopt};

  EXPECT_FALSE(s.check_dns_protection(vp0, custom));  // nothing set on the interface yet
  ASSERT_TRUE(tunnel_dns_->set_interface_dns(vp0, {kResolver}));
  EXPECT_TRUE(s.check_dns_protection(vp0, custom));
  // The servers are there but the best route to them leaves elsewhere.
  EXPECT_FALSE(s.check_dns_protection(luid_of("ve0"), custom));
  custom.custom = CustomDnsConfig{v4("5.6.7.54"), std::nullopt};
  EXPECT_FALSE(s.check_dns_protection(vp0, custom));

  // A literal needs no lookup; a name goes to the first usable system resolver (127.0.0.53 is not).
  auto literal = s.resolve_endpoint_host("203.0.113.7:51820");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, (EndpointAddress{v4("203.0.113.7"), 51820}));
  DnsResponder responder(server_, kResolver, {Reply::good}, {Reply::good});
  ASSERT_TRUE(responder.ok());
  auto named = s.resolve_endpoint_host("api.vuvo.example:443");
  ASSERT_TRUE(named) << named.error().code;
  EXPECT_EQ(*named, (EndpointAddress{v4("198.51.100.4"), 443}));
  EXPECT_EQ(responder.udp_queries(), 1);
  EXPECT_EQ(s.resolve_endpoint_host("api.vuvo.example").error().code, "invalid_configuration");
}

TEST_F(TunnelServicesNetns, TheProductionStackAnswersFromTheSystemRoot) {
  auto system_launcher = platform::make_linux_process_launcher();
  WatchedProcessLauncher processes(*system_launcher);
  auto tap = platform::make_linux_tap_adapters(random_);
  OpenVpnStartupCleanup openvpn(*tap, processes);
  ServiceStackSettings settings;
  settings.root = root_;
  settings.start_filter_renewal = false;
  ServiceStack stack(settings, processes, openvpn);
  manager::TunnelServices& s = stack.tunnel_services();

  EXPECT_EQ(*s.list_physical_interfaces(), std::vector<std::uint32_t>{index_of("vp0")});
  // The stack's firewall shares the root's store with the fixture's.
  ASSERT_TRUE(s.install_update_boot_deny());
  EXPECT_EQ(*s.is_guard_block_active(), false);
  EXPECT_EQ(*s.is_update_boot_deny_installed(), false);  // no guard block beside the pair
  ASSERT_TRUE(wfp_->apply_guard_filters(std::nullopt));
  EXPECT_EQ(*s.is_update_boot_deny_installed(), true);
  // The resolver asks the first usable server of the root's resolver configuration.
  EXPECT_EQ(*stack.wfp().first_system_resolver(), kResolver);
  EXPECT_FALSE(s.describe_filter_state(false).active);
  EXPECT_TRUE(s.clean_stale_adapters(root_));  // no OpenVPN folder there: nothing to remove
  EXPECT_FALSE(s.is_process_alive(static_cast<std::uint32_t>(::getpid())));  // not started by the stack
  ASSERT_TRUE(s.reset_guard_filters());
  ASSERT_TRUE(s.remove_update_boot_deny());
}

}  // namespace
}  // namespace vuvo::services
