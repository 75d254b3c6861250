// connect_wireguard, its verification and health against a real WireGuard peer: the adapter through
// the platform driver on wireguard-go, routes and addresses through the real IP helper, the egress
// check over HTTPS through the tunnel. Firewall and tunnel DNS are recording stand-ins here.
#include <chrono>
#include <cstdio>

#include "fixtures/fake_clock.h"
#include "platform/https.h"
#include "wireguard/wg_netns_fixture.h"
#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::wgtest {
namespace {

using namespace vuvo::wireguard_tunnel;

// The route and interface facts on the real IP helper.
class IpHelperFacts final : public NetworkFacts {
 public:
  explicit IpHelperFacts(platform::IpHelper& ip) : ip_(ip) {}
  std::optional<std::vector<std::uint32_t>> list_physical_interfaces() override {
    auto table = ip_.interface_table();
    if (!table) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (const auto& row : *table) {
      const bool kind = row.type == platform::iftype::kEthernet || row.type == platform::iftype::kIeee80211;
      if (kind && row.hardware_interface && row.oper_status == platform::OperStatus::up) out.push_back(row.index);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<std::vector<DefaultRoute>> scan_route_table(const std::vector<std::uint32_t>& interfaces) override {
    auto routes = ip_.ipv4_route_table();
    if (!routes) return std::nullopt;
    std::vector<DefaultRoute> out;
    for (const auto& r : *routes) {
      if (r.prefix_length == 0 && std::find(interfaces.begin(), interfaces.end(), r.interface_index) != interfaces.end())
        out.push_back({r.interface_index, r.metric});
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.empty()) return std::nullopt;
    return out;
  }
  bool is_best_route_via_interface(std::uint64_t luid) override {
    if (luid == 0) return false;
    auto index = ip_.luid_to_index(luid);
    auto best = ip_.best_interface(Ipv4{{1, 1, 1, 1}});
    return index && best && *index == *best;
  }
  bool is_route_via_physical_interface(Ipv4 address, const std::vector<std::uint32_t>& interfaces) override {
    auto best = ip_.best_interface(address);
    return best && std::find(interfaces.begin(), interfaces.end(), *best) != interfaces.end();
  }
  bool is_route_via_entry(const EntryLeg&, Ipv4) override { return false; }
  Result<EntryRoute> add_entry_route(const EntryLeg&, Ipv4) override { return fail("entry_route_failed"); }
  void delete_entry_route(const EntryRoute&) override {}

 private:
  platform::IpHelper& ip_;
};

struct RecordingFirewall final : TunnelFirewall {
  std::vector<std::string> calls;
  Result<bool> is_guard_block_active() override { return block; }
  Result<void> apply_guard_filters(const std::optional<ControlException>& e) override {
    calls.push_back(e ? "guard+control" : "guard");
    block = true;
    return {};
  }
  Result<void> add_wireguard_endpoint_filter(Ipv4 server, std::uint16_t port, std::uint16_t listen) override {
    calls.push_back("endpoint " + server.to_string() + ":" + std::to_string(port) + " from " + std::to_string(listen));
    return {};
  }
  Result<void> add_tunnel_interface_filter(std::uint64_t) override {
    calls.push_back("tunnel-interface");
    return {};
  }
  Result<bool> is_tunnel_protection_complete() override { return true; }
  Result<void> apply_multihop_filters(const MultihopFilterRequest&) override { return fail("x"); }
  bool block = false;
};

// Tunnel DNS stand-in; it can fail one step on demand.
struct StubDns final : TunnelDns {
  std::optional<std::vector<Ipv4>> set;
  std::string fail_at;
  Result<void> set_interface_dns(std::uint64_t, const std::vector<Ipv4>& servers) override {
    if (fail_at == "set") return fail("io_error");
    set = servers;
    return {};
  }
  bool interface_dns_matches(std::uint64_t, const std::vector<Ipv4>& servers) override {
    return fail_at != "match" && set == servers;
  }
  Result<void> verify_tunnel_dns(std::uint64_t, Ipv4, const std::vector<Ipv4>&, const CancelTest&) override {
    if (fail_at == "probe") return fail("dns_unavailable");
    return {};
  }
  bool routes_via_interface(std::uint64_t, const std::vector<Ipv4>&) override { return true; }
};

class WireGuardTunnelNetns : public WireGuardNetns {
 public:
  void SetUp() override {
    WireGuardNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    https_connector_ = platform::make_https_connector();
    api_.emplace(control_api::ControlApi{*https_connector_, {.ca_file = ca_file_}});
    facts_.emplace(*ip_helper_);
    clock_.set_system(std::chrono::system_clock::now());
    backend_.emplace(WireGuardBackend{
        firewall_, *facts_, dns_, *ip_helper_, *driver_, clock_, random_, *api_,
        [](std::string_view) -> Result<EndpointAddress> { return EndpointAddress{*parse_ipv4(kControl), 443}; },
        [this](std::string_view, const SecretText&, Ipv4, const fs::path&) { return configuration(); },
        [] { return std::optional<fs::path>("/usr/sbin/vuvo_service"); }, platform::kWireGuardProgramSha256});
    session_.dns_configuration.mode = DnsMode::vuvo;
  }
  void TearDown() override {
    if (backend_) take_and_close_wireguard_tunnel(*facts_, session_);
    backend_.reset();
    WireGuardNetns::TearDown();
  }

  Result<wireguard::WireGuardConfig> configuration() {
    wireguard::WireGuardConfig c;
    auto priv = key_bytes(client_keys_.private_hex);
    std::copy(priv.begin(), priv.end(), c.private_key.bytes.begin());
    c.addresses.push_back({IpAddress{*parse_ipv4(kClientTunnel)}, 32});
    c.tunnel_ipv4 = *parse_ipv4(kClientTunnel);
    c.dns_servers = {*parse_ipv4(kServerTunnel)};
    c.peer.public_key.bytes = key_bytes(server_keys_.public_hex);
    c.peer.endpoint = EndpointAddress{*parse_ipv4(kProviderPhysical), kServerPort};
    c.peer.allowed_ips.push_back({IpAddress{Ipv4{}}, 0});
    return c;
  }

  // The injected clock stands a little ahead of the real one, so the handshake made during the
  // connect lies in its past.
  Result<TunnelReport> connect() {
    if (follow_real_time_) clock_.set_system(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return connect_wireguard(*backend_, session_, "loc_aaaaaaaaaaaaaaaaaaaaaaaa", SecretText("t0ken"), service_dir_,
                             [this] { return cancel_; });
  }

  // Nothing of the tunnel is left: device, process, routes through it.
  void expect_nothing_left() {
    EXPECT_FALSE(device_exists("vuvo-wg"));
    EXPECT_EQ(wireguard_go_count(), 0);
    EXPECT_EQ(capture("ip route show table all | grep -c vuvo-wg"), "0");
    EXPECT_FALSE(session_.live);
    // The physical path is as it was.
    EXPECT_EQ(capture("ip route get 1.1.1.1 | grep -o 'dev [^ ]*'"), "dev " + phys_);
  }

  std::unique_ptr<platform::HttpsConnector> https_connector_;
  std::optional<control_api::ControlApi> api_;
  std::optional<IpHelperFacts> facts_;
  RecordingFirewall firewall_;
  StubDns dns_;
  vuvo::testing::FakeClock clock_;
  std::optional<WireGuardBackend> backend_;
  WireGuardSession session_;
  bool cancel_ = false;
  bool follow_real_time_ = true;
};

TEST_F(WireGuardTunnelNetns, ConnectsVerifiesAndCarriesTraffic) {
  const auto started = std::chrono::steady_clock::now();
  auto report = connect();
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(report.has_value()) << report.error().code << " " << report.error().message;
  EXPECT_EQ(report->egress_address, "185.66.0.77");
  EXPECT_EQ(report->location_id, "loc_aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(report->server_address, *parse_ipv4(kProviderPhysical));
  EXPECT_EQ(report->tunnel_luid, *ip_helper_->alias_to_luid("ROZI VIR"));
  ASSERT_EQ(report->default_routes.size(), 1u);
  EXPECT_EQ(report->default_routes[0].metric, 0u);
  EXPECT_EQ(last_remote_, kClientTunnel) << "the egress check did not go through the tunnel";
  ASSERT_EQ(firewall_.calls.size(), 3u);
  EXPECT_EQ(firewall_.calls[0], "guard+control");
  EXPECT_EQ(firewall_.calls[1].rfind("endpoint 198.51.100.1:51820 from ", 0), 0u) << firewall_.calls[1];
  EXPECT_EQ(firewall_.calls[2], "tunnel-interface");
  // The provider resolver (the configuration's) on a single hop with the provider's DNS mode.
  EXPECT_EQ(dns_.set, dns_servers_for(session_.dns_configuration));

  // Traffic of other programs goes through the tunnel too, physical default route of metric 0 or not.
  EXPECT_EQ(capture("ip route get 1.1.1.1 | grep -o 'dev [^ ]*'"), "dev vuvo-wg");
  EXPECT_EQ(sh("ping -c 1 -W 3 " + std::string(kServerTunnel)), 0);
  EXPECT_EQ(capture("ip -o link show dev vuvo-wg | grep -o 'mtu [0-9]*'"), "mtu 1420");

  auto handshake = read_last_handshake(*session_.live->adapter);
  ASSERT_TRUE(handshake.has_value());

  // A plain bring-up of the same tunnel with wireguard-go and wg, for comparison.
  take_and_close_wireguard_tunnel(*facts_, session_);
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
                       " endpoint " + kProviderPhysical + ":51820 allowed-ips 0.0.0.0/0 && ip addr add " +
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
  std::printf("[ timing ] connect_wireguard to verified: %lld ms; plain wireguard-go + wg + ip + one HTTPS request: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<ms>(connected - started).count()),
              static_cast<long long>(std::chrono::duration_cast<ms>(plain_done - plain_started).count()));
}

TEST_F(WireGuardTunnelNetns, HealthEndsWhenThePeerIsSilentAndTimePasses) {
  auto report = connect();
  ASSERT_TRUE(report.has_value()) << report.error().code;
  WireGuardLive& live = *session_.live;
  const auto handshake = *read_last_handshake(*live.adapter);

  // The handshake window: exactly 180 s passes, a microsecond more is stale.
  clock_.set_system(handshake + std::chrono::seconds(180));
  EXPECT_TRUE(check_wireguard_egress(*backend_, *live.adapter, live.tunnel_address, live.access_token,
                                     live.control_address).has_value());
  clock_.set_system(handshake + std::chrono::seconds(180) + std::chrono::microseconds(1));
  EXPECT_EQ(check_wireguard_egress(*backend_, *live.adapter, live.tunnel_address, live.access_token,
                                   live.control_address).error().code, "handshake_stale");
  clock_.set_system(handshake - std::chrono::seconds(1));
  EXPECT_EQ(check_wireguard_egress(*backend_, *live.adapter, live.tunnel_address, live.access_token,
                                   live.control_address).error().code, "handshake_invalid");

  // The peer stops answering; health needs no traffic and holds until the verification is 300 s old.
  stop_server_peer();
  clock_.set_system(live.verified_at + std::chrono::seconds(300));
  EXPECT_TRUE(check_wireguard_tunnel_health(*backend_, session_).has_value());
  clock_.set_system(live.verified_at + std::chrono::seconds(301));
  EXPECT_FALSE(check_wireguard_tunnel_health(*backend_, session_).has_value());
  // The handshake no longer renews: a re-verification after the window fails and keeps health empty.
  clock_.set_system(handshake + std::chrono::seconds(181));
  public_ip_body_ = R"({"public_ip":"185.66.0.77"})";
  EXPECT_FALSE(verify_wireguard_tunnel(*backend_, session_, [] { return false; }).has_value());
  EXPECT_TRUE(session_.verification_pending);
  clock_.set_system(live.verified_at + std::chrono::seconds(10));
  EXPECT_FALSE(check_wireguard_tunnel_health(*backend_, session_).has_value());
}

TEST_F(WireGuardTunnelNetns, AFailedBringUpLeavesNoDeviceRouteOrProcess) {
  struct Case {
    const char* name;
    std::function<void(WireGuardTunnelNetns&)> arrange;
    const char* code;
  };
  const Case cases[] = {
      {"dns set", [](auto& t) { t.dns_.fail_at = "set"; }, "dns_unavailable"},
      {"dns not in effect", [](auto& t) { t.dns_.fail_at = "match"; }, "dns_unavailable"},
      {"dns probe", [](auto& t) { t.dns_.fail_at = "probe"; }, "dns_unavailable"},
      {"private egress", [](auto& t) { t.public_ip_body_ = R"({"public_ip":"10.8.0.2"})"; }, "verification_failed"},
      {"clock behind the handshake",
       [](auto& t) {
         t.follow_real_time_ = false;
         t.clock_.set_system(std::chrono::system_clock::now() - std::chrono::hours(1));
       },
       "handshake_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns_ = StubDns{};
    public_ip_body_ = R"({"public_ip":"185.66.0.77"})";
    follow_real_time_ = true;
    c.arrange(*this);
    auto report = connect();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().code, c.code);
    expect_nothing_left();
    EXPECT_TRUE(session_.verification_pending);
  }
}

TEST_F(WireGuardTunnelNetns, AProgramOffThePinIsRefusedBeforeAnyRequest) {
  std::FILE* f = std::fopen((service_dir_ / "wireguard-go").c_str(), "ab");
  std::fputc(0, f);
  std::fclose(f);
  auto report = connect();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().code, "backend_hash_mismatch");
  EXPECT_EQ(https_requests_.load(), 0);
  EXPECT_TRUE(firewall_.calls.empty());
  expect_nothing_left();
}

}  // namespace
}  // namespace vuvo::wgtest
