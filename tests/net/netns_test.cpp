/*
 * Runs the interface, route and DNS code against the Linux kernel inside the client network
 * namespace made by NetnsTest, and is skipped without root. Commands of the ip tool play the other
 * programs on the machine, and DnsResponder threads in the server namespace play the DNS servers.
 * NetFacts supplies the IP helper, TunnelDnsNetns adds a DNS store working on files under the
 * temporary root, and EndpointResolutionNetns tests name lookups with only the firewall faked.
 * Each fixture runs its base set-up first and goes no further if that was skipped or failed, since
 * the links and the root directory come from there.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "dns/tunnel_dns.h"
#include "endpoint_dns/endpoint_dns.h"
#include "net/dns_responder.h"
#include "net/net_fakes.h"
#include "net/netns_fixture.h"
#include "net_helpers/route_helpers.h"
#include "platform/dns_settings.h"
#include "platform/ip_helper.h"
#include "support/files.h"

namespace vuvo {
namespace {

using testing::Reply;
using Clock = std::chrono::steady_clock;

// The result is dereferenced unchecked; a malformed address has no defined outcome.
Ipv4 v4(const char* text) { return *parse_ipv4(text); }

// A TUN device owned by this process in the current namespace: carrier is on while it is open.
class TunDevice {
 public:
  // Creates the device, or attaches to it if the name exists. The kernel makes it in the network
  // namespace of the calling thread, which the fixture has already moved into the client
  // namespace. IFF_NO_PI leaves out the extra header in front of each packet.
  explicit TunDevice(const char* name) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The structure is zeroed and its last name byte is never written, so the name stays
    // terminated; a longer one is cut.
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (fd_ >= 0 && ::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      ::close(fd_);
      // Makes ok() report the failure and keeps the destructor from closing the descriptor a
      // second time.
      fd_ = -1;
    }
  }
  // The device was not made persistent, so the kernel removes it when this descriptor closes.
  ~TunDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class NetFacts : public testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // GTEST_SKIP and ASSERT macros leave only the function they stand in, so the base set-up
    // returns here normally even when it skipped or failed. Going on would use a root and links
    // that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    settings.root = root_;
    // Lets vp0 play the physical adapter, while vt0, also a veth, is not named. Both settings must
    // be in place before the helper is made from them.
    settings.extra_hardware_interfaces = {"vp0"};
    ip = platform::make_ip_helper(settings);
  }

  // The result points into the caller's table and is valid only as long as that table is; null
  // means that no row has the name.
  const platform::InterfaceRow* row(const std::vector<platform::InterfaceRow>& table, const std::string& name) {
    for (const auto& r : table)
      if (r.name == name) return &r;
    return nullptr;
  }
  // Reads the table anew on each call and returns a copy, so a test can compare rows from before
  // and after a change. A missing row marks the test as failed but yields a default row, so the
  // caller never handles a null pointer.
  platform::InterfaceRow row_of(const std::string& name) {
    auto table = ip->interface_table();
    EXPECT_TRUE(table);
    const auto* r = table ? row(*table, name) : nullptr;
    EXPECT_NE(r, nullptr) << name;
    return r != nullptr ? *r : platform::InterfaceRow{};
  }
  // Turns a failed lookup into 0, which Linux gives to no interface, so it cannot be mistaken for
  // a real answer.
  std::uint32_t best(const char* address) {
    auto b = ip->best_interface(v4(address));
    return b ? *b : 0;
  }

  platform::IpHelperSettings settings;
  std::unique_ptr<platform::IpHelper> ip;
  // Satisfies the lookup parameter of RouteHelpers in tests that resolve no names.
  Result<endpoint_dns::SocketAddress> no_resolver(std::string_view) { return fail("endpoint_resolution_unavailable"); }
};

TEST_F(NetFacts, TunDeviceIsUpOnlyWithUpAndLowerUpAndNeverPhysical) {
  TunDevice tun("vtun0");
  ASSERT_TRUE(tun.ok());
  in_client("ip tuntap add dev vtun1 mode tun");  // no process behind it: no carrier
  in_client("ip link set vtun1 up");
  EXPECT_EQ(row_of("vtun0").oper_status, platform::OperStatus::down) << "carrier, but not set up";
  in_client("ip link set vtun0 up");
  const auto tun_row = row_of("vtun0");
  EXPECT_EQ(tun_row.oper_status, platform::OperStatus::up);
  EXPECT_EQ(tun_row.type, platform::iftype::kPropVirtual);
  EXPECT_FALSE(tun_row.hardware_interface);
  EXPECT_EQ(row_of("vtun1").oper_status, platform::OperStatus::down) << "up without lower up";

  // The veth pair counts as hardware only because the setting names vp0.
  const auto vp0 = row_of("vp0");
  const auto vt0 = row_of("vt0");
  EXPECT_EQ(vp0.type, platform::iftype::kEthernet);
  EXPECT_TRUE(vp0.hardware_interface);
  EXPECT_FALSE(vt0.hardware_interface);
  in_client("ip route add default dev vtun0 metric 10");
  net_helpers::RouteHelpers helpers(*ip, [this](std::string_view t) { return no_resolver(t); }, "api.example.net");
  // vt0 is up as well, but without the hardware mark it stays off the list.
  EXPECT_EQ(helpers.list_physical_interfaces(), std::vector<std::uint32_t>{vp0.index});
  EXPECT_EQ(helpers.scan_route_table({vp0.index}), std::nullopt) << "only the TUN device has a default route";
  // The metric differs from the 10 of the TUN route, so the kernel keeps both default routes side
  // by side.
  in_client("ip route add default via 10.98.0.1 dev vp0 metric 0");
  EXPECT_EQ(helpers.scan_route_table({vp0.index}), (std::vector<net_helpers::DefaultRoute>{{vp0.index, 0}}));
  in_client("ip link set vp0 down");
  // Once down, vp0 leaves the list, and the result is an empty list, not nullopt.
  EXPECT_EQ(helpers.list_physical_interfaces(), std::vector<std::uint32_t>{});
}

TEST_F(NetFacts, LuidGuidAndAliasNameTheSameInterface) {
  in_client("ip link set vt0 alias VUVO-Test");
  const auto vt0 = row_of("vt0");
  EXPECT_EQ(vt0.alias, "VUVO-Test");
  EXPECT_EQ(ip->luid_to_index(vt0.luid), vt0.index);
  EXPECT_EQ(ip->index_to_luid(vt0.index), vt0.luid);
  EXPECT_EQ(ip->alias_to_luid("VUVO-Test"), vt0.luid);
  auto guid = ip->luid_to_guid(vt0.luid);
  ASSERT_TRUE(guid);
  // The second helper shares nothing with the first but the settings, so an equal GUID must come
  // from what was stored under the root.
  EXPECT_EQ(platform::make_ip_helper(settings)->luid_to_guid(vt0.luid), *guid) << "kept under the system root";
  EXPECT_EQ(row_of("vt0").guid, *guid);
  EXPECT_NE(ip->luid_to_guid(row_of("vp0").luid), *guid);

  // A LUID kept from a deleted interface does not name the interface that takes its index next.
  TunDevice gone("vtun9");
  ASSERT_TRUE(gone.ok());
  // Taken while the device exists; afterwards the name can no longer be looked up.
  const auto old_luid = row_of("vtun9").luid;
  in_client("ip link del vtun9");
  EXPECT_EQ(ip->luid_to_index(old_luid).error().code, "not_found");
  // LUID 0 is refused as a parameter, unlike a LUID whose interface is gone.
  EXPECT_EQ(ip->luid_to_index(0).error().code, "invalid_parameter");
}

TEST_F(NetFacts, BestRouteFollowsTheRoutesCreatedAndDeleted) {
  in_client("ip route add default via 10.98.0.1 dev vp0 metric 0");
  const auto vt0 = row_of("vt0");
  const auto vp0 = row_of("vp0");
  EXPECT_EQ(best("203.0.113.9"), vp0.index);
  // A host route: its /32 is longer than the /0 of the default route, so it wins for this one
  // address whatever the metrics are.
  const platform::RouteRow host{v4("203.0.113.9"), 32, v4("10.99.0.1"), vt0.index, 0};
  ASSERT_TRUE(ip->create_route(host));
  EXPECT_EQ(best("203.0.113.9"), vt0.index);
  // The neighbouring address must not move, which shows that the route covers a single host.
  EXPECT_EQ(best("203.0.113.10"), vp0.index);
  EXPECT_EQ(ip->create_route({v4("203.0.113.9"), 32, v4("10.99.0.1"), vt0.index, 9}).error().code, "already_exists")
      << "another metric is still the same route";
  auto table = ip->ipv4_route_table();
  ASSERT_TRUE(table);
  // Compares whole rows, so gateway, interface and metric must come back as they were given.
  EXPECT_NE(std::find(table->begin(), table->end(), host), table->end());
  ASSERT_TRUE(ip->delete_route(host));
  EXPECT_EQ(best("203.0.113.9"), vp0.index);
  // Deleting again is an error, not a silent success.
  EXPECT_EQ(ip->delete_route(host).error().code, "not_found");
}

// The answers are kept between changes, so every change made from outside (another program, another
// helper of this process) must be seen by the very next call, however often the same question came
// before it.
TEST_F(NetFacts, KeptAnswersFollowEveryOutsideChangeAtOnce) {
  in_client("ip route add default via 10.98.0.1 dev vp0 metric 0");
  const auto vt0 = row_of("vt0");
  const auto vp0 = row_of("vp0");
  // Counts by destination address alone; the prefix length is not compared.
  auto routes_to = [&](const char* prefix) {
    auto table = ip->ipv4_route_table();
    EXPECT_TRUE(table);
    int n = 0;
    for (const auto& r : table ? *table : std::vector<platform::RouteRow>{})
      if (r.destination == v4(prefix)) ++n;
    return n;
  };
  struct Step {
    const char* command;
    std::function<void()> expect;
  };
  const Step steps[] = {
      {"ip route add 203.0.113.0/24 via 10.99.0.1 dev vt0",
       [&] {
         // The /24 is longer than the default route on vp0, so this address moves to vt0.
         EXPECT_EQ(best("203.0.113.9"), vt0.index);
         EXPECT_EQ(routes_to("203.0.113.0"), 1);
       }},
      // The table first this time: the notification it reads must drop the kept best route too.
      {"ip route del 203.0.113.0/24",
       [&] {
         EXPECT_EQ(routes_to("203.0.113.0"), 0);
         EXPECT_EQ(best("203.0.113.9"), vp0.index);
       }},
      {"ip rule add to 198.18.5.0/24 lookup 77 priority 77", [&] { EXPECT_EQ(best("198.18.5.1"), vp0.index); }},
      {"ip route add default via 10.99.0.1 dev vt0 table 77", [&] { EXPECT_EQ(best("198.18.5.1"), vt0.index); }},
      {"ip rule del priority 77", [&] { EXPECT_EQ(best("198.18.5.1"), vp0.index); }},
      {"ip link set vt0 down",
       [&] {
         EXPECT_EQ(row_of("vt0").oper_status, platform::OperStatus::down);
         EXPECT_EQ(best("10.99.0.7"), vp0.index) << "the connected route went with the link";
       }},
      {"ip link set vt0 up", [&] { EXPECT_EQ(row_of("vt0").oper_status, platform::OperStatus::up); }},
      {"ip link add vdum0 type veth peer name vdum1", [&] { EXPECT_NE(row_of("vdum0").index, 0u); }},
      {"ip link set vt0 mtu 1300", [&] { EXPECT_EQ(row_of("vt0").mtu, 1300u); }},
  };
  for (const Step& step : steps) {
    // Asks everything three times so that there are kept answers to go stale. Without this, a step
    // could pass simply because its question was new.
    for (int i = 0; i < 3; ++i) (void)ip->interface_table(), (void)best("203.0.113.9"), (void)ip->ipv4_route_table();
    in_client(step.command);
    // Names the command in any failure that the step's checks report.
    SCOPED_TRACE(step.command);
    step.expect();
  }
  const auto dummy = row_of("vdum0");
  // Shows that the LUID resolves before the deletion, so the not_found below is caused by the
  // deletion.
  ASSERT_TRUE(ip->luid_to_index(dummy.luid));
  in_client("ip link del vdum0");
  EXPECT_EQ(ip->luid_to_index(dummy.luid).error().code, "not_found");

  // Our own state files, changed by another helper: a GUID kept for an interface.
  ASSERT_FALSE(row_of("vt0").guid);
  auto other = platform::make_ip_helper(settings);
  // The GUID is made through the other helper, after ip has already reported vt0 without one. The
  // next row from ip must show it all the same.
  const auto guid = other->luid_to_guid(vt0.luid);
  ASSERT_TRUE(guid);
  EXPECT_EQ(row_of("vt0").guid, *guid);
}

TEST_F(NetFacts, TunnelDefaultRouteBeatsAMetricZeroDefaultOnlyThroughTheEmulation) {
  in_client("ip route add default via 10.98.0.1 dev vp0 metric 0");
  TunDevice tun("vtun0");
  ASSERT_TRUE(tun.ok());
  in_client("ip link set vtun0 up");
  const auto tunnel = row_of("vtun0");
  const auto vp0 = row_of("vp0");
  // Gives the tunnel a /32 address, which brings no connected subnet with it, so only the routes
  // added below lead into the device.
  ASSERT_TRUE(ip->create_unicast_address(tunnel.luid, v4("10.64.0.2"), 32));
  auto addresses = ip->unicast_address_table();
  ASSERT_TRUE(addresses);
  EXPECT_TRUE(std::any_of(addresses->begin(), addresses->end(), [&](const auto& a) {
    return a.interface_index == tunnel.index && a.address == v4("10.64.0.2") && a.prefix_length == 32;
  }));
  net_helpers::RouteHelpers helpers(*ip, [this](std::string_view t) { return no_resolver(t); }, "api.example.net");

  // Set by hand, the tunnel's metric-5 default loses to the physical metric-0 default.
  in_client("ip route add default dev vtun0 metric 5");
  // Both routes are /0, so the metric decides, and 0 beats 5.
  EXPECT_FALSE(helpers.is_best_route_via_interface(tunnel.luid));
  // Cleared away so that the tunnel default checked next can only be the one made by create_route.
  in_client("ip route del default dev vtun0 metric 5");

  // The three values are manual metric mode, interface metric 0 and the MTU that is checked
  // further down.
  ASSERT_TRUE(ip->set_ip_interface(tunnel.luid, {false, 0, 1420}));
  ASSERT_TRUE(ip->create_route({Ipv4{}, 0, Ipv4{}, tunnel.index, 5}));
  // Same destination and same metric 5 as the route set by hand, but made through the helper it
  // now wins over the physical default with metric 0.
  EXPECT_TRUE(helpers.is_best_route_via_interface(tunnel.luid));
  EXPECT_EQ(best("10.98.0.1"), vp0.index) << "the physical network's own routes still win";
  EXPECT_EQ(helpers.scan_route_table({vp0.index}), (std::vector<net_helpers::DefaultRoute>{{vp0.index, 0}}));
  // The scan still reports metric 5 for the tunnel, the value given to create_route. Nothing of
  // how the route came to win shows up in the table.
  EXPECT_EQ(helpers.scan_route_table({vp0.index, tunnel.index}),
            (std::vector<net_helpers::DefaultRoute>{{vp0.index, 0}, {tunnel.index, 5}}));
  EXPECT_EQ(row_of("vtun0").mtu, 1420u);

  ASSERT_TRUE(ip->delete_route({Ipv4{}, 0, Ipv4{}, tunnel.index, 5}));
  // Deleting must undo everything that let the tunnel win, not just the one table row.
  EXPECT_FALSE(helpers.is_best_route_via_interface(tunnel.luid));
}

TEST_F(NetFacts, InterfaceMetricIsAddedToCreatedRoutesAndMovesThem) {
  const auto vt0 = row_of("vt0");
  const auto vp0 = row_of("vp0");
  // Sets the interface metric to 7; the route created next adds its own 3 to it.
  ASSERT_TRUE(ip->set_ip_interface(vt0.luid, {false, 7, 0}));
  ASSERT_TRUE(ip->create_route({v4("192.0.2.0"), 24, v4("10.99.0.1"), vt0.index, 3}));  // effective 10
  in_client("ip route add 192.0.2.0/24 via 10.98.0.1 dev vp0 metric 8");
  // 10 on vt0 loses to 8 on vp0.
  EXPECT_EQ(best("192.0.2.1"), vp0.index);

  // Changed after the route was created: 2 + 3 = 5 now beats 8. The existing route has to move by
  // itself, as no one creates it again.
  ASSERT_TRUE(ip->set_ip_interface(vt0.luid, {false, 2, 0}));  // effective 5
  EXPECT_EQ(best("192.0.2.1"), vt0.index);
  auto entry = ip->get_ip_interface(vt0.luid);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->use_automatic_metric);
  EXPECT_EQ(entry->metric, 2u);
  auto table = ip->ipv4_route_table();
  ASSERT_TRUE(table);
  // The table reports each route's own metric, as the IP Helper does.
  const platform::RouteRow ours{v4("192.0.2.0"), 24, v4("10.99.0.1"), vt0.index, 3};
  const platform::RouteRow theirs{v4("192.0.2.0"), 24, v4("10.98.0.1"), vp0.index, 8};
  // Still metric 3, not 10 or 5: the interface's share must be taken off before a created route is
  // reported.
  EXPECT_NE(std::find(table->begin(), table->end(), ours), table->end());
  // A route added by another program keeps its 8, with no interface metric added or taken off.
  EXPECT_NE(std::find(table->begin(), table->end(), theirs), table->end());
}

class TunnelDnsNetns : public NetFacts {
 protected:
  void SetUp() override {
    NetFacts::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Written before anything sets DNS servers, because this is the text the store must put back
    // at the end.
    ASSERT_TRUE(files::replace_file(root_ / "etc" / "resolv.conf", kOriginal, {}, 0644));
    store = platform::make_dns_settings(root_);
    // Texts pass through to the real store while flushes are only counted, so tests check the
    // files and the number of flushes together.
    counting = std::make_unique<testing::CountingDnsSettings>(store.get());
    // The 500 ms limit on waiting for a server is what the timing checks below measure against.
    tunnel_dns = std::make_unique<dns::TunnelDns>(
        *ip, *counting, filtering, random,
        dns::TunnelDnsSettings{provider_resolver_address(), "api.example.net", std::chrono::milliseconds(500)});
    vt0 = row_of("vt0");
  }

  static constexpr const char* kOriginal = "nameserver 192.0.2.1\nsearch lan\n";
  // Members are destroyed in reverse order, so tunnel_dns goes first, then counting, and the store
  // they work on last. Keep this order when adding members.
  std::unique_ptr<platform::DnsSettings> store;
  std::unique_ptr<testing::CountingDnsSettings> counting;
  testing::FakeFiltering filtering;
  platform::SystemRandom random;
  std::unique_ptr<dns::TunnelDns> tunnel_dns;
  platform::InterfaceRow vt0;
  const dns::CancelTest never = [] { return false; };
};

TEST_F(TunnelDnsNetns, ServersSetReadBackAndTheResolverConfigurationRestored) {
  ASSERT_TRUE(tunnel_dns->set_interface_dns(vt0.luid, {v4("10.99.0.1"), v4("10.99.0.3")}));
  // Read back through the IP helper, which has only the root directory in common with the store.
  EXPECT_EQ(ip->dns_servers(), (std::vector<std::string>{"10.99.0.1", "10.99.0.3"}));
  EXPECT_EQ(tunnel_dns->interface_dns_matches(vt0.luid, {v4("10.99.0.3"), v4("10.99.0.1")}), true);
  EXPECT_EQ(counting->flushes, 1);
  ASSERT_TRUE(tunnel_dns->set_interface_dns(vt0.luid, {v4("10.99.0.3"), v4("10.99.0.1")}));
  EXPECT_EQ(counting->flushes, 1) << "same servers, another order";
  // Asks the store itself: the new order was written even though it caused no flush.
  EXPECT_EQ(store->get_interface_dns(*ip->luid_to_guid(vt0.luid)), "10.99.0.3,10.99.0.1");

  // A second interface takes the configuration over; clearing it hands it back, clearing the last
  // restores the file found before the first write.
  const auto vp0 = row_of("vp0");
  ASSERT_TRUE(tunnel_dns->set_interface_dns(vp0.luid, {v4("10.98.0.1")}));
  EXPECT_EQ(ip->dns_servers(), (std::vector<std::string>{"10.98.0.1"}));
  // Clears through the store directly, under the GUID that the IP helper keeps for the interface.
  ASSERT_TRUE(store->clear_interface_dns(*ip->luid_to_guid(vp0.luid)));
  // vt0's servers come back in the order of its latest write, not its first.
  EXPECT_EQ(ip->dns_servers(), (std::vector<std::string>{"10.99.0.3", "10.99.0.1"}));
  ASSERT_TRUE(store->clear_interface_dns(*ip->luid_to_guid(vt0.luid)));
  EXPECT_EQ(files::read_file(root_ / "etc" / "resolv.conf"), kOriginal);
  // With its servers cleared, the interface no longer matches a server it had before.
  EXPECT_EQ(tunnel_dns->interface_dns_matches(vt0.luid, {v4("10.99.0.1")}), false);
}

TEST_F(TunnelDnsNetns, ResolverConfigurationKeepsItsKindAndComesBackAsItWas) {
  namespace fs = std::filesystem;
  const fs::path conf = root_ / "etc" / "resolv.conf";
  // The copy a resolver daemon keeps and links the configuration to: never ours to write.
  const fs::path daemon_copy = root_ / "run" / "resolver" / "stub-resolv.conf";
  const std::string daemon_text = "nameserver 192.0.2.53\n";
  enum class Kind { absolute_link, relative_link, regular, absent };
  for (const Kind kind : {Kind::absolute_link, Kind::relative_link, Kind::regular, Kind::absent}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Removes a link itself and not its target, and does not fail when nothing is there. The
    // rounds share one directory, so each has to start without the configuration left by the one
    // before.
    fs::remove(conf);
    fs::create_directories(daemon_copy.parent_path());
    ASSERT_TRUE(files::replace_file(daemon_copy, daemon_text, {}, 0644));
    // A relative target is resolved from the directory of the link, so this one leads from etc to
    // the same daemon copy.
    const fs::path link_target = kind == Kind::absolute_link ? daemon_copy : fs::path("../run/resolver/stub-resolv.conf");
    if (kind == Kind::absolute_link || kind == Kind::relative_link) fs::create_symlink(link_target, conf);
    if (kind == Kind::regular) {
      ASSERT_TRUE(files::replace_file(conf, kOriginal, {}, 0644));
    }

    ASSERT_TRUE(tunnel_dns->set_interface_dns(vt0.luid, {v4("10.99.0.1")}));
    EXPECT_EQ(ip->dns_servers(), (std::vector<std::string>{"10.99.0.1"}));
    EXPECT_EQ(tunnel_dns->interface_dns_matches(vt0.luid, {v4("10.99.0.1")}), true);
    const bool linked = kind == Kind::absolute_link || kind == Kind::relative_link;
    // A link stays a link while our servers are in force, yet the daemon's copy is unchanged, so
    // the new text must have been placed elsewhere.
    EXPECT_EQ(fs::is_symlink(conf), linked);
    EXPECT_EQ(files::read_file(daemon_copy), daemon_text);

    ASSERT_TRUE(store->clear_interface_dns(*ip->luid_to_guid(vt0.luid)));
    if (linked) {
      ASSERT_TRUE(fs::is_symlink(conf));
      // Compares the stored target text, so a relative link that came back as an absolute one
      // would fail although both lead to the same file.
      EXPECT_EQ(fs::read_symlink(conf), link_target);
      EXPECT_EQ(files::read_file(conf, {.follow_links = true}), daemon_text);
    } else if (kind == Kind::regular) {
      EXPECT_FALSE(fs::is_symlink(conf));
      EXPECT_EQ(files::read_file(conf), kOriginal);
    } else {
      // symlink_status does not follow links, so a dangling link left behind would be noticed too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(conf)));
    }
    EXPECT_EQ(files::read_file(daemon_copy), daemon_text);
  }
}

TEST_F(TunnelDnsNetns, ChangeMadeMeanwhileFailsTheCheckAndOutlivesTheRestore) {
  const auto conf = root_ / "etc" / "resolv.conf";
  const auto guid = *ip->luid_to_guid(vt0.luid);
  const std::string theirs = "nameserver 192.0.2.77\n";
  ASSERT_TRUE(tunnel_dns->set_interface_dns(vt0.luid, {v4("10.99.0.1")}));
  // Establishes that the check passes first, so the false below is caused by the outside write.
  EXPECT_EQ(tunnel_dns->interface_dns_matches(vt0.luid, {v4("10.99.0.1")}), true);
  // The machine's network manager writes its own configuration: applications no longer ask the
  // tunnel's server, and the check (which the upkeep round's DNS protection check rests on) says so.
  ASSERT_TRUE(files::replace_file(conf, theirs, {}, 0644));
  EXPECT_EQ(tunnel_dns->interface_dns_matches(vt0.luid, {v4("10.99.0.1")}), false);
  // Clearing leaves their configuration, not the one found before the first write.
  ASSERT_TRUE(store->clear_interface_dns(guid));
  EXPECT_EQ(files::read_file(conf), theirs);

  // Their change made while ours is in force is what comes back at the end.
  ASSERT_TRUE(files::replace_file(conf, kOriginal, {}, 0644));
  ASSERT_TRUE(tunnel_dns->set_interface_dns(vt0.luid, {v4("10.99.0.1")}));
  ASSERT_TRUE(files::replace_file(conf, theirs, {}, 0644));
  // The second write has to remember the text it finds now. Restoring the one saved at the first
  // write would bring back kOriginal and lose the outside change.
  ASSERT_TRUE(tunnel_dns->set_interface_dns(vt0.luid, {v4("10.99.0.1"), v4("10.99.0.3")}));
  EXPECT_EQ(ip->dns_servers(), (std::vector<std::string>{"10.99.0.1", "10.99.0.3"}));
  ASSERT_TRUE(store->clear_interface_dns(guid));
  EXPECT_EQ(files::read_file(conf), theirs);
}

TEST_F(TunnelDnsNetns, VerificationNeedsOneServerAnsweringBothUdpAndTcp) {
  // Answers over UDP but stays silent over TCP, so it must not be enough on its own.
  testing::DnsResponder first(server_, v4("10.99.0.1"), {Reply::good}, {Reply::silent});
  testing::DnsResponder second(server_, v4("10.99.0.3"), {Reply::good}, {Reply::good});
  ASSERT_TRUE(first.ok() && second.ok());
  const auto started = Clock::now();
  ASSERT_TRUE(tunnel_dns->verify_tunnel_dns(vt0.luid, v4("10.99.0.2"), {v4("10.99.0.1"), v4("10.99.0.3")}, never));
  // The deadline is 500 ms; asking for 450 leaves room for timer differences.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(450)) << "the silent TCP server ran out its deadline";
  // One query per server and transport: the failed TCP probe was not repeated before the second
  // server's turn.
  EXPECT_EQ(first.udp_queries(), 1);
  EXPECT_EQ(first.tcp_queries(), 1);
  EXPECT_EQ(second.udp_queries(), 1);
  EXPECT_EQ(second.tcp_queries(), 1);
}

TEST_F(TunnelDnsNetns, BadRepliesCountAsNoAnswer) {
  struct Case {
    Reply reply;
    dns::ProbeTransport transport;
  } cases[] = {
      {Reply::truncated, dns::ProbeTransport::udp},      {Reply::wrong_id, dns::ProbeTransport::udp},
      {Reply::rcode_servfail, dns::ProbeTransport::udp}, {Reply::cname_only, dns::ProbeTransport::udp},
      {Reply::oversize_length, dns::ProbeTransport::tcp}, {Reply::truncated, dns::ProbeTransport::tcp},
      {Reply::good, dns::ProbeTransport::udp},            {Reply::good, dns::ProbeTransport::tcp},
  };
  for (const auto& c : cases) {
    // Lives for one round only. Its destructor joins the thread and closes the sockets, which
    // frees port 53 for the next responder on the same address.
    testing::DnsResponder responder(server_, v4("10.99.0.1"), {c.reply}, {c.reply});
    ASSERT_TRUE(responder.ok());
    auto answer = tunnel_dns->probe_tunnel_dns(v4("10.99.0.2"), vt0.index, v4("10.99.0.1"), c.transport);
    // A bad reply is still a completed probe with the value false. The error path is for probes
    // that end without a reply, as the silent server shows below.
    ASSERT_TRUE(answer) << static_cast<int>(c.reply) << " " << answer.error().code;
    EXPECT_EQ(*answer, c.reply == Reply::good) << static_cast<int>(c.reply);
  }
  testing::DnsResponder silent(server_, v4("10.99.0.1"), {Reply::silent}, {Reply::silent});
  const auto started = Clock::now();
  auto answer = tunnel_dns->probe_tunnel_dns(v4("10.99.0.2"), vt0.index, v4("10.99.0.1"), dns::ProbeTransport::udp);
  EXPECT_EQ(answer.error().code, "probe_timeout");
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(450));
  answer = tunnel_dns->probe_tunnel_dns(v4("10.99.0.2"), vt0.index, v4("10.99.0.1"), dns::ProbeTransport::tcp);
  // The responder accepts the connection and holds it open, so the timeout comes from the missing
  // reply and not from a closed connection.
  EXPECT_EQ(answer.error().code, "probe_timeout");
}

TEST_F(TunnelDnsNetns, ServerRoutedElsewhereFailsBeforeAnyProbe) {
  testing::DnsResponder tunnel_side(server_, v4("10.99.0.1"), {Reply::good}, {Reply::good});
  testing::DnsResponder elsewhere(server_, v4("10.98.0.1"), {Reply::good}, {Reply::good});
  ASSERT_TRUE(tunnel_side.ok() && elsewhere.ok());
  auto r = tunnel_dns->verify_tunnel_dns(vt0.luid, v4("10.99.0.2"), {v4("10.99.0.1"), v4("10.98.0.1")}, never);
  EXPECT_EQ(r.error().code, "dns_unavailable");
  EXPECT_EQ(tunnel_side.udp_queries() + elsewhere.udp_queries(), 0);

  // A cancellation between the probes stops at the next test.
  int tests = 0;
  // Becomes true at the third test. By then the UDP query has gone out, and the TCP probe is never
  // started, as the two counts show.
  r = tunnel_dns->verify_tunnel_dns(vt0.luid, v4("10.99.0.2"), {v4("10.99.0.1")}, [&] { return ++tests >= 3; });
  EXPECT_EQ(r.error().code, "operation_cancelled");
  EXPECT_EQ(tunnel_side.udp_queries(), 1);
  EXPECT_EQ(tunnel_side.tcp_queries(), 0);
}

class EndpointResolutionNetns : public testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The fake installs no filters; it only tells the resolver which server to ask, here the
    // responder's address in the server namespace.
    firewall.resolver = v4("10.99.0.1");
  }
  testing::FakeBootstrapFirewall firewall;
  platform::SystemRandom random;
  // 400 ms is the wait for each attempt. The firewall and random source are declared above because
  // the resolver is built from them.
  endpoint_dns::EndpointResolver resolver{firewall, random, {std::chrono::milliseconds(400)}};
};

TEST_F(EndpointResolutionNetns, ScriptedResolverAnswers) {
  // A loopback record is passed over for the next address in the same reply, so one query is
  // enough. A wrong ID leads to a second query, which the script answers properly. The last script
  // entry repeats, so the remaining cases get the same bad reply twice and fail after two queries.
  struct Case {
    std::vector<Reply> script;
    bool resolved;
    int queries;
  } cases[] = {
      {{Reply::loopback_then_good}, true, 1},
      {{Reply::wrong_id, Reply::good}, true, 2},
      {{Reply::truncated}, false, 2},
      {{Reply::rcode_nxdomain}, false, 2},
      {{Reply::cname_only}, false, 2},
  };
  for (const auto& c : cases) {
    // Only UDP is scripted; an empty TCP script means silence.
    testing::DnsResponder responder(server_, v4("10.99.0.1"), c.script, {});
    ASSERT_TRUE(responder.ok());
    auto r = resolver.resolve_endpoint_host("vpn.Example.net:51820");
    EXPECT_EQ(r.has_value(), c.resolved) << static_cast<int>(c.script.front());
    if (r) {
      // The address comes from the reply and the port from the endpoint text.
      EXPECT_EQ(*r, (endpoint_dns::SocketAddress{v4("198.51.100.4"), 51820}));
    } else {
      EXPECT_EQ(r.error().code, "endpoint_resolution_unavailable");
    }
    EXPECT_EQ(responder.udp_queries(), c.queries) << static_cast<int>(c.script.front());
  }
}

TEST_F(EndpointResolutionNetns, SilentResolverCostsTwoRealTimeouts) {
  testing::DnsResponder responder(server_, v4("10.99.0.1"), {Reply::silent}, {});
  ASSERT_TRUE(responder.ok());
  const auto started = Clock::now();
  auto r = resolver.resolve_endpoint_host("vpn.example.net:443");
  const auto took = Clock::now() - started;
  EXPECT_EQ(r.error().code, "endpoint_resolution_unavailable");
  // Two attempts of 400 ms make 800; the lower bound leaves 10 ms for rounding, and the upper one
  // allows for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(790));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(responder.udp_queries(), 2);

  firewall.resolver.reset();
  EXPECT_EQ(resolver.resolve_endpoint_host("vpn.example.net:443").error().code, "endpoint_resolution_unavailable");
  // The count has not moved since the first call.
  EXPECT_EQ(responder.udp_queries(), 2) << "nothing sent without a usable resolver";
}

TEST_F(EndpointResolutionNetns, ControlAddressThroughTheServiceResolver) {
  testing::DnsResponder responder(server_, v4("10.99.0.1"), {Reply::good}, {});
  ASSERT_TRUE(responder.ok());
  auto ip = platform::make_ip_helper({root_, {}});
  net_helpers::RouteHelpers helpers(
      *ip, [this](std::string_view text) { return resolver.resolve_endpoint_host(text); }, "api.example.net");
  // The whole path in one call: the helper asks for its host name, the resolver queries the
  // responder, and the address comes back without its port.
  EXPECT_EQ(helpers.resolve_control_address(), v4("198.51.100.4"));
}

}  // namespace
}  // namespace vuvo
