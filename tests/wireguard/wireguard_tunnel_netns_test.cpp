// connect_wireguard, its verification and health against a real WireGuard peer, with the service's
// own parts: the kill switch on real nftables, the route helpers and tunnel DNS over the real IP
// helper and DNS store, the configuration fetched from the control API's TLS server and its endpoint
// name resolved by the service's resolver under the bootstrap exception, DNS probes answered by a
// responder behind the tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "fixtures/fake_clock.h"
#include "net/dns_responder.h"
#include "net/net_fakes.h"
#include "platform/https.h"
#include "services/firewall_bindings.h"
#include "wfp/wfp_fixture.h"
#include "wireguard/wg_netns_fixture.h"
#include "wireguard_tunnel/service_parts.h"
#include "wireguard_tunnel/wfp_firewall.h"

namespace vuvo::wgtest {
namespace {

using namespace vuvo::wireguard_tunnel;
using testing::DnsResponder;
using testing::tcp_connect;
using testing::Reply;

constexpr const char* kLocation = "loc_aaaaaaaaaaaaaaaaaaaaaaaa";

// 0 when the datagram left, else the errno of sendto (EPERM when the firewall dropped it).
int udp_send(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = testing::socket_address(*parse_ipv4(ip), port);
  const int err = ::sendto(fd, "vuvo", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 4 ? 0 : errno;
  ::close(fd);
  return err;
}

// 0 when one echo came back (an exit code a child can pass on as it is).
int pings(const char* ip, int wait_seconds) {
  return sh("ping -n -c 1 -W " + std::to_string(wait_seconds) + " " + ip) == 0 ? 0 : 1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Exit legs are the manager's; this test connects single hops only.
struct NoEntryRoutes final : EntryRoutes {
  Result<EntryRoute> add_entry_route(const EntryLeg&, Ipv4) override { return fail("entry_route_failed"); }
  void delete_entry_route(const EntryRoute&) override {}
};

class WireGuardTunnelNetns : public WireGuardNetns {
 public:
  void SetUp() override {
    WireGuardNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    self_ = fs::canonical("/proc/self/exe");
    start_firewall();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sh(in_provider("ip addr add " + provider_resolver_address().to_string() + "/32 dev lo")), 0);
    start_responders(Reply::good);

    https_connector_ = platform::make_https_connector();
    api_.emplace(control_api::ControlApi{*https_connector_, {kControlHost, "/api/vpn-client/v1/", 443, ca_file_}});
    tunnel_firewall_.emplace(*wfp_);
    bootstrap_firewall_.emplace(*wfp_);
    resolver_.emplace(*bootstrap_firewall_, random_, endpoint_dns::ResolverOptions{std::chrono::milliseconds(500)});
    routes_.emplace(
        *ip_helper_, [this](std::string_view host) { return resolver_->resolve_endpoint_host(host); }, kControlHost);
    facts_.emplace(*routes_, *ip_helper_, entry_routes_);
    tunnel_dns_.emplace(*ip_helper_, *dns_settings_, filtering_, random_,
                        dns::TunnelDnsSettings{provider_resolver_address(), kControlHost});
    dns_.emplace(*tunnel_dns_);
    clock_.set_system(std::chrono::system_clock::now());
    backend_.emplace(WireGuardBackend{
        *tunnel_firewall_, *facts_, *dns_, *ip_helper_, *driver_, clock_, random_, *api_,
        make_prepare_configuration(*api_, *bootstrap_firewall_, *resolver_, service_dir_),
        [this] { return std::optional<fs::path>(self_); }, platform::kWireGuardProgramSha256});
    session_.dns_configuration.mode = DnsMode::vuvo;
    serve_configuration(200, configuration_reply());
  }

  void TearDown() override {
    if (backend_) take_and_close_wireguard_tunnel(*facts_, session_);
    backend_.reset();
    machine_resolver_.reset();
    tunnel_resolver_.reset();
    wfp_.reset();
    firewall_.reset();
    if (!original_cgroup_.empty()) {
      std::ofstream(original_cgroup_ / "cgroup.procs") << ::getpid() << "\n";
    }
    cgroups_.remove();
    WireGuardNetns::TearDown();
  }

  // The firewall of the client namespace, with program cgroups of this test alone. The test program
  // itself is the service: it is placed in the service's program cgroup for the whole test.
  void start_firewall() {
    ASSERT_NO_FATAL_FAILURE(cgroups_.create("vuvo-wgtest-" + id_));
    const fs::path own = cgroups_.own_cgroup();
    ASSERT_FALSE(own.empty());
    platform::LinuxFirewallOptions options;
    options.root = root_;
    options.cgroup2_mount = cgroups_.base();
    options.luid_to_index = [this](std::uint64_t luid) -> std::optional<std::uint32_t> {
      auto index = ip_helper_->luid_to_index(luid);
      if (!index) return std::nullopt;
      return *index;
    };
    firewall_.emplace(options, sink_);
    auto settings = wfp::default_wfp_settings(root_);
    wfp::testing::write_program(settings.desktop_program);
    settings.own_program_path = [this] { return std::optional<fs::path>(self_); };
    wfp_.emplace(*firewall_, settings);
    original_cgroup_ = own;
    ASSERT_EQ(firewall_->place_process(::getpid(), self_), 0u);
  }

  // The machine's resolver on the physical link and the provider's resolver behind the tunnel.
  void start_responders(Reply tunnel_udp, Reply tunnel_tcp = Reply::good) {
    if (!machine_resolver_) {
      machine_resolver_.emplace(provider_ns_, *parse_ipv4(kProviderPhysical), std::vector{Reply::good},
                                std::vector{Reply::good});
      ASSERT_TRUE(machine_resolver_->ok());
    }
    tunnel_resolver_.reset();
    tunnel_resolver_.emplace(provider_ns_, provider_resolver_address(), std::vector{tunnel_udp},
                             std::vector{tunnel_tcp});
    ASSERT_TRUE(tunnel_resolver_->ok());
  }

  std::string configuration_reply() const {
    const std::string text = "[Interface]\nPrivateKey = " + client_keys_.private_b64 + "\nAddress = " +
                             kClientTunnel + "/32\nDNS = " + kServerTunnel + "\n[Peer]\nPublicKey = " +
                             server_keys_.public_b64 + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = wg.vuvo.example:" +
                             std::to_string(kServerPort) + "\n";
    return nlohmann::json{{"protocol", "wireguard"}, {"config_format", "wireguard"}, {"configuration", text}}.dump();
  }

  // As the connection manager does before any backend runs: the kill switch with its control
  // exception, and the control address it knows.
  void apply_kill_switch() {
    ASSERT_TRUE(wfp_->apply_guard_filters(wfp::GuardRequest{*parse_ipv4(kControl), self_})) << sink_.last_error();
    session_.control_address = *parse_ipv4(kControl);
  }

  // The injected clock stands a little ahead of the real one, so the handshake made during the
  // connect lies in its past.
  Result<TunnelReport> connect() {
    if (follow_real_time_) clock_.set_system(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return connect_wireguard(*backend_, session_, kLocation, SecretText("t0ken"), service_dir_,
                             [this] { return cancel_ || (cancel_after_adapter_ && device_exists("vuvo-wg")); });
  }

  // Runs fn in a child process outside every program identity; returns its exit code.
  int as_stranger(const std::function<int()>& fn) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(10);
      std::ofstream procs(cgroups_.base() / "cgroup.procs");
      procs << ::getpid() << std::endl;
      if (!procs) ::_exit(120);
      ::_exit(fn());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  // Nothing of the tunnel is left: device, process, routes through it, its DNS settings.
  void expect_nothing_left() {
    EXPECT_FALSE(device_exists("vuvo-wg"));
    EXPECT_EQ(wireguard_go_count(), 0);
    EXPECT_EQ(capture("ip route show table all | grep -c vuvo-wg"), "0");
    EXPECT_FALSE(session_.live);
    EXPECT_EQ(read_text(root_ / "etc" / "resolv.conf"), "nameserver " + std::string(kProviderPhysical) + "\n");
    // The physical path is as it was.
    EXPECT_EQ(capture("ip route get 1.1.1.1 | grep -o 'dev [^ ]*'"), "dev " + phys_);
  }

  fs::path self_, original_cgroup_;
  testing::TestCgroups cgroups_;
  platform::NftablesSink sink_;
  std::optional<platform::LinuxFirewall> firewall_;
  std::optional<wfp::Wfp> wfp_;
  std::optional<DnsResponder> machine_resolver_, tunnel_resolver_;
  std::unique_ptr<platform::HttpsConnector> https_connector_;
  std::optional<control_api::ControlApi> api_;
  std::optional<WfpTunnelFirewall> tunnel_firewall_;
  std::optional<services::WfpBootstrapFirewall> bootstrap_firewall_;
  std::optional<endpoint_dns::EndpointResolver> resolver_;
  std::optional<net_helpers::RouteHelpers> routes_;
  NoEntryRoutes entry_routes_;
  std::optional<RouteHelperFacts> facts_;
  testing::FakeFiltering filtering_;  // DNS filtering off
  std::optional<dns::TunnelDns> tunnel_dns_;
  std::optional<ServiceTunnelDns> dns_;
  vuvo::testing::FakeClock clock_;
  std::optional<WireGuardBackend> backend_;
  WireGuardSession session_;
  bool cancel_ = false;
  bool cancel_after_adapter_ = false;
  bool follow_real_time_ = true;
};

TEST_F(WireGuardTunnelNetns, ConnectsBehindTheKillSwitchAndOnlyTheTunnelCarriesTraffic) {
  // Without the kill switch a stranger reaches the provider over the physical link.
  const int before = machine_resolver_->udp_queries();
  ASSERT_EQ(as_stranger([] { return udp_send(kProviderPhysical, 53); }), 0);
  for (int i = 0; i < 100 && machine_resolver_->udp_queries() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(machine_resolver_->udp_queries(), before + 1) << "the test link itself does not work";

  apply_kill_switch();
  const auto started = std::chrono::steady_clock::now();
  auto report = connect();
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(report.has_value()) << report.error().code << " " << report.error().message;
  EXPECT_EQ(report->egress_address, "185.66.0.77");
  EXPECT_EQ(report->location_id, kLocation);
  // The endpoint name was resolved by the service's own query under the bootstrap exception.
  EXPECT_EQ(report->server_address, *parse_ipv4(kServerEndpoint));
  EXPECT_GE(machine_resolver_->udp_queries(), before + 2);
  EXPECT_EQ(report->tunnel_luid, *ip_helper_->alias_to_luid("ROZI VIR"));
  ASSERT_EQ(report->default_routes.size(), 1u);
  EXPECT_EQ(report->default_routes[0].metric, 0u);
  EXPECT_EQ(last_remote(), kClientTunnel) << "the egress check did not go through the tunnel";
  EXPECT_EQ(*wfp_->is_tunnel_protection_complete(), true);
  // The provider's resolver replaced the configuration's DNS and answered through the tunnel.
  EXPECT_EQ(session_.live->dns_servers, std::vector{provider_resolver_address()});
  EXPECT_EQ(read_text(root_ / "etc" / "resolv.conf").find(provider_resolver_address().to_string()) !=
                std::string::npos,
            true);
  EXPECT_GE(tunnel_resolver_->udp_queries(), 1);
  EXPECT_GE(tunnel_resolver_->tcp_queries(), 1);
  EXPECT_EQ(capture("ip route get 1.1.1.1 | grep -o 'dev [^ ]*'"), "dev vuvo-wg");
  EXPECT_EQ(capture("ip -o link show dev vuvo-wg | grep -o 'mtu [0-9]*'"), "mtu 1420");

  // A stranger's traffic through the tunnel works; over the physical link it goes nowhere.
  EXPECT_EQ(as_stranger([] { return pings(kServerTunnel, 3); }), 0);
  EXPECT_EQ(as_stranger([] { return tcp_connect(kControl, 443); }), 0);
  const int queries = machine_resolver_->udp_queries();
  EXPECT_EQ(as_stranger([] { return udp_send(kProviderPhysical, 53); }), EPERM);
  EXPECT_NE(as_stranger([this] { return tcp_connect(kControl, 443, phys_); }), 0);
  EXPECT_NE(as_stranger([] { return pings(kProviderPhysical, 1); }), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(machine_resolver_->udp_queries(), queries);

  // Re-verification goes over the network again and keeps health.
  EXPECT_TRUE(verify_wireguard_tunnel(*backend_, session_, [] { return false; }).has_value());
  EXPECT_TRUE(check_wireguard_tunnel_health(*backend_, session_).has_value());

  // A plain bring-up of the same tunnel with wireguard-go, wg and ip, for comparison (the kill
  // switch goes first, so nothing but the tools' own work is measured).
  take_and_close_wireguard_tunnel(*facts_, session_);
  ASSERT_TRUE(wfp_->reset_guard_filters());
  const std::string key = (root_ / "client.key").string();
  std::FILE* f = std::fopen(key.c_str(), "w");
  std::fprintf(f, "%s\n", client_keys_.private_b64.c_str());
  std::fclose(f);
  const std::string plain_dev = "wgplain" + id_;
  const auto plain_started = std::chrono::steady_clock::now();
  auto job = launcher_->create_job();
  ASSERT_TRUE(job.has_value());
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/wireguard-go";
  spec.arguments = {"-f", plain_dev};
  auto process = launcher_->start(spec, job->get());
  ASSERT_TRUE(process.has_value());
  for (int i = 0; i < 500 && !fs::exists("/var/run/wireguard/" + plain_dev + ".sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const int plain = sh("wg set " + plain_dev + " private-key " + key + " peer " + server_keys_.public_b64 +
                       " endpoint " + kServerEndpoint + ":51820 allowed-ips 0.0.0.0/0 && ip addr add " +
                       kClientTunnel + "/32 dev " + plain_dev + " && ip link set " + plain_dev +
                       " up && ip route add " + kControl + "/32 dev " + plain_dev);
  httplib::SSLClient named(kControlHost, 443);
  named.set_ca_cert_path(ca_file_.c_str());
  named.set_hostname_addr_map({{kControlHost, kControl}});
  named.set_connection_timeout(5);
  auto answer = named.Get("/api/vpn-client/v1/public-ip");
  const auto plain_done = std::chrono::steady_clock::now();
  (*job)->close();
  std::error_code ec;
  fs::remove("/var/run/wireguard/" + plain_dev + ".sock", ec);
  EXPECT_EQ(plain, 0);
  EXPECT_TRUE(answer && answer->status == 200);
  using ms = std::chrono::milliseconds;
  std::printf(
      "[ timing ] connect_wireguard to verified: %lld ms (configuration fetch, endpoint lookup, kill-switch "
      "exceptions, DNS probes, egress check); plain wireguard-go + wg + ip + one HTTPS request: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<ms>(connected - started).count()),
      static_cast<long long>(std::chrono::duration_cast<ms>(plain_done - plain_started).count()));
}

TEST_F(WireGuardTunnelNetns, HealthEndsWhenThePeerIsSilentAndTimePasses) {
  apply_kill_switch();
  auto report = connect();
  ASSERT_TRUE(report.has_value()) << report.error().code << " " << report.error().message;
  WireGuardLive& live = *session_.live;
  const auto handshake = *read_last_handshake(*live.adapter);

  // The handshake window: exactly 180 s passes, a microsecond more is stale.
  auto egress = [&] {
    return check_wireguard_egress(*backend_, *live.adapter, live.tunnel_address, live.access_token,
                                  live.control_address);
  };
  clock_.set_system(handshake + std::chrono::seconds(180));
  EXPECT_TRUE(egress().has_value());
  clock_.set_system(handshake + std::chrono::seconds(180) + std::chrono::microseconds(1));
  EXPECT_EQ(egress().error().code, "handshake_stale");
  clock_.set_system(handshake - std::chrono::seconds(1));
  EXPECT_EQ(egress().error().code, "handshake_invalid");

  // The peer stops answering; health needs no traffic and holds until the verification is 300 s old.
  stop_server_peer();
  clock_.set_system(live.verified_at + std::chrono::seconds(300));
  EXPECT_TRUE(check_wireguard_tunnel_health(*backend_, session_).has_value());
  clock_.set_system(live.verified_at + std::chrono::seconds(301));
  EXPECT_FALSE(check_wireguard_tunnel_health(*backend_, session_).has_value());
  // Nothing answers through the tunnel any more: re-verification fails and keeps health empty.
  clock_.set_system(handshake + std::chrono::seconds(181));
  EXPECT_FALSE(verify_wireguard_tunnel(*backend_, session_, [] { return false; }).has_value());
  EXPECT_TRUE(session_.verification_pending);
  clock_.set_system(live.verified_at + std::chrono::seconds(10));
  EXPECT_FALSE(check_wireguard_tunnel_health(*backend_, session_).has_value());
}

TEST_F(WireGuardTunnelNetns, TheEgressCheckLeavesThroughTheTunnelWhenTheControlAddressHasAPhysicalRoute) {
  apply_kill_switch();
  auto report = connect();
  ASSERT_TRUE(report.has_value()) << report.error().code << " " << report.error().message;
  WireGuardLive& live = *session_.live;

  // Control requests arriving over the physical link are counted on the provider's side.
  const std::string peer = "wgr" + id_;
  ASSERT_EQ(sh(in_provider("nft add table ip vuvowgpath")), 0);
  ASSERT_EQ(sh(in_provider("nft 'add chain ip vuvowgpath pre { type filter hook prerouting priority -200; }'")), 0);
  ASSERT_EQ(sh(in_provider("nft add rule ip vuvowgpath pre iifname " + peer + " ip daddr " + kControl +
                           " tcp dport 443 counter")), 0);
  const auto physical_packets = [this] {
    return std::atoi(capture(in_provider("nft list table ip vuvowgpath | grep -o 'packets [0-9]*' | cut -d' ' -f2"))
                         .c_str());
  };
  // A route of its own for the control address, over the physical link (the server is the control
  // host, or a LAN route): it is more specific than the tunnel's.
  ASSERT_EQ(sh("ip route add " + std::string(kControl) + "/32 via " + kProviderPhysical + " dev " + phys_), 0);

  // Bound to the tunnel's address only, the request leaves over the physical link.
  auto address_only = control_api::build_control_client(*api_, IpAddress{live.tunnel_address}, live.control_address,
                                                        std::chrono::seconds(3));
  ASSERT_TRUE(address_only.has_value());
  (void)address_only->get("public-ip", live.access_token, 4096, {{"Connection", "close"}});
  EXPECT_GT(physical_packets(), 0) << "the address alone did not take the physical path; the test shows nothing";

  // The egress check is bound to the tunnel's interface: nothing of it goes over the physical link,
  // and what answers saw the tunnel's address.
  const int before = physical_packets();
  const int requests = https_requests_;
  auto egress = check_wireguard_egress(*backend_, *live.adapter, live.tunnel_address, live.access_token,
                                       live.control_address);
  ASSERT_TRUE(egress.has_value()) << egress.error().code << " " << egress.error().message;
  EXPECT_EQ(physical_packets(), before);
  EXPECT_EQ(https_requests_, requests + 1);
  EXPECT_EQ(last_remote(), kClientTunnel);
  EXPECT_TRUE(verify_wireguard_tunnel(*backend_, session_, [] { return false; }).has_value());
  EXPECT_EQ(physical_packets(), before);
}

TEST_F(WireGuardTunnelNetns, AFailedConnectLeavesNoDeviceRouteDnsOrProcess) {
  struct Case {
    const char* name;
    std::function<void(WireGuardTunnelNetns&)> arrange;
    const char* code;
  };
  const Case cases[] = {
      {"configuration refused", [](auto& t) { t.serve_configuration(403, "{}"); }, "configuration_http_403"},
      {"tunnel DNS unanswered over UDP", [](auto& t) { t.start_responders(Reply::silent); }, "dns_unavailable"},
      {"private egress", [](auto& t) { t.set_public_ip_body(R"({"public_ip":"10.8.0.2"})"); },
       "verification_failed"},
      {"clock behind the handshake",
       [](auto& t) {
         t.follow_real_time_ = false;
         t.clock_.set_system(std::chrono::system_clock::now() - std::chrono::hours(1));
       },
       "handshake_invalid"},
      {"cancelled during the bring-up", [](auto& t) { t.cancel_after_adapter_ = true; }, "operation_cancelled"},
  };
  apply_kill_switch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    auto report = connect();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().code, c.code);
    expect_nothing_left();
    // The kill switch stays whatever the outcome.
    EXPECT_EQ(*wfp_->is_guard_block_active(), true);
    serve_configuration(200, configuration_reply());
    start_responders(Reply::good);
    set_public_ip_body(R"({"public_ip":"185.66.0.77"})");
    follow_real_time_ = true;
    cancel_after_adapter_ = false;
  }
  // The bootstrap exception was taken down on every path: the next connect can open it again.
  auto report = connect();
  ASSERT_TRUE(report.has_value()) << report.error().code << " " << report.error().message;
}

TEST_F(WireGuardTunnelNetns, AProgramOffThePinIsRefusedBeforeAnyRequest) {
  std::FILE* f = std::fopen((service_dir_ / "wireguard-go").c_str(), "ab");
  std::fputc(0, f);
  std::fclose(f);
  apply_kill_switch();
  auto report = connect();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().code, "backend_hash_mismatch");
  EXPECT_EQ(https_requests_.load(), 0);
  expect_nothing_left();
}

}  // namespace
}  // namespace vuvo::wgtest
