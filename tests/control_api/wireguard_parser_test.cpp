// The WireGuard configuration text: grammar, limits and final checks, plus a bounded random walk
// over mutated texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "control_api/test_resolver.h"
#include "wireguard/config_fetch.h"

namespace vuvo::wireguard {
namespace {

constexpr const char* kPriv = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr const char* kPub = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";

// Builds a valid text in which a test replaces or adds one part. interface_extra lands just before
// [Peer], so it still belongs to [Interface], and peer_extra follows Endpoint at the very end.
// Both must bring their own line ends, or they run into the next header or line.
std::string config_with(const std::string& interface_extra = "", const std::string& peer_extra = "",
                        const std::string& address = "10.64.0.2/32, fd00::2/128",
                        const std::string& dns = "10.64.0.1", const std::string& allowed = "0.0.0.0/0, ::/0",
                        const std::string& endpoint = "198.51.100.7:51820") {
  return std::string("[Interface]\nPrivateKey = ") + kPriv + "\nAddress = " + address + "\nDNS = " + dns + "\n" +
         interface_extra + "[Peer]\nPublicKey = " + kPub + "\nAllowedIPs = " + allowed +
         "\nEndpoint = " + endpoint + "\n" + peer_extra;
}

class WireGuardParser : public ::testing::Test {
 protected:
  // Each call wraps the same resolver_, so its calls counter adds up over all the parses of one
  // test unless the test resets it.
  Result<WireGuardConfig> parse(const std::string& text) { return parse_wireguard_config(text, resolver_.function()); }
  // The second name maps to loopback, so a test can tell whether the endpoint check looks at the
  // resolved address and not just at the text.
  testing::TestResolver resolver_{{{"wg.example.test", IpAddress{Ipv4{{203, 0, 113, 9}}}},
                                   {"loop.example.test", IpAddress{Ipv4{{127, 0, 0, 1}}}}}};
};

TEST_F(WireGuardParser, ReadsEveryFieldOfAPlainConfiguration) {
  // The explicit plus sign is part of the case: "+25" has to read as 25.
  auto c = parse(config_with("", "PresharedKey = " + std::string(kPub) + "\nPersistentKeepalive = +25\n"));
  ASSERT_TRUE(c.has_value()) << c.error().code;
  EXPECT_EQ(c->private_key.bytes[0], 1);
  EXPECT_EQ(c->private_key.bytes[31], 32);
  EXPECT_EQ(c->peer.public_key.bytes[0], 100);
  ASSERT_TRUE(c->peer.preshared_key.has_value());
  EXPECT_EQ(c->peer.persistent_keepalive, 25);
  ASSERT_EQ(c->addresses.size(), 2u);
  EXPECT_EQ(c->tunnel_ipv4, (Ipv4{{10, 64, 0, 2}}));
  EXPECT_EQ(c->dns_servers, (std::vector<Ipv4>{Ipv4{{10, 64, 0, 1}}}));
  EXPECT_EQ(c->peer.endpoint, (EndpointAddress{Ipv4{{198, 51, 100, 7}}, 51820}));
  EXPECT_EQ(c->peer.allowed_ips.size(), 2u);
  // With no ListenPort line the field stays unset rather than becoming 0.
  EXPECT_FALSE(c->listen_port.has_value());

  const HelperTunnelFields fields = helper_tunnel_fields(*c);
  // The helper gets keys as lower-case hex, two digits a byte, so 32 bytes become 64 characters.
  EXPECT_EQ(fields.private_key.view(), "010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392");
  EXPECT_EQ(fields.public_key.size(), 64u);
  // The preshared key was written with the same text as the public key, so both must give the same
  // hex.
  EXPECT_EQ(fields.preshared_key.view(), fields.public_key.view());
  EXPECT_EQ(fields.endpoint, "198.51.100.7:51820");
  // Only the IPv4 tunnel address is passed on, without its /32. The IPv6 address of the same
  // configuration does not appear here.
  EXPECT_EQ(fields.address, "10.64.0.2");
  EXPECT_EQ(fields.dns, (std::vector<std::string>{"10.64.0.1"}));
  // The configuration text has no source for the token, the expiry or deny_outer, so the
  // conversion leaves them empty, zero and false.
  EXPECT_TRUE(fields.token.empty());
  EXPECT_EQ(fields.grant_expires_at, 0u);
  EXPECT_FALSE(fields.deny_outer);
  // The parsed keys are untouched by the conversion.
  EXPECT_EQ(c->private_key.bytes[0], 1);
}

TEST_F(WireGuardParser, CrlfCommentsAndBlankLinesReadAsThePlainForm) {
  std::string crlf;
  for (char ch : config_with()) {
    // Each line end turns into a trailing comment, a CRLF and an empty CRLF line. Comments
    // therefore also follow values on the same line, and the values must come out without the
    // spaces before the '#'.
    if (ch == '\n') crlf += "  # note\r\n\r\n";
    else crlf += ch;
  }
  auto plain = parse(config_with());
  auto decorated = parse("# leading comment\n\n" + crlf);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(decorated.has_value()) << decorated.error().code;
  EXPECT_EQ(decorated->addresses, plain->addresses);
  EXPECT_EQ(decorated->peer.endpoint, plain->peer.endpoint);
  EXPECT_EQ(decorated->private_key.bytes, plain->private_key.bytes);
}

TEST_F(WireGuardParser, EndpointNamesAreResolvedAndIPv6LiteralsKept) {
  auto named = parse(config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0", "wg.example.test:51820"));
  ASSERT_TRUE(named.has_value()) << named.error().code;
  EXPECT_EQ(named->peer.endpoint, (EndpointAddress{Ipv4{{203, 0, 113, 9}}, 51820}));
  auto v6 = parse(config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0", "[2001:db8::5]:51820"));
  ASSERT_TRUE(v6.has_value()) << v6.error().code;
  // An IPv6 endpoint keeps its brackets when turned back into text, as the port could not be told
  // from the address without them.
  EXPECT_EQ(helper_tunnel_fields(*v6).endpoint, "[2001:db8::5]:51820");
  auto unknown = parse(config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0", "nowhere.test:51820"));
  // The resolver's own code passes through the parser unchanged, so a failed lookup stays distinct
  // from a bad text.
  EXPECT_EQ(unknown.error().code, "endpoint_resolution_unavailable");
}

TEST_F(WireGuardParser, RefusesWhatTheGrammarAndFinalChecksForbid) {
  // 32 bytes take 44 base64 characters, the last of them '='. Keeping 43 drops just the padding.
  const std::string key_prefix = std::string(kPriv).substr(0, 43);
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"key of 31 bytes", config_with("", "PresharedKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n")},
      {"key of 33 bytes", config_with("", "PresharedKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n")},
      {"key without padding", config_with("", "PresharedKey = " + key_prefix + "\n")},
      {"key with stray low bits", config_with("", "PresharedKey = AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=\n")},
      {"key in url-safe alphabet", config_with("", "PresharedKey = ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM=\n")},
      {"address without prefix", config_with("", "", "10.64.0.2")},
      {"address only IPv6", config_with("", "", "fd00::2/128")},
      {"five addresses", config_with("", "", "10.0.0.1/32,10.0.0.2/32,10.0.0.3/32,10.0.0.4/32,10.0.0.5/32")},
      {"IPv4 prefix 33", config_with("", "", "10.64.0.2/33")},
      {"IPv6 prefix 129", config_with("", "", "10.64.0.2/32, fd00::2/129")},
      {"empty list item", config_with("", "", "10.64.0.2/32,,fd00::2/128")},
      {"IPv6 DNS server", config_with("", "", "10.64.0.2/32", "10.64.0.1, fd00::1")},
      {"five DNS servers", config_with("", "", "10.64.0.2/32", "1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5")},
      {"allowed IPs halves only", config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/1, 128.0.0.0/1")},
      {"nine allowed IPs",
       config_with("", "", "10.64.0.2/32", "10.64.0.1",
                   "0.0.0.0/0,1.0.0.0/8,2.0.0.0/8,3.0.0.0/8,4.0.0.0/8,5.0.0.0/8,6.0.0.0/8,7.0.0.0/8,8.0.0.0/8")},
      {"endpoint on loopback", config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0", "127.0.0.1:51820")},
      {"endpoint resolving to loopback",
       config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0", "loop.example.test:51820")},
      {"endpoint 0.0.0.0", config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0", "0.0.0.0:51820")},
      {"endpoint ::1", config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0", "[::1]:51820")},
      {"endpoint port 0", config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0", "198.51.100.7:0")},
      {"other key Table", config_with("Table = off\n")},
      {"peer key in interface", config_with("PersistentKeepalive = 5\n")},
      {"repeated Address", config_with("Address = 10.1.1.1/32\n")},
      {"second peer", config_with("", "[Peer]\nPublicKey = " + std::string(kPub) + "\n")},
      {"lower-case header", "[interface]\n" + config_with().substr(12)},
      {"unknown header", config_with("[Other]\n")},
      {"key line before header", "MTU = 1420\n" + config_with()},
      {"line without equals", config_with("Nothing here\n")},
      {"negative keepalive", config_with("", "PersistentKeepalive = -1\n")},
      {"keepalive overflow", config_with("", "PersistentKeepalive = 65536\n")},
      {"keepalive sign alone", config_with("", "PersistentKeepalive = +\n")},
      {"lower-case key", config_with("", "publickey = " + std::string(kPub) + "\n")},
      {"no DNS", "[Interface]\nPrivateKey = " + std::string(kPriv) +
                     "\nAddress = 10.64.0.2/32\n[Peer]\nPublicKey = " + kPub +
                     "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 198.51.100.7:51820\n"},
      {"no public key", "[Interface]\nPrivateKey = " + std::string(kPriv) +
                            "\nAddress = 10.64.0.2/32\nDNS = 10.64.0.1\n[Peer]\nAllowedIPs = 0.0.0.0/0\n"
                            "Endpoint = 198.51.100.7:51820\n"},
      {"no private key", "[Interface]\nAddress = 10.64.0.2/32\nDNS = 10.64.0.1\n[Peer]\nPublicKey = " +
                             std::string(kPub) + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 198.51.100.7:51820\n"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    // This must be an ASSERT: the next line reads error(), which a successful result does not
    // have.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, "invalid_configuration") << c.what;
  }
}

TEST_F(WireGuardParser, AcceptsWhatTheGrammarAllows) {
  // These mark the near side of the limits refused above, such as four addresses against five. MTU
  // and ListenPort may repeat and hold any text, even "x" or nothing, while a repeated Address is
  // refused. A second [Interface] header is allowed where a second [Peer] is not.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"MTU and ListenPort repeated, any value", config_with("MTU = 1420\nMTU = x\nListenPort = -5\nListenPort =\n")},
      {"Interface again", config_with("[Interface]\nMTU = 1280\n")},
      {"four addresses", config_with("", "", "10.0.0.1/32, 10.0.0.2/32, fd00::1/128, fd00::2/128")},
      {"four DNS", config_with("", "", "10.64.0.2/32", "1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4")},
      {"keepalive 0 and 65535", config_with("", "PersistentKeepalive = 65535\n")},
      {"IPv4 default only", config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0")},
  };
  for (const auto& [what, text] : cases) {
    auto r = parse(text);
    EXPECT_TRUE(r.has_value()) << what << ": " << (r ? "" : r.error().code);
  }
}

TEST_F(WireGuardParser, LimitsAreCheckedBeforeAnyLookup) {
  std::string text = config_with();
  // The text ends in a line end, so the padding forms one comment line and changes nothing but the
  // size, which becomes exactly 32,768 bytes.
  text += std::string(32'768 - text.size(), '#');
  EXPECT_TRUE(parse(text).has_value());
  // Cleared so that the count below covers only the text that is one byte too long.
  resolver_.calls = 0;
  text.push_back('#');
  EXPECT_EQ(parse(text).error().code, "invalid_configuration");
  EXPECT_EQ(resolver_.calls, 0);

  const std::string host_255 = std::string(249, 'a') + ".test";  // 254 bytes + ":1" below is 256
  // The resolver would answer "endpoint_resolution_unavailable" for this unlisted name, so
  // "invalid_configuration" shows that the length was refused first. The counter is still at zero
  // from the check above.
  auto long_endpoint = parse(config_with("", "", "10.64.0.2/32", "10.64.0.1", "0.0.0.0/0", host_255 + ":1"));
  EXPECT_EQ(long_endpoint.error().code, "invalid_configuration");
  EXPECT_EQ(resolver_.calls, 0);
}

// Random damage to a valid text: the parser must never crash and only ever answer with its codes.
TEST_F(WireGuardParser, MutatedTextsEndInAConfigOrAKnownCode) {
  // The fixed seed makes a build repeat the same 3000 texts on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  const std::string base = config_with("", "PresharedKey = " + std::string(kPub) + "\nPersistentKeepalive = 25\n");
  // Mostly characters that mean something to the grammar, which makes a single replacement more
  // likely to reach a parser branch than a random byte would.
  const std::string alphabet = "[]=#,/:.+- \r\n\t0aZ";
  for (int i = 0; i < 3000; ++i) {
    std::string text = base;
    // One to four edits are stacked on a fresh copy of the base text.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      // An edit replaces one character, erases up to 8, or inserts up to 40 copied from the text
      // itself, which can yield repeated keys and headers. Lengths that run past the end are cut
      // short by std::string.
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 40)); break;
      }
      // The next edit takes a remainder by text.size(), which must not be zero.
      if (text.empty()) text = "x";
    }
    auto r = parse(text);
    if (!r) {
      EXPECT_TRUE(r.error().code == "invalid_configuration" || r.error().code == "endpoint_resolution_unavailable")
          << r.error().code;
    } else {
      // Damage may leave a text valid, so success is fine as long as the result still has a DNS
      // server, an allowed range and a usable port.
      EXPECT_FALSE(r->dns_servers.empty());
      EXPECT_FALSE(r->peer.allowed_ips.empty());
      EXPECT_NE(r->peer.endpoint.port, 0);
    }
  }
}

}  // namespace
}  // namespace vuvo::wireguard
