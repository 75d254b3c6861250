// The backends' glue without a network: the WireGuard report in the manager's form, the chain's host
// route rule and the program-file checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backends/dispatch_bindings.h"
#include "backends/entry_routes.h"
#include "backends/openvpn_adapter_dns.h"
#include "backends/program_jobs.h"
#include "backends/wireguard_leg.h"
#include "fixtures/fake_tunnel_services.h"
#include "openvpn_tunnel/linux_host.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/tap.h"

namespace vuvo::backends {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so the text must be a well-formed dotted address.
Ipv4 ip(const char* text) { return *parse_ipv4(text); }

// Fills the input with values that differ from each other, so a field that is dropped or copied
// into the wrong place shows up in the comparison.
TEST(WireGuardReport, BecomesTheManagersReportWithItsBackendAndNothingItCannotKnow) {
  wireguard_tunnel::TunnelReport in;
  in.connected_at_ms = 1'700'000'000'123;
  in.location_id = "loc_AAAAAAAAAAAAAAAAAAAAAAAA";
  in.egress_address = "185.66.0.77";
  in.physical_interfaces = {2, 7};
  in.default_routes = {{2, 0}, {7, 100}};
  // In seconds, while connected_at_ms counts milliseconds: this moment lies 99.877 s after the
  // connection, so the two times cannot stand in for each other.
  in.verified_at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100));
  in.tunnel_luid = 0x0006'0000'0000'0011;
  in.server_address = ip("198.51.100.4");

  const manager::TunnelReport out = to_manager_report(in);
  EXPECT_EQ(out.connected_at_ms, in.connected_at_ms);
  EXPECT_EQ(out.location_id, in.location_id);
  EXPECT_EQ(out.egress_address, in.egress_address);
  EXPECT_EQ(out.physical_interfaces, in.physical_interfaces);
  // A fatal check, because the next line indexes the second route and must not run on a shorter
  // list.
  ASSERT_EQ(out.default_routes.size(), 2u);
  // The second route is the telling one: 7 and 100 differ and neither is zero, so swapped or lost
  // members would be noticed.
  EXPECT_EQ(out.default_routes[1], (manager::DefaultRoute{7, 100}));
  EXPECT_EQ(out.verified_at, in.verified_at);
  EXPECT_EQ(out.tunnel_luid, in.tunnel_luid);
  EXPECT_EQ(out.server_address, in.server_address);
  EXPECT_EQ(out.backend_type, Transport::wireguard);
  // A WireGuard tunnel has no process to watch, and the chain parts are the manager's to fill.
  EXPECT_FALSE(out.process_id.has_value());
  // Without a process there is also no flag through which one could report its connection, hence
  // the null pointer.
  EXPECT_EQ(out.connected_flag, nullptr);
  EXPECT_FALSE(out.multihop.has_value());
  EXPECT_FALSE(out.multihop_route.has_value());
}

TEST(WireGuardReport, EntryKeepsEveryFieldOfTheChainsEntry) {
  // Gateway and server are both addresses and would be easy to swap in the conversion, so they get
  // different values here.
  const manager::EntryLeg entry{0x0006'0000'0000'0009, 9, ip("10.8.0.1"), ip("198.51.100.4")};
  const auto wg = to_wireguard_entry(entry);
  EXPECT_EQ(wg.adapter_luid, entry.luid);
  EXPECT_EQ(wg.interface_index, entry.index);
  EXPECT_EQ(wg.gateway, entry.gateway);
  EXPECT_EQ(wg.server_address, entry.server);
}

// The route table as the chain rule sees it; creation and removal are recorded.
class RouteTable final : public platform::IpHelper {
 public:
  // Public so that a test can seed rows beforehand and inspect them afterwards; ipv4_route_table
  // hands out a copy of them.
  std::vector<platform::RouteRow> routes;
  bool refuse_create = false;
  std::vector<platform::RouteRow> deleted;

  // The queries that answer not_supported have no scripted value. Only the route table, route
  // creation and removal, and the empty DNS server list succeed.
  Result<std::vector<platform::InterfaceRow>> interface_table() override { return fail("not_supported"); }
  Result<platform::InterfaceRow> interface_entry(std::uint64_t) override { return fail("not_supported"); }
  Result<std::uint32_t> luid_to_index(std::uint64_t) override { return fail("not_supported"); }
  Result<std::uint64_t> index_to_luid(std::uint32_t) override { return fail("not_supported"); }
  Result<platform::Guid> luid_to_guid(std::uint64_t) override { return fail("not_supported"); }
  Result<std::uint64_t> alias_to_luid(const std::string&) override { return fail("not_supported"); }
  Result<std::vector<platform::RouteRow>> ipv4_route_table() override { return routes; }
  Result<std::uint32_t> best_interface(Ipv4) override { return fail("not_supported"); }
  Result<void> create_route(const platform::RouteRow& row) override {
    // Refuses before the row is stored, so a failed creation leaves the table as it was.
    if (refuse_create) return fail("netlink_failed");
    routes.push_back(row);
    return {};
  }
  Result<void> delete_route(const platform::RouteRow& row) override {
    // Recorded before the erase, so the attempt is visible even when no row matches. Removing an
    // absent row still succeeds, and every row equal to the given one goes.
    deleted.push_back(row);
    std::erase(routes, row);
    return {};
  }
  Result<std::vector<platform::UnicastAddressRow>> unicast_address_table() override {
    return fail("not_supported");
  }
  Result<void> create_unicast_address(std::uint64_t, Ipv4, std::uint8_t) override {
    return fail("not_supported");
  }
  Result<platform::IpInterfaceEntry> get_ip_interface(std::uint64_t) override {
    return fail("not_supported");
  }
  Result<void> set_ip_interface(std::uint64_t, const platform::IpInterfaceEntry&) override {
    return fail("not_supported");
  }
  Result<std::vector<std::string>> dns_servers() override { return std::vector<std::string>{}; }
};

constexpr std::uint64_t kEntryLuid = 0x0006'0000'0000'0009;
constexpr std::uint32_t kEntryIndex = 9;

EntryRouteTarget good_target() {
  return {kEntryLuid, kEntryIndex, ip("10.8.0.1"), ip("198.51.100.4"), ip("185.66.0.20")};
}

// Each case breaks a single rule, so a refusal can be traced to that rule. All of them are
// expected to give the same error code; the case name in the failure message tells them apart.
TEST(EntryRoute, UnusableEntryDestinationOrGatewayIsRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(EntryRouteTarget&);
  };
  const Case cases[] = {
      {"entry LUID 0", [](EntryRouteTarget& t) { t.entry_luid = 0; }},
      {"entry index 0", [](EntryRouteTarget& t) { t.entry_index = 0; }},
      {"the entry server itself", [](EntryRouteTarget& t) { t.destination = t.entry_server; }},
      {"destination 0.0.0.0", [](EntryRouteTarget& t) { t.destination = Ipv4{}; }},
      {"destination loopback", [](EntryRouteTarget& t) { t.destination = ip("127.0.0.9"); }},
      {"destination multicast", [](EntryRouteTarget& t) { t.destination = ip("239.1.2.3"); }},
      {"gateway 0.0.0.0", [](EntryRouteTarget& t) { t.gateway = Ipv4{}; }},
      {"gateway loopback", [](EntryRouteTarget& t) { t.gateway = ip("127.0.0.1"); }},
      {"gateway multicast", [](EntryRouteTarget& t) { t.gateway = ip("224.0.0.1"); }},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so a row left behind by one case cannot hide or cause a failure in
    // the next.
    RouteTable table;
    testing::FakeTunnelServices services;
    EntryRouteTarget target = good_target();
    c.change(target);
    auto made = add_entry_host_route(table, services, target);
    ASSERT_FALSE(made.has_value()) << c.what;
    EXPECT_EQ(made.error().code, "invalid_multihop_route") << c.what;
    // The table would accept a creation here, so an empty one shows that the refusal came before
    // any route was added or that nothing was left behind.
    EXPECT_TRUE(table.routes.empty()) << c.what;
  }
}

// The existing row matches the wanted one in destination, prefix, gateway and interface and
// differs in the metric alone, 40 against 1. It is expected to be neither adopted nor replaced,
// and the caller gets an error of its own for this.
TEST(EntryRoute, AnEqualRouteUnderAnotherMetricIsACollisionAndStays) {
  RouteTable table;
  testing::FakeTunnelServices services;
  const platform::RouteRow existing{ip("185.66.0.20"), 32, ip("10.8.0.1"), kEntryIndex, 40};
  table.routes = {existing};
  auto made = add_entry_host_route(table, services, good_target());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, "entry_route_collision");
  EXPECT_EQ(table.routes, std::vector<platform::RouteRow>{existing});
  // Checked as well as the routes, because a row deleted and then created again would leave the
  // same table.
  EXPECT_TRUE(table.deleted.empty());
}

// The table fails with netlink_failed, yet the caller is expected to see entry_route_failed: the
// platform's code is replaced by one that names the step.
TEST(EntryRoute, RefusedCreationFails) {
  RouteTable table;
  table.refuse_create = true;
  testing::FakeTunnelServices services;
  auto made = add_entry_host_route(table, services, good_target());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, "entry_route_failed");
}

// Creation succeeds here and the check of the path afterwards fails. The new row must then be
// removed again, or a route would stay behind with no caller holding it for a later removal.
TEST(EntryRoute, ARouteThatDoesNotLeaveThroughTheEntryIsTakenBack) {
  RouteTable table;
  testing::FakeTunnelServices services;
  // The fake now reports that traffic to the exit does not leave through the entry, although the
  // route was created.
  services.with([](auto& s) { s.route_via_entry = false; });
  auto made = add_entry_host_route(table, services, good_target());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, "exit_transport_not_entry");
  EXPECT_TRUE(table.routes.empty());
  // An empty table alone could also mean that nothing was created; the recorded deletion shows
  // that the roll-back ran.
  ASSERT_EQ(table.deleted.size(), 1u);
}

TEST(EntryRoute, HostRouteThroughTheEntryGatewayWithMetricOne) {
  RouteTable table;
  testing::FakeTunnelServices services;
  auto made = add_entry_host_route(table, services, good_target());
  ASSERT_TRUE(made.has_value()) << made.error().code;
  // Prefix 32 limits the route to the one exit address, and the last member, 1, is the metric.
  EXPECT_EQ(*made, (platform::RouteRow{ip("185.66.0.20"), 32, ip("10.8.0.1"), kEntryIndex, 1}));
  EXPECT_EQ(table.routes, std::vector<platform::RouteRow>{*made});

  // Both backends' forms keep the row for the removal when the exit leg goes.
  IpHelperEntryRoutes wireguard_routes(table, services);
  // The direct call above left its row in the table; without this the second add would meet an
  // existing route to the same destination.
  table.routes.clear();
  auto route = wireguard_routes.add_entry_route({kEntryLuid, kEntryIndex, ip("10.8.0.1"), ip("198.51.100.4")},
                                                ip("185.66.0.20"));
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->destination, ip("185.66.0.20"));
  // The table erases only rows equal to the one it is given, so it ends up empty only if the
  // returned route kept enough to rebuild the whole row, metric included.
  wireguard_routes.delete_entry_route(*route);
  EXPECT_TRUE(table.routes.empty());
}

// Records where each job was asked to be made.
class RecordingLauncher final : public platform::ProcessLauncher {
 public:
  // One entry per create_job call, in call order; an empty path means that the options named no
  // parent.
  std::vector<fs::path> parents;
  Result<std::unique_ptr<platform::Job>> create_job(const platform::JobOptions& options) override {
    parents.push_back(options.cgroup_parent);
    // Fails after recording, so no real cgroup is needed and the tests can ignore the result.
    return fail("job_failed", "recorded only");
  }
  Result<std::unique_ptr<platform::Process>> start(const platform::ProcessSpec&, platform::Job*) override {
    return fail("start_failed", "recorded only");
  }
};

// Covers three calls: default options receive the program's cgroup, an explicit parent is kept,
// and a wrapper built without a program cgroup passes the empty path on.
TEST(ProgramJobs, JobsWithoutAPlaceOfTheirOwnGoBeneathTheProgramsCgroup) {
  RecordingLauncher inner;
  JobsBeneathProgram jobs(inner, "/sys/fs/cgroup/vuvo.apps/0011223344556677");
  (void)jobs.create_job();
  (void)jobs.create_job(platform::JobOptions{"/sys/fs/cgroup/elsewhere"});
  JobsBeneathProgram without(inner, {});
  (void)without.create_job();
  EXPECT_EQ(inner.parents, (std::vector<fs::path>{"/sys/fs/cgroup/vuvo.apps/0011223344556677",
                                                  "/sys/fs/cgroup/elsewhere", fs::path()}));
}

// The tap tool's runs answer with a scripted exit code; nothing else is asked.
class ScriptedTapHost final : public openvpn_tunnel::OpenVpnHost {
 public:
  // The two members script different failures: a nonzero exit code still returns a ToolRun, while
  // start_fails returns an error and no exit code at all.
  int exit_code = 0;
  bool start_fails = false;
  std::vector<std::vector<std::string>> runs;
  Result<void> verify_openvpn_binaries(const fs::path&) override { return {}; }
  Result<fs::path> prepare_openvpn_runtime_folder(const fs::path&, openvpn::OpenVpnRole) override {
    return fail("runtime_failed");
  }
  Result<platform::ToolRun> run_tap_tool(const fs::path&,
                                         const std::vector<std::string>& arguments) override {
    // Stored before the scripted failure, so a run that could not start is counted too.
    runs.push_back(arguments);
    if (start_fails) return fail("start_failed");
    return platform::ToolRun{exit_code, ""};
  }
  std::optional<openvpn_tunnel::AdapterHandle> find_adapter_by_alias(std::string_view) override { return {}; }
  Result<Ipv4> wait_for_adapter_ipv4(std::uint32_t) override { return fail("adapter_address_failed"); }
  Result<void> set_tunnel_interface_metric(std::uint64_t) override { return {}; }
  std::string device_name_for(std::string_view) override { return "vuvo-ovpn"; }
  std::vector<std::string> adapter_identities(std::string_view) override { return {}; }
};

class ClearedDns final : public platform::DnsSettings {
 public:
  // The only call that leaves a trace is clear_interface_dns; setting, reading and flushing
  // succeed without effect.
  std::vector<platform::Guid> cleared;
  Result<void> set_interface_dns(const platform::Guid&, std::string_view) override { return {}; }
  Result<std::string> get_interface_dns(const platform::Guid&) override { return std::string(); }
  Result<void> clear_interface_dns(const platform::Guid& guid) override {
    cleared.push_back(guid);
    return {};
  }
  void flush_resolver_cache() override {}
};

// The wrapper must clear DNS only when four things hold together: the command is delete, its
// argument is a GUID, the tool started, and it exited with 0. Each case after the first breaks one
// of them, the create case also lacking a GUID.
TEST(OpenVpnAdapterDns, ADeletedAdapterTakesItsDnsSettingsAndNothingElseDoes) {
  constexpr const char* kGuid = "{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}";
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int exit_code;
    bool start_fails;
    bool cleared;
  };
  const Case cases[] = {
      {"deleted", {"delete", kGuid}, 0, false, true},
      {"the tool refused", {"delete", kGuid}, 1, false, false},
      {"the tool did not start", {"delete", kGuid}, 0, true, false},
      {"a create", {"create", "VUVO-OpenVPN"}, 0, false, false},
      {"no GUID", {"delete", "VUVO-OpenVPN"}, 0, false, false},
  };
  for (const Case& c : cases) {
    ScriptedTapHost tap;
    tap.exit_code = c.exit_code;
    tap.start_fails = c.start_fails;
    ClearedDns dns;
    // Wraps the scripted host, so the call below reaches tap.run_tap_tool through the code under
    // test.
    AdapterDnsClearingHost host(tap, dns);
    (void)host.run_tap_tool("/x/openvpn/vuvo-tapctl", c.arguments);
    // The tool must be run exactly once with unchanged arguments, whatever happens to the DNS
    // settings.
    EXPECT_EQ(tap.runs, std::vector<std::vector<std::string>>{c.arguments}) << c.what;
    EXPECT_EQ(dns.cleared.size(), c.cleared ? 1u : 0u) << c.what;
    // EXPECT_EQ above does not stop the test, so the list may still be empty here and has to be
    // checked before it is indexed.
    if (c.cleared && !dns.cleared.empty()) {
      EXPECT_EQ(dns.cleared[0], *platform::Guid::parse(kGuid)) << c.what;
    }
  }
}

class ListedAdapters final : public platform::TapAdapters {
 public:
  std::vector<platform::TapAdapter> adapters;
  Result<platform::TapAdapter> create(std::string_view) override { return fail("adapter_failed"); }
  Result<void> remove(std::string_view) override { return fail("adapter_failed"); }
  // Returns a copy, so a list taken before the clean-up keeps the adapters that are removed later.
  Result<std::vector<platform::TapAdapter>> list() override { return adapters; }
  Result<void> add_driver(const fs::path&) override { return {}; }
};

// Stands in for the clean-up of an earlier run. Deletion and outcome are scripted separately, so
// it can remove some adapters and still report a failure.
class ScriptedLeftovers final : public services::OpenVpnLeftovers {
 public:
  std::optional<std::string> error;
  // Not owned; the test's adapter list must outlive this object. With null, no adapter is removed.
  ListedAdapters* tap = nullptr;
  std::vector<std::string> deletes;  // GUIDs it removes before its result
  Result<void> clean_stale_adapters(const fs::path&) override {
    // Runs before the error is returned; this order is what makes a partly finished clean-up
    // possible.
    if (tap != nullptr) {
      std::erase_if(tap->adapters, [&](const platform::TapAdapter& a) {
        return std::ranges::find(deletes, a.guid) != deletes.end();
      });
    }
    if (error) return fail(*error);
    return {};
  }
};

// Runs the clean-up once with success and once with a failure that removes nothing. Afterwards a
// removed adapter is no longer listed, so its GUID has to come from a list taken beforehand.
TEST(OpenVpnAdapterDns, LeftoversOfAnEarlierRunTakeTheirDnsOnlyOnceTheCleanUpRemovedThem) {
  constexpr const char* kSingle = "{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}";
  constexpr const char* kExit = "{1A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}";
  constexpr const char* kOther = "{2A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}";
  for (const bool cleaned : {true, false}) {
    ListedAdapters tap;
    tap.adapters = {{"VUVO-OpenVPN", "vuvo-ovpn", kSingle, 7},
                    {"VUVO-OpenVPN-Exit", "vuvo-ovpn-x", kExit, 8},
                    {"ROZI VIR", "vuvo-wg", kOther, 9}};
    ScriptedLeftovers leftovers;
    leftovers.tap = &tap;
    // The third adapter is not among the deletions, so it stays listed and its DNS settings must
    // survive even a successful run.
    if (cleaned) leftovers.deletes = {kSingle, kExit};
    if (!cleaned) leftovers.error = "cleanup_hash_mismatch";
    ClearedDns dns;
    LeftoverAdapterDnsCleanup cleanup(leftovers, tap, dns);
    auto result = cleanup.clean_stale_adapters("/x");
    EXPECT_EQ(result.has_value(), cleaned);
    if (cleaned) {
      // The comparison includes the order, which is that of the adapter list: first kSingle, then
      // kExit.
      EXPECT_EQ(dns.cleared, (std::vector<platform::Guid>{*platform::Guid::parse(kSingle),
                                                          *platform::Guid::parse(kExit)}));
    } else {
      EXPECT_EQ(result.error().code, "cleanup_hash_mismatch");
      EXPECT_TRUE(dns.cleared.empty()) << "adapters still there keep their settings";
    }
  }
}

// A step after the deletions fails: the adapters already gone still take their settings with them,
// the one that is left keeps its own.
TEST(OpenVpnAdapterDns, AdaptersDeletedBeforeTheCleanUpFailedTakeTheirDns) {
  constexpr const char* kSingle = "{0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}";
  constexpr const char* kExit = "{1A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3}";
  // Two different errors must lead to the same DNS outcome: what counts is which adapters are
  // gone, not why the clean-up stopped.
  for (const char* code : {"cleanup_runtime_failed", "unsafe_runtime"}) {
    ListedAdapters tap;
    tap.adapters = {{"VUVO-OpenVPN", "vuvo-ovpn", kSingle, 7}, {"VUVO-OpenVPN-Exit", "vuvo-ovpn-x", kExit, 8}};
    ScriptedLeftovers leftovers;
    leftovers.error = code;
    leftovers.tap = &tap;
    // One of the two adapters is removed before the error, so exactly one GUID is expected in the
    // cleared list.
    leftovers.deletes = {kSingle};
    ClearedDns dns;
    LeftoverAdapterDnsCleanup cleanup(leftovers, tap, dns);
    auto result = cleanup.clean_stale_adapters("/x");
    // Fatal, because result.error() may not be read from a result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(dns.cleared, std::vector<platform::Guid>{*platform::Guid::parse(kSingle)}) << code;
  }
}

// Gives each test a temporary program folder with the three files the checks look at. Their
// contents are short known texts, so the tests can compute matching hashes themselves.
class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/vuvo-backends-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Must come before the writes below: opening an output file does not create its folder.
    fs::create_directories(dir_ / "openvpn");
    write(dir_ / "wireguard-go", "wireguard program");
    write(dir_ / "openvpn" / "openvpn", "openvpn program");
    write(dir_ / "openvpn" / "vuvo-tapctl", "tap tool");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Opening truncates an existing file, so a second write replaces the content. The temporary
  // stream closes at the end of the statement, so the text is on file before anything hashes it.
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

  fs::path dir_;
};

// Uses the real Linux host and files on disk. The same objects check the folder before and after
// the change, so an earlier acceptance must not be remembered.
TEST_F(ProgramFiles, AcceptedOnlyWhileEveryFileMatchesItsPin) {
  platform::SystemRandom random;
  auto tap = platform::make_linux_tap_adapters(random);
  auto launcher = platform::make_linux_process_launcher();
  // Needed to construct the host; the file checks themselves are about contents, not routes.
  RouteTable ip_helper;
  openvpn_tunnel::LinuxHostSettings settings;
  // The pins are keyed by file name and hash the very texts that SetUp wrote. The WireGuard
  // program's pin is handed to PinnedBackendFiles separately.
  settings.pins = {{"openvpn", sha256(std::string_view("openvpn program"))},
                   {"vuvo-tapctl", sha256(std::string_view("tap tool"))}};
  openvpn_tunnel::LinuxOpenVpnHost host(ip_helper, *tap, *launcher, settings);
  PinnedBackendFiles files(host, sha256(std::string_view("wireguard program")));

  // The dispatcher names the Windows library; the program beside it is what is checked.
  EXPECT_TRUE(files.verify_wireguard_library(dir_ / "wireguard.dll"));
  EXPECT_TRUE(files.verify_openvpn_binaries(dir_));

  // Only the content changes, the name and place stay, so the rejection has to come from the hash.
  write(dir_ / "wireguard-go", "wireguard program, changed");
  // The other OpenVPN file still matches its pin; one missing file is enough to refuse the whole
  // set.
  fs::remove(dir_ / "openvpn" / "vuvo-tapctl");
  EXPECT_FALSE(files.verify_wireguard_library(dir_ / "wireguard.dll"));
  EXPECT_FALSE(files.verify_openvpn_binaries(dir_));
}

}  // namespace
}  // namespace vuvo::backends
