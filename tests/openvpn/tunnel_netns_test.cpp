// The connection routine end to end: Debian's openvpn as the provider's servers, the service's own
// openvpn run from the service folder on a device made by the tap tool, the control API reached
// before and through the tunnel. The firewall and the DNS probes are stand-ins here (the firewall has
// its own netns tests); everything else is real.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "dns/tunnel_dns.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_tunnel_services.h"
#include "fixtures/fake_worker_launcher.h"
#include "net_helpers/route_helpers.h"
#include "openvpn/ovpn_netns_fixture.h"
#include "openvpn_tunnel/linux_host.h"
#include "openvpn_tunnel/neighbours.h"
#include "openvpn_tunnel/openvpn_leg.h"
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "platform/dns_settings.h"
#include "platform/firewall.h"
#include "platform/https.h"
#include "platform/ip_helper.h"
#include "platform/tap.h"
#include "wfp/wfp.h"

namespace vuvo::openvpn_tunnel {
namespace {

using namespace ovpntest;

// Writes each filter call down as a short text, so that a test can compare the whole sequence at
// once. It enforces nothing, and both completeness checks answer true.
class RecordingFirewall final : public OpenVpnFirewall {
 public:
  std::vector<std::string> calls;
  Result<void> add_endpoint_dns_bootstrap_filters(const fs::path&) override { return note("bootstrap+"); }
  Result<void> remove_endpoint_dns_bootstrap_filters() override {
    // Noted before the failure is returned, so a second attempt at removal shows up as a second
    // "bootstrap-".
    note("bootstrap-");
    if (fail_bootstrap_removal) return fail("firewall_87");
    return ok();
  }
  bool fail_bootstrap_removal = false;
  Result<void> add_openvpn_endpoint_filter(Ipv4 server, std::uint16_t port, Transport transport,
                                           const fs::path& program) override {
    return note("endpoint " + server.to_string() + ":" + std::to_string(port) +
                (transport == Transport::openvpn_tcp ? "/tcp " : "/udp ") + program.filename().string());
  }
  Result<void> add_tunnel_interface_filter(std::uint64_t) override { return note("tunnel"); }
  Result<void> apply_multihop_filters(const MultihopFilterRequest&) override { return note("multihop"); }
  Result<bool> is_tunnel_protection_complete() override { return true; }
  Result<bool> is_multihop_protection_complete() override { return true; }

 private:
  Result<void> note(std::string call) {
    calls.push_back(std::move(call));
    return ok();
  }
};

// Reports filtering as neither running nor active on an interface, and accepts a request for a
// profile without doing anything.
class NoFiltering final : public dns::FilteringControl {
 public:
  bool running() override { return false; }
  bool is_filtering_active_for(std::uint64_t) override { return false; }
  Result<void> ensure_filter_profile(std::uint64_t, Ipv4, const dns::CancelTest&) override { return ok(); }
};

// Interface DNS through the platform store; the probes answered by the stand-in.
class ProbeStubDns final : public OpenVpnDns {
 public:
  // Keeps a reference, so the wrapped object must live longer than this one. The fixture declares
  // platform_dns_ above dns_, which gives that order on destruction.
  explicit ProbeStubDns(OpenVpnDns& real) : real_(real) {}
  Result<void> set_interface_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) override {
    return real_.set_interface_dns(luid, servers);
  }
  Result<bool> interface_dns_matches(std::uint64_t luid, const std::vector<Ipv4>& servers) override {
    return real_.interface_dns_matches(luid, servers);
  }
  bool routes_via_interface(std::uint64_t luid, const std::vector<Ipv4>& servers) override {
    return real_.routes_via_interface(luid, servers);
  }
  // Succeeds without sending a query. The count lets a test see that the verification step was
  // reached.
  Result<void> verify_tunnel_dns(std::uint64_t, Ipv4, const std::vector<Ipv4>&, const CancelTest&) override {
    ++probes;
    return ok();
  }
  // Holds the list of the latest call, replacing the one before, and then passes it on to be
  // recorded for real.
  Result<void> record_pushed_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) override {
    pushed = servers;
    return real_.record_pushed_dns(luid, servers);
  }
  int probes = 0;
  std::vector<Ipv4> pushed;

 private:
  OpenVpnDns& real_;
};

Result<EndpointAddress> resolve_literal(std::string_view host_and_port) {
  const auto colon = host_and_port.rfind(':');
  auto address = parse_ipv4(host_and_port.substr(0, colon));
  if (!address || colon == std::string_view::npos) return fail("endpoint_resolution_unavailable");
  return EndpointAddress{*address,
                         static_cast<std::uint16_t>(std::stoi(std::string(host_and_port.substr(colon + 1))))};
}

// Assembles the service's connection path on top of the two namespaces. The objects are built from
// the bottom up, because later ones are given references to earlier ones, and backend_ gathers
// them last. Tests call connect or connect_openvpn with it and keep the result in session_, so
// that TearDown can still close a tunnel when an assertion ends the test early.
class OpenVpnTunnelNetns : public OpenVpnNetns {
 public:
  void SetUp() override {
    OpenVpnNetns::SetUp();
    // A skip or a failed assertion in the base SetUp ends that call and not this one, so it has to
    // be asked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = root_ / "service";
    fs::create_directories(service_ / "openvpn");
    // The service runs its own copy, which lets service_openvpn_processes tell it from the
    // provider's servers, started from /usr/sbin/openvpn.
    fs::copy_file("/usr/sbin/openvpn", service_ / "openvpn" / "openvpn");
    ip_ = platform::make_ip_helper(platform::ip_helper_settings_for(root_));
    tap_ = platform::make_linux_tap_adapters(random_);
    // Has to come before backend_ is assembled, because it sets the host_ and the openvpn_pin_
    // that go into it.
    use_tap_tool(VUVO_TAPCTL);
    dns_settings_ = platform::make_dns_settings(root_);
    tunnel_dns_.emplace(*ip_, *dns_settings_, filtering_, random_,
                        dns::TunnelDnsSettings{provider_resolver_address(), kControlHost});
    platform_dns_.emplace(*tunnel_dns_, *dns_settings_, *ip_);
    dns_.emplace(*platform_dns_);
    // The resolver handed in here fails whenever it is asked. The tests pass the control address
    // as a literal, so no name has to be looked up.
    routes_.emplace(
        *ip_, [](std::string_view) -> Result<endpoint_dns::SocketAddress> { return fail("unused"); },
        kControlHost);
    network_.emplace(*routes_, *ip_);
    https_connector_ = platform::make_https_connector();
    api_.emplace(control_api::ControlApi{*https_connector_, {.ca_file = root_ / "ca.pem"}});
    backend_.emplace(OpenVpnBackend{firewall_,
                                    *network_,
                                    *dns_,
                                    *host_,
                                    *launcher_,
                                    owners_,
                                    clock_,
                                    random_,
                                    *api_,
                                    resolve_literal,
                                    [] { return std::optional<fs::path>("/usr/sbin/vuvo_service"); },
                                    OpenVpnPrograms{},
                                    openvpn_pin_,
                                    {},
                                    kHandshakeDeadline});
  }
  void TearDown() override {
    // Comes first, while the backend and the namespaces still exist. It also runs with an empty
    // session_, after a test that closed its tunnel or never got one.
    close_openvpn_session(std::move(session_));
    backend_.reset();
    OpenVpnNetns::TearDown();
  }

  // The tool at `source` shipped as the tap tool, and the host pinned to what now lies in the folder.
  void use_tap_tool(const fs::path& source) {
    const fs::path tool = service_ / "openvpn" / "vuvo-tapctl";
    // copy_file refuses an existing target, so the previous tool has to go first. On the first
    // call there is nothing to remove, and remove simply returns false.
    fs::remove(tool);
    fs::copy_file(source, tool);
    fs::permissions(tool, fs::perms::owner_all);
    LinuxHostSettings host_settings;
    for (const char* name : {"openvpn", "vuvo-tapctl"}) {
      // The digests are taken from the files as they lie in the folder now, so a tool swapped in
      // through this method is accepted, while a later change to either file is not.
      auto digest = sha256_file(service_ / "openvpn" / name);
      ASSERT_TRUE(digest.has_value());
      host_settings.pins.emplace_back(name, *digest);
    }
    // Index 0 is openvpn because the loop above names it first; swapping the two names would pin
    // the wrong program.
    openvpn_pin_ = host_settings.pins[0].second;
    // emplace builds the new host in the same storage, so the object that SetUp passed to backend_
    // keeps its address when a test changes the tool later.
    host_.emplace(*ip_, *tap_, *launcher_, host_settings);
  }

  // The role is left at its default, which gives a single tunnel; tests for entry and exit legs
  // fill in a request themselves. The request points at token_, which lives as long as the
  // fixture.
  Result<std::unique_ptr<OpenVpnSession>> connect(Transport transport, CancelTest cancelled = {}) {
    OpenVpnConnectRequest request;
    request.location_id = "loc_aaaaaaaaaaaaaaaaaaaaaaaa";
    request.access_token = &token_;
    request.transport = transport;
    request.control_address = *parse_ipv4(kControl);
    request.service_folder = service_;
    request.cancelled = std::move(cancelled);
    return connect_openvpn(*backend_, request);
  }

  // Compares the target of /proc/<pid>/exe with the service's own copy, so the provider's servers
  // are not counted.
  int service_openvpn_processes() const {
    const fs::path program = service_ / "openvpn" / "openvpn";
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // Entries that are not processes, and processes that end during the walk, give an error and
      // an empty path, which does not match the program.
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == program) ++count;
    }
    return count;
  }

  void expect_nothing_left() {
    EXPECT_FALSE(device_exists("vuvo-ovpn"));
    EXPECT_EQ(service_openvpn_processes(), 0);
    EXPECT_FALSE(fs::exists(service_ / "OpenVPN-Runtime" / "profile.ovpn"));
    EXPECT_FALSE(fs::exists(service_ / "OpenVPN-Runtime" / "management.pass"));
    // Asks the kernel which device it would use, without sending a packet. Once the tunnel's
    // routes are gone the answer must be the veth again.
    EXPECT_EQ(capture("ip route get 1.1.1.1 | grep -o 'dev [^ ]*'"), "dev " + phys_);
  }

  // A plain openvpn client against the same server, for the timing beside ours.
  double plain_client_connect_ms(const std::string& proto) {
    write_text(root_ / "plain-auth", std::string(kTunnelUser) + "\n" + kTunnelPassword + "\n");
    auto job = launcher_->create_job();
    if (!job) return -1;
    platform::ProcessSpec spec;
    spec.program = "/usr/sbin/openvpn";
    // --route-nopull keeps the pushed routes and DNS servers out of the client namespace, so this
    // run does not change the ground for the measured connect that follows.
    spec.arguments = {"--client",
                      "--dev",
                      "ovpl" + id_.substr(0, 6),
                      "--dev-type",
                      "tun",
                      "--proto",
                      proto,
                      "--remote",
                      kProviderPhysical,
                      "1194",
                      "--ca",
                      (root_ / "ca.pem").string(),
                      "--remote-cert-tls",
                      "server",
                      "--auth-user-pass",
                      (root_ / "plain-auth").string(),
                      "--data-ciphers",
                      "AES-256-GCM",
                      "--nobind",
                      "--route-nopull",
                      "--verb",
                      "3",
                      "--log",
                      (root_ / "plain.log").string()};
    const auto started = std::chrono::steady_clock::now();
    auto process = launcher_->start(spec, job->get());
    if (!process) return -1;
    // Stays at -1 when the log line does not appear within 3000 polls of 5 ms, about 15 seconds
    // plus the time for reading the log. The caller prints the number and asserts nothing about
    // it.
    double ms = -1;
    for (int i = 0; i < 3000; ++i) {
      if (capture("cat " + (root_ / "plain.log").string() + " 2>/dev/null")
              .find("Initialization Sequence Completed") != std::string::npos) {
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    (*job)->close();
    return ms;
  }

  fs::path service_;
  Sha256Digest openvpn_pin_{};
  SecretText token_{"access-t0ken"};
  std::unique_ptr<platform::IpHelper> ip_;
  std::unique_ptr<platform::TapAdapters> tap_;
  std::unique_ptr<platform::DnsSettings> dns_settings_;
  NoFiltering filtering_;
  std::optional<dns::TunnelDns> tunnel_dns_;
  std::optional<PlatformOpenVpnDns> platform_dns_;
  std::optional<ProbeStubDns> dns_;
  std::optional<net_helpers::RouteHelpers> routes_;
  std::optional<RouteHelperNetwork> network_;
  std::optional<LinuxOpenVpnHost> host_;
  ProcPortOwnerTable owners_;
  platform::SystemClock clock_;
  RecordingFirewall firewall_;
  std::unique_ptr<platform::HttpsConnector> https_connector_;
  std::optional<control_api::ControlApi> api_;
  std::optional<OpenVpnBackend> backend_;
  std::unique_ptr<OpenVpnSession> session_;
};

TEST_F(OpenVpnTunnelNetns, ConnectOverUdpAndTcpEndsVerifiedAndTeardownLeavesNothing) {
  for (Transport transport : {Transport::openvpn_udp, Transport::openvpn_tcp}) {
    const bool tcp = transport == Transport::openvpn_tcp;
    const double plain_ms = plain_client_connect_ms(tcp ? "tcp-client" : "udp");
    // Both transports share one fixture, so the record is emptied for the second round to compare
    // against the same list.
    firewall_.calls.clear();
    const auto started = std::chrono::steady_clock::now();
    auto session = connect(transport);
    const double ours_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(session.has_value()) << session.error().code << " " << session.error().message;
    session_ = std::move(*session);
    std::printf("[ timing ] %s: connect to verified %.0f ms; plain openvpn client connect %.0f ms\n",
                tcp ? "tcp" : "udp", ours_ms, plain_ms);

    EXPECT_EQ(session_->egress_address.to_string(), kEgress);
    // A default time_point is the epoch, which here stands for a time that was never set.
    EXPECT_NE(session_->verified_at, std::chrono::system_clock::time_point{});
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(public_ip_sources_.empty());
      // The public-address request went through the tunnel, from the tunnel's own address.
      EXPECT_EQ(public_ip_sources_.back(), session_->tunnel_address.to_string());
      EXPECT_TRUE(public_ip_sources_.back().starts_with(tcp ? "10.9.0." : "10.8.0."));
    }
    // The order matters as much as the content: the bootstrap filters are gone before the server
    // gets its permit, and the permit for the tunnel interface comes last.
    EXPECT_EQ(firewall_.calls, (std::vector<std::string>{"bootstrap+", "bootstrap-",
                                                         std::string("endpoint ") + kProviderPhysical +
                                                             ":1194" + (tcp ? "/tcp" : "/udp") + " openvpn",
                                                         "tunnel"}));
    // The pushed servers were recorded once each and in order; the tunnel carries the configured one.
    ASSERT_EQ(dns_->pushed.size(), 2u);
    EXPECT_EQ(dns_->pushed[0].to_string(), "10.8.0.53");
    EXPECT_EQ(dns_->pushed[1].to_string(), "9.9.9.9");
    EXPECT_EQ(session_->dns_servers, (std::vector<Ipv4>{provider_resolver_address()}));
    EXPECT_TRUE(*dns_->interface_dns_matches(session_->tunnel_luid, session_->dns_servers));
    // The counter is not reset between the rounds, so one probe per connect gives 1 after UDP and
    // 2 after TCP.
    EXPECT_EQ(dns_->probes, tcp ? 2 : 1);
    EXPECT_FALSE(fs::exists(service_ / "OpenVPN-Runtime" / "profile.ovpn"));
    EXPECT_FALSE(fs::exists(service_ / "OpenVPN-Runtime" / "management.pass"));
    // Read, write and search for the owner and nothing for anyone else, which is mode 0700.
    EXPECT_EQ(fs::status(service_ / "OpenVPN-Runtime").permissions() & fs::perms::all, fs::perms::owner_all);
    auto report = check_openvpn_tunnel_health(*backend_, *session_);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->egress_address, kEgress);
    EXPECT_EQ(report->server_address.to_string(), kProviderPhysical);
    // The servers and the plain client run from /usr/sbin/openvpn, so the one process found here
    // is the tunnel's own.
    EXPECT_EQ(service_openvpn_processes(), 1);

    close_openvpn_session(std::move(session_));
    expect_nothing_left();
    EXPECT_TRUE(fs::is_directory(service_ / "OpenVPN-Runtime"));
  }
}

TEST_F(OpenVpnTunnelNetns, AReconnectSeenByTheReaderFailsHealthAndVerification) {
  auto session = connect(Transport::openvpn_udp);
  ASSERT_TRUE(session.has_value()) << session.error().code;
  session_ = std::move(*session);
  ASSERT_TRUE(check_openvpn_tunnel_health(*backend_, *session_).has_value());
  // A restart of the tunnel inside openvpn: it keeps running, but the tunnel left the connected state.
  ASSERT_TRUE(session_->management->send("signal SIGUSR1\n").has_value());
  // The flag changes some time after the signal, so it is polled for up to 100 times 20 ms, about
  // two seconds.
  for (int i = 0; i < 100 && session_->connected->load(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(session_->connected->load());
  // The process is still running, so the failed health check below must come from the state of the
  // tunnel and not from a dead program.
  EXPECT_EQ(service_openvpn_processes(), 1);
  EXPECT_FALSE(check_openvpn_tunnel_health(*backend_, *session_).has_value());
  auto verified = verify_openvpn_tunnel(*backend_, *session_, {});
  ASSERT_FALSE(verified.has_value());
  // Either code counts as a refusal; the test leaves open which check meets the restart first.
  EXPECT_TRUE(verified.error().code == "openvpn_not_connected" ||
              verified.error().code == "tunnel_route_failed")
      << verified.error().code;
  close_openvpn_session(std::move(session_));
  expect_nothing_left();
}

TEST_F(OpenVpnTunnelNetns, AWrongCredentialGivesItsCodeAndLeavesNothing) {
  // Changes what the control API hands out, while expected-credentials keeps the old password. The
  // profile is fetched normally and the server then refuses the login.
  tunnel_password_ = "not-the-password";
  auto session = connect(Transport::openvpn_udp);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().code, "openvpn_auth_failed") << session.error().message;
  expect_nothing_left();
}

TEST_F(OpenVpnTunnelNetns, CancellationDuringTheManagementWaitLeavesNothing) {
  stop_servers();  // the control API answers, the tunnel never comes up
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(1500ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto session = connect(Transport::openvpn_udp, [&] { return cancel.load(); });
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().code, "operation_cancelled");
  // The flag goes up after 1.5 seconds, which leaves about as long again for the wait to notice it
  // and for everything to be undone.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  expect_nothing_left();
}

TEST_F(OpenVpnTunnelNetns, AnAdapterWhoseIdentityIsUnreadableIsDeletedAllTheSame) {
  use_tap_tool(VUVO_FAKE_TAPCTL);
  // The fake tool prints this text in place of a braced identity. Without braces it cannot be read
  // as one, although the adapter has been made by then and has to be found some other way.
  write_text(service_ / "openvpn" / "tapctl-output", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 created\n");
  auto session = connect(Transport::openvpn_udp);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().code, "adapter_identity_failed");
  expect_nothing_left();
  fs::remove(service_ / "openvpn" / "tapctl-output");
  // The name is free again: the next connect is not blocked by the leftover.
  auto next = connect(Transport::openvpn_udp);
  ASSERT_TRUE(next.has_value()) << next.error().code;
  session_ = std::move(*next);
}

TEST_F(OpenVpnTunnelNetns, EarlyFailuresSetNothingUp) {
  // Bootstrap filters that will not go: tried twice, then the call fails although the profile was fine.
  firewall_.fail_bootstrap_removal = true;
  auto stuck = connect(Transport::openvpn_udp);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().code, "guard_unavailable");
  // The failed removal ends the call: no endpoint or tunnel permit follows the second attempt.
  EXPECT_EQ(firewall_.calls, (std::vector<std::string>{"bootstrap+", "bootstrap-", "bootstrap-"}));
  firewall_.fail_bootstrap_removal = false;

  // An exit leg without its entry stops before anything is bound or created.
  firewall_.calls.clear();
  OpenVpnConnectRequest request;
  request.location_id = "loc_aaaaaaaaaaaaaaaaaaaaaaaa";
  request.access_token = &token_;
  request.control_address = *parse_ipv4(kControl);
  request.service_folder = service_;
  request.role = OpenVpnRole::Exit;
  auto orphan = connect_openvpn(*backend_, request);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().code, "entry_unhealthy");
  // The request got past the bootstrap step and was refused before a server permit was asked for.
  EXPECT_EQ(firewall_.calls, (std::vector<std::string>{"bootstrap+", "bootstrap-"}));

  // A program file that differs from its pin: nothing is asked of anyone.
  firewall_.calls.clear();
  // The pin was taken in SetUp, so one byte added now is enough for a mismatch.
  std::ofstream(service_ / "openvpn" / "openvpn", std::ios::app) << "x";
  auto tampered = connect(Transport::openvpn_udp);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().code, "openvpn_hash_mismatch");
  EXPECT_TRUE(firewall_.calls.empty());
  // The three failures share one fixture, and closing a tunnel leaves its folder in place. A
  // missing folder here therefore speaks for the two earlier calls as well.
  EXPECT_FALSE(fs::exists(service_ / "OpenVPN-Runtime"));
  EXPECT_FALSE(fs::exists(service_ / "OpenVPN-Exit-Runtime"));
  expect_nothing_left();
}

TEST_F(OpenVpnTunnelNetns, AnEntryLegKeepsThePushedGatewayAndServersUnverified) {
  OpenVpnConnectRequest request;
  request.location_id = "loc_aaaaaaaaaaaaaaaaaaaaaaaa";
  request.access_token = &token_;
  request.control_address = *parse_ipv4(kControl);
  request.service_folder = service_;
  request.role = OpenVpnRole::Entry;
  std::size_t public_ip_before = 0;
  {
    std::lock_guard lock(mutex_);
    // Counted beforehand so that the comparison after the connect shows whether this leg asked for
    // its public address.
    public_ip_before = public_ip_sources_.size();
  }
  auto session = connect_openvpn(*backend_, request);
  ASSERT_TRUE(session.has_value()) << session.error().code;
  session_ = std::move(*session);
  EXPECT_TRUE(session_->entry_gateway_known);
  EXPECT_EQ(session_->entry_gateway.to_string(), "10.8.0.1");
  // An entry leg keeps the servers that were pushed, with the duplicate dropped, where a single
  // tunnel ends up with the configured resolver.
  EXPECT_EQ(session_->dns_servers, (std::vector<Ipv4>{*parse_ipv4("10.8.0.53"), *parse_ipv4("9.9.9.9")}));
  // The pushed servers are on the interface, as the chain's health check expects.
  EXPECT_TRUE(*dns_->interface_dns_matches(session_->tunnel_luid, session_->dns_servers));
  // The server permit is the last call, so an entry leg asks for no permit for its tunnel
  // interface.
  EXPECT_EQ(firewall_.calls.back(), std::string("endpoint ") + kProviderPhysical + ":1194/udp openvpn");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(public_ip_sources_.size(), public_ip_before) << "an entry leg is verified only with its chain";
  }
  auto leg = check_openvpn_session_alive(*backend_, *session_);
  ASSERT_TRUE(leg.has_value());
  EXPECT_EQ(leg->gateway.to_string(), "10.8.0.1");
  EXPECT_EQ(leg->server_address.to_string(), kProviderPhysical);
  EXPECT_EQ(leg->adapter_luid, session_->tunnel_luid);
  close_openvpn_session(std::move(session_));
  EXPECT_FALSE(device_exists("vuvo-ovpn"));
  EXPECT_EQ(service_openvpn_processes(), 0);
}

TEST_F(OpenVpnTunnelNetns, TheManagersLegCarriesTheSessionItsHealthAndItsCancellation) {
  testing::FakeTunnelServices services;
  testing::FakeWorkerLauncher workers;
  testing::FakeClock manager_clock;
  auto manager = std::make_shared<manager::ConnectionManager>(
      manager::ManagerSettings{service_, kControlHost, std::nullopt}, services, workers, manager_clock);
  manager::LegRequest request;
  request.location_id = "loc_aaaaaaaaaaaaaaaaaaaaaaaa";
  request.access_token = &token_;
  request.transport = Transport::openvpn_tcp;
  request.control_address = *parse_ipv4(kControl);
  request.data_folder = service_;
  // Takes the generation as it is now. Raising manager->generation later makes this object report
  // a cancellation without anything being called on it.
  const manager::Cancellation cancel(*manager, manager->generation.load());
  auto leg = connect_openvpn_leg(*backend_, request, cancel);
  ASSERT_TRUE(leg.has_value()) << leg.error().code;
  EXPECT_EQ((*leg)->transport(), Transport::openvpn_tcp);
  auto report = (*leg)->check_health();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->backend_type, Transport::openvpn_tcp);
  EXPECT_EQ(report->process_id, (*leg)->process_id());
  EXPECT_EQ(report->connected_flag, (*leg)->connected_flag());
  EXPECT_FALSE((*leg)->entry_leg().has_value()) << "a single tunnel offers no entry";
  // The tunnel itself is still up, so the refusal that follows comes from the changed generation.
  ++manager->generation;
  auto verified = (*leg)->verify(cancel);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().code, "operation_cancelled");
  // Resets the pointer inside the result. Destroying the leg has to close the whole session, since
  // nothing else in this test does.
  leg->reset();
  expect_nothing_left();
}

// The same connect under the real kill switch: nftables in the client namespace, the service (this
// test program) and the OpenVPN program each carrying their firewall identity by cgroup.
class OpenVpnUnderKillSwitch : public OpenVpnTunnelNetns {
 public:
  void SetUp() override {
    OpenVpnTunnelNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_text(root_ / "etc" / "resolv.conf", std::string("nameserver ") + kProviderPhysical + "\n");
    ASSERT_NO_FATAL_FAILURE(cgroups_.create("vuvo-ovpn-test-" + id_));
    // Remembered before place_process moves this process, because TearDown has to put it back
    // there.
    original_cgroup_ = cgroups_.own_cgroup();
    platform::LinuxFirewallOptions options;
    options.root = root_;
    options.cgroup2_mount = cgroups_.base();
    // Turns a failed lookup into an empty optional, the form that the firewall options expect.
    options.luid_to_index = [this](std::uint64_t luid) -> std::optional<std::uint32_t> {
      auto index = ip_->luid_to_index(luid);
      return index ? std::optional<std::uint32_t>(*index) : std::nullopt;
    };
    firewall_.emplace(options, sink_);
    self_ = fs::canonical("/proc/self/exe");
    wfp::WfpSettings settings = wfp::default_wfp_settings(root_);
    // The program the guard names must exist for its identity to be taken.
    fs::create_directories(settings.desktop_program.parent_path());
    write_text(settings.desktop_program, "#!/bin/sh\n");
    settings.own_program_path = [this] { return std::optional<fs::path>(self_); };
    wfp_.emplace(*firewall_, settings);
    real_firewall_.emplace(*wfp_);
    auto job_options = openvpn_job_options(*firewall_, service_);
    ASSERT_TRUE(job_options.has_value()) << job_options.error().code;
    // The service's own traffic leaves as the service: this process joins its program cgroup.
    ASSERT_EQ(firewall_->place_process(::getpid(), self_), 0u);
    // Set once the move has succeeded, so that TearDown does not write to the old cgroup after a
    // SetUp that stopped earlier.
    placed_ = true;
    // Replaces the backend from the base SetUp, which used the recording firewall. This one also
    // names the test program as the service and starts openvpn with the job options that carry its
    // firewall identity.
    backend_.emplace(OpenVpnBackend{*real_firewall_, *network_, *dns_, *host_, *launcher_, owners_, clock_,
                                    random_, *api_, resolve_literal,
                                    [this] { return std::optional<fs::path>(self_); }, OpenVpnPrograms{},
                                    openvpn_pin_, *job_options, kHandshakeDeadline});
  }
  void TearDown() override {
    close_openvpn_session(std::move(session_));
    backend_.reset();
    // The guard filters are taken down while wfp_ and firewall_ still exist. The three objects
    // then go in the reverse of the order they were built in, since each was made from the next.
    if (wfp_) (void)wfp_->reset_guard_filters();
    real_firewall_.reset();
    wfp_.reset();
    firewall_.reset();
    // The kernel does not remove a cgroup that still has a process in it, so this process must
    // leave before cgroups_.remove() at the end.
    if (placed_) write_text(original_cgroup_ / "cgroup.procs", std::to_string(::getpid()) + "\n");
    OpenVpnTunnelNetns::TearDown();
    cgroups_.remove();
  }

  fs::path original_cgroup_, self_;
  testing::TestCgroups cgroups_;
  bool placed_ = false;
  platform::NftablesSink sink_;
  std::optional<platform::LinuxFirewall> firewall_;
  std::optional<wfp::Wfp> wfp_;
  std::optional<WfpOpenVpnFirewall> real_firewall_;
};

TEST_F(OpenVpnUnderKillSwitch, ConnectsVerifiedWhileEverythingElseStaysBlocked) {
  // The guard is in force before the connect starts, so fetching the profile, the handshake and
  // the verification all have to get through on their own permits.
  auto guard = wfp_->apply_guard_filters(wfp::GuardRequest{*parse_ipv4(kControl), self_});
  ASSERT_TRUE(guard.has_value()) << guard.error() << " " << firewall_->options().root;
  // The kill switch is real: the service itself reaches the server's address only through its permit.
  EXPECT_NE(sh(std::string("ping -n -c1 -W1 ") + kProviderPhysical), 0);

  auto session = connect(Transport::openvpn_udp);
  ASSERT_TRUE(session.has_value()) << session.error().code << " " << session.error().message;
  session_ = std::move(*session);
  EXPECT_EQ(session_->egress_address.to_string(), kEgress);
  EXPECT_TRUE(*wfp_->is_tunnel_protection_complete());
  ASSERT_TRUE(check_openvpn_tunnel_health(*backend_, *session_).has_value());
  // Through the tunnel everything passes; beside it only openvpn reaches its server.
  EXPECT_EQ(sh(std::string("ping -n -c1 -W2 ") + kControl), 0);
  // -I ties ping to the veth and so goes round the tunnel's routes; a reply here would mean that
  // traffic passes beside the tunnel.
  EXPECT_NE(sh(std::string("ping -n -c1 -W1 -I ") + phys_ + " " + kProviderPhysical), 0);
  close_openvpn_session(std::move(session_));
  expect_nothing_left();
}

}  // namespace
}  // namespace vuvo::openvpn_tunnel
