// connect_wireguard's decisions with every neighbour scripted: which control address it uses, which
// DNS servers go on the adapter, where it stops, and that whatever it created is gone after a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fixtures/fake_clock.h"
#include "platform/random.h"
#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::wireguard_tunnel {
namespace {

namespace fs = std::filesystem;

const Ipv4 kControl{{185, 66, 0, 10}};
const Ipv4 kServer{{198, 51, 100, 4}};
const Ipv4 kTunnel{{10, 66, 0, 2}};
const Ipv4 kConfigDns{{10, 66, 0, 1}};
constexpr std::uint32_t kPhysical = 2;
// FakeIp translates kAdapterLuid to this index and refuses any other LUID. The expected route in
// the custom DNS test names the index, while interface entries are looked up by LUID.
constexpr std::uint32_t kAdapterIndex = 9;
constexpr std::uint64_t kAdapterLuid = 0x0035000000000009ull;

// Every fake answers from a set of named faults; `log` keeps the order of the steps.
struct World {
  // Fault names are compared as exact text and nothing checks them against a list. A misspelt name
  // fires nowhere, the connect then succeeds, and the failure test stops at its ASSERT_FALSE.
  std::set<std::string> faults;
  std::vector<std::string> log;
  bool has(const std::string& f) const { return faults.contains(f); }
};

struct FakeFirewall final : TunnelFirewall {
  explicit FakeFirewall(World& world) : w(world) {}
  World& w;
  bool block = false;
  std::optional<std::optional<ControlException>> guard;
  Result<bool> is_guard_block_active() override { return block; }
  // The step is logged before the fault is tested, so a refused attempt still shows in the log.
  // `block` turns true only on success, and no method here turns it off again, so a second connect
  // in the same test finds the block in force. The log text is "guard" plus the permitted address,
  // or plain "guard" when no exception was passed.
  Result<void> apply_guard_filters(const std::optional<ControlException>& e) override {
    w.log.push_back(e ? "guard " + e->control_address.to_string() : "guard");
    if (w.has("guard")) return fail("firewall_failed");
    guard = e;
    block = true;
    return {};
  }
  Result<void> add_wireguard_endpoint_filter(Ipv4, std::uint16_t, std::uint16_t) override {
    w.log.push_back("endpoint filter");
    if (w.has("endpoint filter")) return fail("firewall_failed");
    return {};
  }
  Result<void> add_tunnel_interface_filter(std::uint64_t) override {
    if (w.has("tunnel filter")) return fail("firewall_failed");
    return {};
  }
  // A missing protection is reported as a successful call with the value false, not as an error,
  // so the caller has to look at the value as well as at the result.
  Result<bool> is_tunnel_protection_complete() override { return !w.has("protection"); }
  Result<void> apply_multihop_filters(const MultihopFilterRequest&) override {
    w.log.push_back("multihop filters");
    if (w.has("multihop filters")) return fail("firewall_failed");
    return {};
  }
};

struct FakeFacts final : NetworkFacts {
  explicit FakeFacts(World& world) : w(world) {}
  World& w;
  // The lookup fails unless a test assigns an address, so a connect that succeeds with this
  // default must have taken its control address from the session.
  Result<Ipv4> control = fail("control_unavailable");
  // One list per read; the last repeats.
  std::vector<std::vector<std::uint32_t>> physical{{kPhysical}};
  std::size_t physical_reads = 0;
  int entry_routes = 0;
  Result<Ipv4> resolve_control_address() override {
    w.log.push_back("resolve control");
    return control;
  }
  std::optional<std::vector<std::uint32_t>> list_physical_interfaces() override {
    // The post-increment hands the old count to std::min. With {{2}, {2, 3}} the first read gives
    // {2}, the second gives {2, 3}, and later reads stay at index 1. The list needs at least one
    // element, because size() - 1 wraps around on an empty vector.
    return physical[std::min(physical_reads++, physical.size() - 1)];
  }
  std::optional<std::vector<DefaultRoute>> scan_route_table(const std::vector<std::uint32_t>& interfaces) override {
    // "default route later" lets a scan succeed after the first interface read and fail once a
    // second read has happened. The fault therefore hits the re-check late in a connect rather
    // than the opening one. It depends on `physical_reads`, which has to be zero when the connect
    // begins.
    if (interfaces.empty() || (w.has("default route later") && physical_reads > 1)) return std::nullopt;
    return std::vector<DefaultRoute>{{interfaces.front(), 0}};
  }
  bool is_best_route_via_interface(std::uint64_t luid) override {
    return !w.has("best route") && luid == kAdapterLuid;
  }
  bool is_route_via_physical_interface(Ipv4, const std::vector<std::uint32_t>&) override {
    return !w.has("server via virtual");
  }
  bool is_route_via_entry(const EntryLeg&, Ipv4) override { return true; }
  // The counter goes up only when a route is really handed out, and delete_entry_route takes one
  // off without looking at which route it gets. A balance of 0 means one removal for each
  // addition; a leaked route leaves it above 0 and a double removal takes it below.
  Result<EntryRoute> add_entry_route(const EntryLeg& entry, Ipv4 destination) override {
    if (w.has("entry route")) return fail("entry_route_collision");
    ++entry_routes;
    return EntryRoute{entry, platform::RouteRow{destination, 32, entry.gateway, entry.interface_index, 1}, destination};
  }
  void delete_entry_route(const EntryRoute&) override { --entry_routes; }
};

struct FakeDns final : TunnelDns {
  explicit FakeDns(World& world) : w(world) {}
  World& w;
  std::optional<std::vector<Ipv4>> servers;
  int probes = 0;
  // The list is stored only on success, so after a failed call interface_dns_matches still
  // compares with the earlier list. An empty optional equals no list, and the comparison is
  // sensitive to order: the same two servers swapped do not match.
  Result<void> set_interface_dns(std::uint64_t, const std::vector<Ipv4>& list) override {
    if (w.has("dns set")) return fail("invalid_parameter");
    servers = list;
    return {};
  }
  bool interface_dns_matches(std::uint64_t, const std::vector<Ipv4>& list) override {
    return !w.has("dns match") && servers == list;
  }
  Result<void> verify_tunnel_dns(std::uint64_t, Ipv4, const std::vector<Ipv4>&, const CancelTest&) override {
    // Counted before the fault is tested, so the number tells whether the probe was attempted, not
    // whether it passed. An unchanged count is how a test sees that the probe was skipped.
    ++probes;
    if (w.has("dns probe")) return fail("dns_unavailable");
    return {};
  }
  bool routes_via_interface(std::uint64_t, const std::vector<Ipv4>&) override { return true; }
};

// Routes, addresses and interface entries kept per LUID.
struct FakeIp final : platform::IpHelper {
  explicit FakeIp(World& world) : w(world) {}
  World& w;
  std::vector<platform::RouteRow> routes;
  std::map<std::uint64_t, platform::IpInterfaceEntry> entries;
  Result<std::vector<platform::InterfaceRow>> interface_table() override { return fail("not_supported"); }
  Result<platform::InterfaceRow> interface_entry(std::uint64_t) override { return fail("not_supported"); }
  Result<std::uint32_t> luid_to_index(std::uint64_t luid) override {
    if (luid == kAdapterLuid) return kAdapterIndex;
    return fail("not_found");
  }
  Result<std::uint64_t> index_to_luid(std::uint32_t) override { return fail("not_found"); }
  Result<platform::Guid> luid_to_guid(std::uint64_t) override { return fail("not_found"); }
  Result<std::uint64_t> alias_to_luid(const std::string&) override { return fail("not_found"); }
  Result<std::vector<platform::RouteRow>> ipv4_route_table() override { return routes; }
  Result<std::uint32_t> best_interface(Ipv4) override { return fail("not_found"); }
  Result<void> create_route(const platform::RouteRow& r) override {
    if (w.has("route")) return fail("netlink_failed");
    routes.push_back(r);
    return {};
  }
  // Reports success but leaves `routes` untouched. The vector is thus a record of what was
  // created, not of what is installed now, and a test that expects an exact count has to look
  // before another connect can add to it.
  Result<void> delete_route(const platform::RouteRow&) override { return {}; }
  Result<std::vector<platform::UnicastAddressRow>> unicast_address_table() override { return fail("not_supported"); }
  Result<void> create_unicast_address(std::uint64_t, Ipv4, std::uint8_t) override {
    return fail("already_exists");  // counts as added
  }
  // operator[] makes a default entry for a LUID it has not seen, so code that reads, changes and
  // writes back an entry works on the first call without any setup.
  Result<platform::IpInterfaceEntry> get_ip_interface(std::uint64_t luid) override { return entries[luid]; }
  Result<void> set_ip_interface(std::uint64_t luid, const platform::IpInterfaceEntry& e) override {
    // Only the nested MTU is refused, so this fault has no effect on a single hop. Its row in the
    // failure table needs an entry leg for that reason.
    if (w.has("exit mtu") && e.mtu == kNestedTunnelMtu) return fail("netlink_failed");
    entries[luid] = e;
    return {};
  }
  Result<std::vector<std::string>> dns_servers() override { return std::vector<std::string>{}; }
};

// The driver owns this record and the adapter only refers to it, so a test can still read the
// final state after the adapter object has been destroyed.
struct AdapterRecord {
  platform::WireGuardAdapterState state = platform::WireGuardAdapterState::down;
  bool closed = false;
};

struct FakeAdapter final : platform::WireGuardAdapter {
  FakeAdapter(World& world, AdapterRecord& record, const platform::Clock& c) : w(world), r(record), clock(c) {}
  // Dropping the adapter counts as closing it. Code that merely resets its pointer passes the
  // open_adapters() check just like code that calls close() first, and doing both is harmless
  // because close() only sets a flag.
  ~FakeAdapter() override { close(); }
  World& w;
  AdapterRecord& r;
  const platform::Clock& clock;
  std::string name = "vuvo-wg";
  std::uint64_t luid() const override { return kAdapterLuid; }
  const std::string& system_name() const override { return name; }
  Result<void> set_configuration(const platform::WireGuardConfiguration&) override {
    if (w.has("set configuration")) return fail("configuration_failed");
    return {};
  }
  Result<void> set_state(platform::WireGuardAdapterState s) override {
    // Only the change to `up` can fail. Setting the adapter down still works under this fault, so
    // cleanup is free to bring it down.
    if (w.has("state up") && s == platform::WireGuardAdapterState::up) return fail("state_failed");
    r.state = s;
    return {};
  }
  Result<platform::WireGuardAdapterState> state() override { return r.state; }
  Result<std::vector<platform::WireGuardPeerStatus>> peers() override {
    platform::WireGuardPeerStatus peer;
    // The handshake is stamped with the fake clock's current system time, so it has age zero at
    // the moment of the query. Under "no handshake" the field keeps its default value.
    if (!w.has("no handshake")) peer.last_handshake = platform::windows_file_time(clock.system_now());
    return std::vector{peer};
  }
  void close() override { r.closed = true; }
};

// One object plays both the driver and the library it loads: load() returns the driver itself
// through shared_from_this(). That call throws unless a shared_ptr already owns the object, which
// is why the fixture creates it with make_shared instead of holding it as a plain member.
struct FakeDriver final : platform::WireGuardDriver, platform::WireGuardLibrary,
                          std::enable_shared_from_this<FakeDriver> {
  FakeDriver(World& world, const platform::Clock& c) : w(world), clock(c) {}
  World& w;
  const platform::Clock& clock;
  // Each record sits in its own allocation because FakeAdapter keeps a reference to it. Records
  // stored directly in the vector would move when it grows, leaving earlier adapters with dangling
  // references.
  std::vector<std::unique_ptr<AdapterRecord>> adapters;
  Result<std::shared_ptr<platform::WireGuardLibrary>> load(const fs::path&, const Sha256Digest&) override {
    if (w.has("load")) return fail("backend_load_failed");
    return std::shared_ptr<platform::WireGuardLibrary>(shared_from_this());
  }
  Result<std::unique_ptr<platform::WireGuardAdapter>> create_adapter(std::string_view, std::string_view,
                                                                     const platform::Guid&) override {
    if (w.has("create")) return fail("adapter_failed");
    adapters.push_back(std::make_unique<AdapterRecord>());
    return std::make_unique<FakeAdapter>(w, *adapters.back(), clock);
  }
  Result<std::unique_ptr<platform::WireGuardAdapter>> open_adapter(std::string_view) override {
    return fail("not_found");
  }
  int open_adapters() const {
    return static_cast<int>(std::count_if(adapters.begin(), adapters.end(), [](auto& a) { return !a->closed; }));
  }
};

struct FakeClient final : platform::HttpsClient {
  FakeClient(World& world, int& count) : w(world), requests(count) {}
  World& w;
  int& requests;
  Result<platform::HttpsResponse> send(const platform::HttpsRequest&) override {
    // The count lives in the connector, so it outlasts this client, and a request that then fails
    // to be sent is counted too. With status 500 the body stays the same, which leaves the status
    // alone to cause "verification_failed".
    ++requests;
    if (w.has("egress unreachable")) return fail("send_failed");
    platform::HttpsResponse r;
    r.status = w.has("egress status") ? 500 : 200;
    const std::string body = R"({"public_ip":"185.66.0.77"})";
    r.body = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return r;
  }
};

struct FakeConnector final : platform::HttpsConnector {
  explicit FakeConnector(World& world) : w(world) {}
  World& w;
  int requests = 0;
  Result<std::unique_ptr<platform::HttpsClient>> open(const platform::HttpsClientSettings&) override {
    return std::make_unique<FakeClient>(w, requests);
  }
};

class WireGuardTunnelUnit : public ::testing::Test {
 protected:
  WireGuardTunnelUnit() {
    // The random suffix keeps runs that share the temporary directory apart. The library file
    // written here has to exist before connect() runs, because connect() hashes it and
    // dereferences the result to get the expected digest.
    folder_ = fs::temp_directory_path() / ("vuvo-wgunit-" + random_.hex(6));
    fs::create_directories(folder_);
    std::ofstream(folder_ / kLibraryFile) << "library bytes";
    clock_.set_system(std::chrono::system_clock::now());
  }
  ~WireGuardTunnelUnit() override { fs::remove_all(folder_); }

  wireguard::WireGuardConfig configuration() const {
    wireguard::WireGuardConfig c;
    c.private_key.bytes.fill(7);
    c.addresses.push_back({IpAddress{kTunnel}, 32});
    c.tunnel_ipv4 = kTunnel;
    c.dns_servers = {kConfigDns};
    c.peer.endpoint = EndpointAddress{kServer, 51820};
    // A zero address with prefix length 0 covers the whole IPv4 range. It is the source of the
    // single default route that the custom DNS test expects on the adapter.
    c.peer.allowed_ips.push_back({IpAddress{Ipv4{}}, 0});
    return c;
  }

  // The backend is built anew for each call, while `session_`, the firewall's block and the log
  // carry over. Calling this twice therefore models a reconnect on the same session, and the
  // default cancel test lets it run to the end.
  Result<TunnelReport> connect(const CancelTest& cancelled = [] { return false; }) {
    WireGuardBackend backend{firewall_, facts_, dns_, ip_, *driver_, clock_, random_, api_,
                             [this](std::string_view, const SecretText&, Ipv4 control, const fs::path&)
                                 -> Result<wireguard::WireGuardConfig> {
                               world_.log.push_back("prepare " + control.to_string());
                               if (world_.has("prepare")) return fail("configuration_http_404");
                               return configuration();
                             },
                             [] { return std::optional<fs::path>("/svc/vuvo_service"); },
                             *sha256_file(folder_ / kLibraryFile)};
    auto report = connect_wireguard(backend, session_, "loc_aaaaaaaaaaaaaaaaaaaaaaaa", SecretText("t0ken"), folder_,
                                    cancelled);
    return report;
  }

  // Declared first because the fakes keep references to it: members are built in this order and
  // destroyed in reverse.
  World world_;
  platform::SystemRandom random_;
  vuvo::testing::FakeClock clock_;
  fs::path folder_;
  FakeFirewall firewall_{world_};
  FakeFacts facts_{world_};
  FakeDns dns_{world_};
  FakeIp ip_{world_};
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>(world_, clock_);
  FakeConnector connector_{world_};
  control_api::ControlApi api_{connector_, {}};
  // Declared after `driver_` so that it is destroyed earlier. An adapter still held by the session
  // writes to its AdapterRecord when it is closed, and the driver owns that record.
  WireGuardSession session_;
};

TEST_F(WireGuardTunnelUnit, ControlAddressComesFromTheRecordWhenTheLookupIsRefusedOrTheBlockIsOn) {
  // The route helpers refuse a private answer; the record's own address stays in use.
  session_.control_address = kControl;
  facts_.control = fail("control_unavailable");
  ASSERT_TRUE(connect().has_value());
  EXPECT_EQ(world_.log[0], "resolve control");
  EXPECT_EQ(world_.log[1], "guard 185.66.0.10");
  EXPECT_EQ(world_.log[2], "prepare 185.66.0.10");

  // With the block filters in force nothing is looked up and the kill switch is left as it is.
  world_.log.clear();
  EXPECT_TRUE(firewall_.block);
  // This differs from the address in the record on purpose. A lookup at this point would put
  // "resolve control" first in the log, and using its answer would change the address in the
  // "prepare" entry.
  facts_.control = Ipv4{{203, 0, 113, 77}};
  ASSERT_TRUE(connect().has_value());
  EXPECT_EQ(world_.log[0], "prepare 185.66.0.10");
}

TEST_F(WireGuardTunnelUnit, WithoutAControlAddressTheKillSwitchGoesOnAndNothingIsFetched) {
  auto report = connect();
  EXPECT_EQ(report.error().code, "control_unavailable");
  // The plain "guard" entry means the filters went in with no control exception. No "prepare"
  // entry follows, so the configuration callback was not called.
  EXPECT_EQ(world_.log, (std::vector<std::string>{"resolve control", "guard"}));
  EXPECT_EQ(driver_->adapters.size(), 0u);

  // Already blocked: no request and no second kill switch.
  world_.log.clear();
  EXPECT_EQ(connect().error().code, "control_unavailable");
  EXPECT_TRUE(world_.log.empty());
}

TEST_F(WireGuardTunnelUnit, CustomDnsReplacesTheConfigurationsServersOnASingleHopOnly) {
  session_.control_address = kControl;
  session_.dns_configuration = {DnsMode::custom, CustomDnsConfig{Ipv4{{9, 9, 9, 9}}, Ipv4{{149, 112, 112, 112}}}};
  ASSERT_TRUE(connect().has_value());
  EXPECT_EQ(dns_.servers, (std::vector<Ipv4>{Ipv4{{9, 9, 9, 9}}, Ipv4{{149, 112, 112, 112}}}));
  EXPECT_EQ(dns_.probes, 1);
  EXPECT_EQ(ip_.entries[kAdapterLuid].mtu, kTunnelMtu);
  EXPECT_EQ(ip_.entries[kAdapterLuid].metric, 0u);
  EXPECT_FALSE(ip_.entries[kAdapterLuid].use_automatic_metric);
  ASSERT_EQ(ip_.routes.size(), 1u);
  EXPECT_EQ(ip_.routes[0], (platform::RouteRow{Ipv4{}, 0, Ipv4{}, kAdapterIndex, kAllowedIpRouteMetric}));

  // The exit leg of a chain keeps the configuration's servers, skips the probe and carries MTU 1280.
  take_and_close_wireguard_tunnel(facts_, session_);
  session_.entry_leg = EntryLeg{0x0006000000000004ull, 4, Ipv4{{10, 8, 0, 1}}, Ipv4{{198, 51, 100, 20}}};
  ASSERT_TRUE(connect().has_value());
  EXPECT_EQ(dns_.servers, std::vector{kConfigDns});
  // The count is a running total: 1 came from the single hop above, so a value still at 1 shows
  // that the exit leg added no probe.
  EXPECT_EQ(dns_.probes, 1);
  EXPECT_EQ(ip_.entries[kAdapterLuid].mtu, kNestedTunnelMtu);
  EXPECT_EQ(facts_.entry_routes, 1);
  take_and_close_wireguard_tunnel(facts_, session_);
  EXPECT_EQ(facts_.entry_routes, 0);
}

TEST_F(WireGuardTunnelUnit, AFailureAtAnyStepLeavesNoAdapterNoLiveTunnelAndNoEntryRoute) {
  struct Case {
    const char* fault;
    const char* code;
    // "entry route", "multihop filters" and "exit mtu" can only strike with an entry leg. Other
    // rows set the flag as well, so that the entry route count is also checked when a later step
    // fails.
    bool exit_leg = false;
  };
  const Case cases[] = {
      {"prepare", "configuration_http_404"},
      {"server via virtual", "endpoint_route_precheck_failed"},
      {"endpoint filter", "guard_unavailable"},
      {"entry route", "entry_route_collision", true},
      {"multihop filters", "nested_guard_failed", true},
      {"load", "backend_load_failed", true},
      {"create", "adapter_failed", true},
      {"tunnel filter", "guard_unavailable", true},
      {"set configuration", "configuration_failed"},
      {"state up", "adapter_failed"},
      {"route", "adapter_route_failed", true},
      {"exit mtu", "adapter_mtu_failed", true},
      {"dns set", "dns_unavailable"},
      {"dns match", "dns_unavailable", true},
      {"protection", "guard_unavailable"},
      {"dns probe", "dns_unavailable"},
      {"egress unreachable", "tunnel_unreachable", true},
      {"egress status", "verification_failed"},
      {"no handshake", "handshake_missing"},
      {"default route later", "physical_route_unavailable", true},
      {"best route", "tunnel_route_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Assigning replaces the previous set, so exactly one fault is active in each round. Several
    // rows expect the same code, such as "guard_unavailable" for three different filter faults, so
    // the trace above is what tells them apart in a failed run.
    world_.faults = {c.fault};
    session_ = WireGuardSession{};
    session_.control_address = kControl;
    if (c.exit_leg) session_.entry_leg = EntryLeg{0x0006000000000004ull, 4, Ipv4{{10, 8, 0, 1}}, Ipv4{{198, 51, 100, 20}}};
    facts_.physical_reads = 0;
    auto report = connect();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().code, c.code);
    EXPECT_FALSE(session_.live);
    EXPECT_EQ(driver_->open_adapters(), 0);
    // The driver is shared by the rounds and its list keeps growing, so this also looks again at
    // the adapters of earlier rows.
    for (const auto& a : driver_->adapters) EXPECT_EQ(a->state, platform::WireGuardAdapterState::down);
    EXPECT_EQ(facts_.entry_routes, 0);
    // The kill switch stays in every outcome.
    EXPECT_TRUE(firewall_.block);
  }
}

TEST_F(WireGuardTunnelUnit, ANetworkChangeDuringTheConnectIsFoundAfterTheEgressCheck) {
  session_.control_address = kControl;
  // The first read sees only interface 2, and each later read sees 2 and 3. One request at the
  // connector shows that the egress check had already been sent when the difference was noticed.
  facts_.physical = {{kPhysical}, {kPhysical, 3}};  // Wi-Fi came up
  auto report = connect();
  EXPECT_EQ(report.error().code, "network_changed");
  EXPECT_EQ(connector_.requests, 1);
  EXPECT_EQ(driver_->open_adapters(), 0);
  EXPECT_TRUE(session_.verification_pending);
}

TEST_F(WireGuardTunnelUnit, CancellationAtEachCheckStopsAndLeavesNothing) {
  session_.control_address = kControl;
  // Count the checks of a connect that runs through.
  int checks = 0;
  // The comma operator counts the call and then yields false, so this run is never cancelled.
  ASSERT_TRUE(connect([&] { return ++checks, false; }).has_value());
  take_and_close_wireguard_tunnel(facts_, session_);
  // A lower bound on the count keeps the loop below from passing with few or no rounds if checks
  // disappear from the connect.
  ASSERT_GE(checks, 7);
  for (int at = 1; at <= checks; ++at) {
    SCOPED_TRACE(at);
    int seen = 0;
    // Only the check numbered `at` answers true; later ones answer false again, so a connect that
    // ignored that one answer would go on and succeed. The counted run switched the block on and
    // these runs find it on, so both paths need the same number of checks, or the last round would
    // not be cancelled.
    auto report = connect([&] { return ++seen == at; });
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().code, "operation_cancelled");
    EXPECT_FALSE(session_.live);
    EXPECT_EQ(driver_->open_adapters(), 0);
  }
}

}  // namespace
}  // namespace vuvo::wireguard_tunnel
