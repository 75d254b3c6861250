/*
 * Checks the endpoint text rules, the bootstrap filter bracket, the route helpers and the tunnel
 * DNS logic against in-memory fakes, so none of it needs network namespaces. Each test scripts a
 * fake, calls the code under test, then compares the returned value or error code and often the
 * fake's counters, which show what was not asked or written. The fixtures declare their fakes
 * before the object built on them, because members are initialised in that order. GoogleTest
 * builds a new fixture object for each test, so scripted state does not carry over.
 */
#include <gtest/gtest.h>

#include "dns/tunnel_dns.h"
#include "endpoint_dns/endpoint_dns.h"
#include "net/net_fakes.h"
#include "net_helpers/route_helpers.h"

namespace vuvo {
namespace {

using endpoint_dns::SocketAddress;
using testing::CountingDnsSettings;
using testing::FakeBootstrapFirewall;
using testing::FakeFiltering;
using testing::FakeIpHelper;
namespace iftype = platform::iftype;

// Dereferences the parse result unchecked, so pass only well-formed addresses.
Ipv4 v4(const char* text) { return *parse_ipv4(text); }

TEST(EndpointText, LiteralsNamesAndPortsFollowTheRules) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only for accepted rows; refused rows leave it at 0.
    std::uint16_t port = 0;
  } cases[] = {
      {"example.net:0", false},        {"example.net:+", false},        {"example.net:65536", false},
      {"example.net", false},          {"exa_mple.net:443", false},     {"example.net:+443", true, 443},
      {"example.net:-1", false},       {"example.net:44a", false},      {"-example.net:443", false},
      {"example-.net:443", false},     {"example.net.:443", false},     {".example.net:443", false},
      {"example..net:443", false},     {"EXAMPLE.net:65535", true, 65535},
      {std::string(64, 'a') + ".net:1", false},                       {std::string(63, 'a') + ".net:1", true, 1},
      {std::string(249, 'a') + ".net:1", false},  // 253 bytes of host, but a 249-byte label
      {"caf\xc3\xa9.net:443", false},
  };
  for (const auto& c : cases) {
    auto parsed = endpoint_dns::parse_endpoint_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // A refused text has no value to dereference, so the loop goes on before the port check.
    if (!parsed) {
      EXPECT_EQ(parsed.error().code, "invalid_configuration") << c.text;
      continue;
    }
    if (c.ok) {
      // std::get throws unless the text was taken as a name, so this line checks the kind as well
      // as the port.
      EXPECT_EQ(std::get<endpoint_dns::EndpointName>(*parsed).port, c.port) << c.text;
    }
  }
  // Host length: 253 bytes in labels of 63 accepted, 254 refused.
  const std::string label(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253: the whole host is at its limit while each label stays
  // within 63 bytes.
  const std::string host253 = label + "." + label + "." + label + "." + std::string(61, 'a');
  ASSERT_EQ(host253.size(), 253u);
  EXPECT_TRUE(endpoint_dns::parse_endpoint_text(host253 + ":1"));
  // The last label grows to 62 bytes, still a legal label, so only the total of 254 can cause the
  // refusal.
  EXPECT_FALSE(endpoint_dns::parse_endpoint_text(host253 + "a:1"));
}

TEST(EndpointText, SocketAddressLiteralsComeBackAsTheyAre) {
  platform::SystemRandom random;
  FakeBootstrapFirewall firewall;  // no resolver: a lookup would fail
  endpoint_dns::EndpointResolver resolver(firewall, random);
  auto literal4 = resolver.resolve_endpoint_host("203.0.113.7:51820");
  ASSERT_TRUE(literal4);
  EXPECT_EQ(*literal4, (SocketAddress{v4("203.0.113.7"), 51820}));
  auto v6 = resolver.resolve_endpoint_host("[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  const endpoint_dns::Ipv6Bytes expected{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(*v6, (SocketAddress{expected, 443}));
  // The name does need the system resolver, and the fake has none. Its failure shows that the two
  // literals above succeeded without one.
  auto name = resolver.resolve_endpoint_host("vpn.example.net:443");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().code, "endpoint_resolution_unavailable");
}

TEST(BootstrapBracket, RemovesTheExceptionWhateverTheLookupGave) {
  FakeBootstrapFirewall firewall;
  int lookups = 0;
  const std::function<Result<int>()> lookup = [&]() -> Result<int> {
    ++lookups;
    // Checked inside the lookup, because the exception has to be in force while the lookup runs.
    EXPECT_TRUE(firewall.present);
    return fail("endpoint_resolution_unavailable");
  };
  auto r = endpoint_dns::with_bootstrap_filters<int>(firewall, "/svc", lookup);
  // The removal succeeded, so the lookup's own error comes through unchanged.
  EXPECT_EQ(r.error().code, "endpoint_resolution_unavailable");
  EXPECT_FALSE(firewall.present);

  firewall.add_failures = 1;
  // A failed add gives the same code as a failed lookup, so only the lookup count, still 1 from
  // the first call, tells the two apart.
  r = endpoint_dns::with_bootstrap_filters<int>(firewall, "/svc", lookup);
  EXPECT_EQ(r.error().code, "endpoint_resolution_unavailable");
  EXPECT_EQ(lookups, 1) << "no lookup without the exception";

  // A removal that fails once is tried again, and the call still reports the guard as unavailable.
  firewall.remove_failures = 1;
  const int removes_before = firewall.removes;
  // The lookup succeeds with 7, so the error can only come from the removal. The first removal
  // fails and the second works, which makes two.
  r = endpoint_dns::with_bootstrap_filters<int>(firewall, "/svc", [] { return Result<int>(7); });
  EXPECT_EQ(r.error().code, "guard_unavailable");
  EXPECT_EQ(firewall.removes - removes_before, 2);
}

// The lambda given to helpers reads answer and writes asked through this, so a test can change the
// lookup result between calls. Keep helpers below the members it uses.
class RouteHelpersTest : public ::testing::Test {
 protected:
  FakeIpHelper ip;
  // Lookups fail until a test puts an address here.
  Result<SocketAddress> answer = fail("endpoint_resolution_unavailable");
  std::string asked;
  net_helpers::RouteHelpers helpers{ip,
                                    [this](std::string_view text) {
                                      // Copied, since the view may refer to text that is gone
                                      // after the call.
                                      asked = std::string(text);
                                      return answer;
                                    },
                                    "api.example.net"};
};

TEST_F(RouteHelpersTest, PhysicalInterfacesAreUpHardwareEthernetOrWifi) {
  ip.add_interface(7, iftype::kEthernet, true, true);
  ip.add_interface(3, iftype::kIeee80211, true, true);
  ip.add_interface(3, iftype::kIeee80211, true, true);   // listed twice
  ip.add_interface(4, iftype::kIeee80211, false, true);  // Wi-Fi not connected
  ip.add_interface(5, iftype::kEthernet, true, false);   // TAP-like: Ethernet without hardware
  ip.add_interface(6, iftype::kPropVirtual, true, true); // tunnel device
  ip.add_interface(8, 243, true, true);                  // USB modem
  // Rows 7, 3 and 3 qualify and come back as 3, 7: in ascending order, with the repeat dropped.
  EXPECT_EQ(helpers.list_physical_interfaces(), (std::vector<std::uint32_t>{3, 7}));

  ip.interfaces.clear();
  ip.add_interface(8, 243, true, true);
  // Finding no physical interface is a valid, empty answer. It must stay distinct from nullopt,
  // which the checks below expect when the list cannot be given.
  EXPECT_EQ(helpers.list_physical_interfaces(), std::vector<std::uint32_t>{});

  // With row 8 still there the table has 514 rows, 513 of them physical. The answer is nullopt,
  // not a shortened list.
  for (std::uint32_t i = 0; i < 513; ++i) ip.add_interface(100 + i, iftype::kEthernet, true, true);
  EXPECT_EQ(helpers.list_physical_interfaces(), std::nullopt);
  ip.fail_tables = true;
  EXPECT_EQ(helpers.list_physical_interfaces(), std::nullopt);
}

TEST_F(RouteHelpersTest, DefaultRoutesOnListedInterfacesSortedWithoutRepeats) {
  ip.routes = {{Ipv4{}, 0, v4("10.98.0.1"), 7, 25}, {Ipv4{}, 0, v4("10.98.0.1"), 7, 10},
               {Ipv4{}, 0, v4("10.98.0.1"), 7, 10}, {Ipv4{}, 0, Ipv4{}, 9, 5},
               {v4("10.98.0.0"), 24, Ipv4{}, 7, 0},  {Ipv4{}, 0, v4("10.97.0.1"), 3, 0}};
  using net_helpers::DefaultRoute;
  // The route on 9 is not listed, the /24 is no default route although its metric is 0, and the
  // two equal rows with metric 10 become one. That leaves one entry for interface 3 and two for 7.
  EXPECT_EQ(helpers.scan_route_table({7, 3}), (std::vector<DefaultRoute>{{3, 0}, {7, 10}, {7, 25}}));
  // Only the tunnel (9, not listed) has a default route left.
  EXPECT_EQ(helpers.scan_route_table({4}), std::nullopt);

  // resize keeps the six rows in front and appends plain /24 routes, so the default routes are
  // still in the table when it is refused.
  ip.routes.resize(4097, {v4("192.0.2.0"), 24, Ipv4{}, 7, 0});
  EXPECT_EQ(helpers.scan_route_table({7, 3}), std::nullopt) << "4,097 rows fail even with default routes";
  // Only the last filler row goes. 4,096 rows are accepted and 4,097 are not, which pins the limit
  // from both sides.
  ip.routes.resize(4096);
  EXPECT_TRUE(helpers.scan_route_table({7, 3}));
}

TEST_F(RouteHelpersTest, BestRouteChecks) {
  const auto& tunnel = ip.add_interface(9, iftype::kPropVirtual, true, false);
  // Copied out, so the checks do not depend on where the row sits in the vector.
  const std::uint64_t tunnel_luid = tunnel.luid;
  EXPECT_FALSE(helpers.is_best_route_via_interface(0));
  EXPECT_EQ(ip.best_queries, 0) << "LUID 0 asks nothing";
  ip.best[v4("1.1.1.1").to_u32()] = 9;
  EXPECT_TRUE(helpers.is_best_route_via_interface(tunnel_luid));
  EXPECT_FALSE(helpers.is_best_route_via_interface(tunnel_luid + 1)) << "a LUID of no interface";
  ip.best[v4("1.1.1.1").to_u32()] = 7;
  EXPECT_FALSE(helpers.is_best_route_via_interface(tunnel_luid));

  ip.best[v4("203.0.113.9").to_u32()] = 7;
  EXPECT_TRUE(helpers.is_route_via_physical_interface(v4("203.0.113.9"), {3, 7}));
  // The route still leaves through 7; only the list of accepted interfaces has changed.
  EXPECT_FALSE(helpers.is_route_via_physical_interface(v4("203.0.113.9"), {3}));
  EXPECT_FALSE(helpers.is_route_via_physical_interface(v4("203.0.113.10"), {3, 7})) << "no route";
}

TEST_F(RouteHelpersTest, ControlAddressRefusesPrivateRanges) {
  struct Case {
    const char* address;
    bool accepted;
  } cases[] = {{"172.20.1.1", false}, {"172.32.1.1", true}, {"10.1.2.3", false},   {"127.0.0.2", false},
               {"192.168.7.7", false}, {"169.254.1.1", true}, {"198.51.100.4", true}};
  for (const auto& c : cases) {
    answer = SocketAddress{v4(c.address), 443};
    auto r = helpers.resolve_control_address();
    EXPECT_EQ(r.has_value(), c.accepted) << c.address;
    if (!r) {
      EXPECT_EQ(r.error().code, "control_unavailable");
    }
  }
  // Port 443 is added to the host name given to the fixture.
  EXPECT_EQ(asked, "api.example.net:443");
  // The lookup succeeds and the port is right, so only the address family can cause the refusal.
  answer = SocketAddress{endpoint_dns::Ipv6Bytes{0x20, 1}, 443};
  EXPECT_FALSE(helpers.resolve_control_address()) << "an IPv6 answer";
  answer = fail("endpoint_resolution_unavailable");
  // The lookup's own code is replaced, so callers see one code for each way this can fail here.
  EXPECT_EQ(helpers.resolve_control_address().error().code, "control_unavailable");
}

class TunnelDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the tunnel under index 9; the route tests below steer destinations to that number.
    luid = ip.add_interface(9, iftype::kPropVirtual, true, false).luid;
    guid = *ip.luid_to_guid(luid);
  }
  FakeIpHelper ip;
  // Has no inner store, so tests read and plant server texts directly in store.texts.
  CountingDnsSettings store;
  FakeFiltering filtering;
  platform::SystemRandom random;
  const Ipv4 product = provider_resolver_address();
  // Must stay below the fakes and product, which are needed to construct it.
  dns::TunnelDns dns{ip, store, filtering, random, {product, "api.example.net"}};
  std::uint64_t luid = 0;
  platform::Guid guid;

  static Ipv4 ip_of(const char* t) { return *parse_ipv4(t); }
};

TEST_F(TunnelDnsTest, RefusedListsChangeNothing) {
  const std::vector<std::vector<Ipv4>> refused = {
      {},
      {v4("10.0.0.1"), v4("10.0.0.2"), v4("10.0.0.3"), v4("10.0.0.4"), v4("10.0.0.5")},
      {v4("10.0.0.1"), v4("127.0.0.1")},
      {v4("0.0.0.0")},
      {v4("127.9.9.9")},
  };
  for (const auto& list : refused) EXPECT_EQ(dns.set_interface_dns(luid, list).error().code, "invalid_parameter");
  EXPECT_EQ(dns.set_interface_dns(0, {v4("10.0.0.1")}).error().code, "invalid_parameter");
  EXPECT_EQ(dns.interface_dns_matches(0, {v4("10.0.0.1")}).error().code, "invalid_parameter");
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(store.flushes, 0);
  // A nonzero LUID that no interface has is a failed lookup, reported apart from the invalid LUID
  // 0.
  EXPECT_EQ(dns.set_interface_dns(luid + 1, {v4("10.0.0.1")}).error().code, "not_found");
}

TEST_F(TunnelDnsTest, FlushesOnlyWhenTheServersChange) {
  ASSERT_TRUE(dns.set_interface_dns(luid, {v4("10.64.0.1"), v4("10.64.0.2")}));
  EXPECT_EQ(store.texts[guid], "10.64.0.1,10.64.0.2");
  EXPECT_EQ(store.flushes, 1);
  ASSERT_TRUE(dns.set_interface_dns(luid, {v4("10.64.0.2"), v4("10.64.0.1")}));
  EXPECT_EQ(store.flushes, 1) << "the same servers in another order";
  EXPECT_EQ(store.writes, 2) << "the text is still written";
  // Leaving out one of the two servers does count as a change.
  ASSERT_TRUE(dns.set_interface_dns(luid, {v4("10.64.0.2")}));
  EXPECT_EQ(store.flushes, 2);
}

TEST_F(TunnelDnsTest, MatchingReadsCommasAndSpacesAndCountsDuplicates) {
  // Mixes a comma with a space, an empty item and an IPv6 entry. Only the two IPv4 servers take
  // part in the comparison, or the next line would not match.
  store.texts[guid] = "10.0.0.1, 10.0.0.2,,fe80::1";
  EXPECT_EQ(dns.interface_dns_matches(luid, {v4("10.0.0.2"), v4("10.0.0.1")}), true);
  EXPECT_EQ(dns.interface_dns_matches(luid, {v4("10.0.0.2")}), false);
  store.texts[guid] = "10.0.0.1 10.0.0.1";
  // Repeats count: two stored entries do not match one wanted server, but do match the same server
  // given twice.
  EXPECT_EQ(dns.interface_dns_matches(luid, {v4("10.0.0.1")}), false);
  EXPECT_EQ(dns.interface_dns_matches(luid, {v4("10.0.0.1"), v4("10.0.0.1")}), true);
}

TEST_F(TunnelDnsTest, FilteringPutsTheLoopbackForwarderOnTheTunnel) {
  filtering.is_running = true;
  ASSERT_TRUE(dns.set_interface_dns(luid, {product}));
  EXPECT_EQ(store.texts[guid], "127.0.0.1");
  // Matching applies the same replacement as writing, so callers keep passing the provider address
  // and need not know about 127.0.0.1.
  EXPECT_EQ(dns.interface_dns_matches(luid, {product}), true);

  DnsConfiguration vuvo_mode;  // the provider resolver alone
  ip.default_best = 7;         // the resolver is not even routed through the tunnel
  // A running filter is not enough; it must also be active for this tunnel. Once it is, the check
  // passes even though the route leads to 7.
  EXPECT_FALSE(dns.check_dns_protection(luid, vuvo_mode));
  filtering.active_for_tunnel = true;
  EXPECT_TRUE(dns.check_dns_protection(luid, vuvo_mode));

  filtering.is_running = false;
  EXPECT_FALSE(dns.check_dns_protection(luid, vuvo_mode)) << "127.0.0.1 is no longer the expected server";
}

TEST_F(TunnelDnsTest, ProtectionWithoutFilteringNeedsTheServersRoutedThroughTheTunnel) {
  DnsConfiguration custom{DnsMode::custom, CustomDnsConfig{v4("9.9.9.9"), v4("1.0.0.1")}};
  ASSERT_TRUE(dns.set_interface_dns(luid, dns_servers_for(custom)));
  ip.default_best = 9;
  EXPECT_TRUE(dns.check_dns_protection(luid, custom));
  ip.best[v4("1.0.0.1").to_u32()] = 7;
  EXPECT_FALSE(dns.check_dns_protection(luid, custom));
  EXPECT_FALSE(dns.check_dns_protection(luid, DnsConfiguration{DnsMode::custom, std::nullopt})) << "invalid";
}

TEST_F(TunnelDnsTest, VerificationStopsOnCancellationAndPassesFilteringErrorsOn) {
  // The cancel test is true from the start, so the call ends with the cancellation code and not
  // with a verdict on the server.
  auto r = dns.verify_tunnel_dns(luid, v4("10.64.0.9"), {v4("10.64.0.1")}, [] { return true; });
  EXPECT_EQ(r.error().code, "operation_cancelled");
  filtering.is_running = true;
  filtering.ensure_error = "profile_unavailable";
  // With the filter running, the error of ensure_filter_profile reaches the caller under its own
  // code.
  r = dns.verify_tunnel_dns(luid, v4("10.64.0.9"), {product}, [] { return false; });
  EXPECT_EQ(r.error().code, "profile_unavailable");
  filtering.is_running = false;
  // An empty list is dns_unavailable here, while set_interface_dns calls the same list
  // invalid_parameter.
  r = dns.verify_tunnel_dns(luid, v4("10.64.0.9"), {}, [] { return false; });
  EXPECT_EQ(r.error().code, "dns_unavailable");
}

}  // namespace
}  // namespace vuvo
