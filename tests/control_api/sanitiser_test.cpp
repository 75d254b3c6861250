// The OpenVPN profile sanitiser: the directive table, inline blocks, the one remote, the fixed client
// block and the role adjustments.
#include "openvpn/sanitiser.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "control_api/test_resolver.h"

namespace vuvo::openvpn {
namespace {

// Feeds profile texts to sanitize_openvpn_profile and adjust_profile_for_role and compares the
// resulting text, endpoint or error code. A profile needs a <ca> block and exactly one remote to
// be accepted, so the tests put this block in front of the lines they are about. What is kept
// comes out first in its original order, and a block written by the sanitiser follows it. The role
// adjustments then edit that finished text in place. The last test damages a valid profile at
// random and checks the accepted results by rule, not by exact text.
constexpr const char* kCa = "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n</ca>\n";

const std::string kFixedTcp =
    "client\ndev tun\nproto tcp-client\nremote 198.51.100.20 443\nremote-cert-tls server\nnobind\n"
    "route-nopull\nredirect-gateway def1\nauth-user-pass\nauth-nocache\nverb 3\nconnect-retry-max 1\n";

class Sanitiser : public ::testing::Test {
 protected:
  // The transport comes from the caller and not from the profile. The TCP default here is what
  // matches the "proto tcp-client" line of kFixedTcp.
  Result<SanitisedProfile> sanitise(const std::string& text, Transport t = Transport::openvpn_tcp) {
    return sanitize_openvpn_profile(text, t, resolver_.function());
  }
  // Knows a single name, which gives the same address as the literal used elsewhere, so both
  // spellings lead to the same fixed block. It also counts its calls.
  testing::TestResolver resolver_{{{"vpn.example.test", IpAddress{Ipv4{{198, 51, 100, 20}}}}}};
};

TEST_F(Sanitiser, EveryDirectiveOfTheTableHasItsHandling) {
  struct Row {
    const char* line;
    const char* outcome;  // "kept", "dropped" or the refusal code
  };
  // Dropped lines have no effect on the result: after "dev tap" the output still says "dev tun".
  // Names are case-sensitive, so "cipher" is kept and "Cipher" refused. Arguments can matter too:
  // "remote-cert-tls server" is dropped because the fixed block states it, while "client" or an
  // extra word is refused.
  const Row rows[] = {
      {"auth SHA256", "kept"},
      {"auth-nocache", "dropped"},
      {"auth-retry nointeract", "profile_auth_retry"},
      {"auth-user-pass", "dropped"},
      {"block-outside-dns", "profile_block_dns"},
      {"cipher AES-256-GCM", "kept"},
      {"client", "dropped"},
      {"comp-lzo no", "profile_comp_lzo"},
      {"comp-lzo", "profile_comp_lzo"},
      {"connect-retry 2", "dropped"},
      {"connect-timeout 5", "dropped"},
      {"data-ciphers AES-256-GCM:CHACHA20-POLY1305", "kept"},
      {"data-ciphers-fallback AES-256-CBC", "kept"},
      {"dev tap", "dropped"},
      {"dhcp-option DNS 8.8.8.8", "dropped"},
      {"explicit-exit-notify 1", "kept"},
      {"fast-io", "profile_fast_io"},
      {"float", "profile_float"},
      {"keepalive 10 60", "kept"},
      {"key-direction 1", "kept"},
      {"mssfix 1450", "kept"},
      {"mute 20", "dropped"},
      {"nobind", "dropped"},
      {"persist-key", "dropped"},
      {"persist-tun", "dropped"},
      {"ping 10", "kept"},
      {"ping-restart 60", "kept"},
      {"proto udp", "dropped"},
      {"pull", "profile_pull"},
      {"rcvbuf 0", "profile_rcvbuf"},
      {"redirect-gateway def1 bypass-dhcp", "dropped"},
      {"remote-cert-eku \"TLS Web Server Authentication\"", "kept"},
      {"remote-cert-tls server", "dropped"},
      {"remote-cert-tls client", "unsafe_profile_directive"},
      {"remote-cert-tls server extra", "unsafe_profile_directive"},
      {"remote-random", "profile_remote_random"},
      {"reneg-sec 0", "kept"},
      {"resolv-retry infinite", "dropped"},
      {"route 10.0.0.0 255.0.0.0", "dropped"},
      {"route-delay 2", "profile_route_delay"},
      {"route-ipv6 ::/0", "dropped"},
      {"setenv opt block-outside-dns", "profile_setenv"},
      {"sndbuf 0", "profile_sndbuf"},
      {"tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384", "kept"},
      {"tls-ciphersuites TLS_AES_256_GCM_SHA384", "kept"},
      {"tls-client", "dropped"},
      {"tls-timeout 5", "profile_tls_timeout"},
      {"tls-version-min 1.2", "kept"},
      {"tun-mtu 1500", "kept"},
      {"verb 4", "dropped"},
      {"verify-x509-name server.example name", "kept"},
      {"up /tmp/evil.sh", "unsafe_profile_directive"},
      {"script-security 2", "unsafe_profile_directive"},
      {"plugin /tmp/evil.so", "unsafe_profile_directive"},
      {"--up /tmp/evil.sh", "unsafe_profile_directive"},
      {"REMOTE 198.51.100.20 443", "unsafe_profile_directive"},
      {"Cipher AES-256-GCM", "unsafe_profile_directive"},
      {"ca /etc/ssl/ca.pem", "unsafe_profile_directive"},
      {"management 0.0.0.0 7505", "unsafe_profile_directive"},
  };
  for (const Row& row : rows) {
    // Each line is tried alone in a profile that is otherwise valid, so the outcome can only come
    // from that line.
    const std::string profile = std::string(kCa) + "remote 198.51.100.20 443\n" + row.line + "\n";
    auto r = sanitise(profile);
    const std::string outcome = row.outcome;
    if (outcome == "kept" || outcome == "dropped") {
      ASSERT_TRUE(r.has_value()) << row.line << ": " << r.error().code;
      // The remote line is missing from where it stood in the input and appears only inside the
      // fixed block.
      const std::string expected = std::string(kCa) + (outcome == "kept" ? std::string(row.line) + "\n" : "") + kFixedTcp;
      EXPECT_EQ(r->text.view(), expected) << row.line;
    } else {
      ASSERT_FALSE(r.has_value()) << row.line;
      EXPECT_EQ(r.error().code, outcome) << row.line;
    }
  }
}

TEST_F(Sanitiser, OutputIsBlocksAndKeptLinesInOrderThenTheFixedBlock) {
  const std::string profile =
      "# header comment\r\n"
      "  cipher AES-256-GCM  \r\n"
      "<ca>\r\n-----BEGIN CERTIFICATE-----\r\n# a comment inside the block\r\nMIIB\r\n-----END CERTIFICATE-----\r\n</ca>\r\n"
      "; another comment\r\n"
      "remote vpn.example.test 443 tcp\r\n"
      "<tls-auth>\r\n  -----BEGIN OpenVPN Static key V1-----  \r\n0123abcd\r\n-----END OpenVPN Static key V1-----\r\n"
      "</tls-auth>\r\n"
      "key-direction 1\r\n";
  auto r = sanitise(profile);
  ASSERT_TRUE(r.has_value()) << r.error().code;
  // Comments are gone, even the one inside the block, CR LF has become LF and surrounding spaces
  // are trimmed. The blocks and the other lines keep their order.
  EXPECT_EQ(r->text.view(),
            "cipher AES-256-GCM\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n"
            "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n0123abcd\n-----END OpenVPN Static key V1-----\n"
            "</tls-auth>\nkey-direction 1\n" +
                kFixedTcp);
  EXPECT_EQ(r->endpoint, (Ipv4Endpoint{Ipv4{{198, 51, 100, 20}}, 443}));

  auto udp = sanitise(std::string(kCa) + "remote 198.51.100.20\n", Transport::openvpn_udp);
  ASSERT_TRUE(udp.has_value());
  // A remote without a port gets 1194, and the UDP transport changes the proto line.
  EXPECT_NE(udp->text.view().find("\nproto udp\nremote 198.51.100.20 1194\n"), std::string_view::npos);
}

TEST_F(Sanitiser, RemoteAndFinalChecks) {
  struct Case {
    std::string body;
    const char* code;
  };
  // Some rows sit just past a limit: 254 characters is one more than a DNS name may have, and
  // 65536 is one more than the highest port. A second remote is refused even when it equals the
  // first, and the last row has none at all. A valid name that does not resolve gets a code of its
  // own.
  const std::vector<Case> cases = {
      {"remote 198.51.100.20 443\nremote 198.51.100.20 443\n", "invalid_remote"},
      {"remote\n", "invalid_remote"},
      {"remote 198.51.100.20 443 tcp extra\n", "invalid_remote"},
      {"remote 2001:db8::1 443\n", "invalid_remote"},
      {"remote host_name.test 443\n", "invalid_remote"},
      {"remote " + std::string(254, 'a') + " 443\n", "invalid_remote"},
      {"remote 198.51.100.20 65536\n", "invalid_remote"},
      {"remote 198.51.100.20 -1\n", "invalid_remote"},
      {"remote 198.51.100.20 44x\n", "invalid_remote"},
      {"remote unknown.example.test 443\n", "endpoint_resolution_unavailable"},
      {"remote 127.0.0.1 443\n", "invalid_remote"},
      {"remote 0.0.0.0 443\n", "invalid_remote"},
      {"remote 239.1.1.1 443\n", "invalid_remote"},
      {"cipher AES-256-GCM\n", "invalid_remote"},
  };
  for (const Case& c : cases) {
    auto r = sanitise(std::string(kCa) + c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
  }
  // A leading plus is accepted in the port, unlike the minus sign above. The word "udp" does not
  // conflict with the TCP transport used here, because the caller's choice decides.
  auto plus = sanitise(std::string(kCa) + "remote 198.51.100.20 +443 udp\n");
  ASSERT_TRUE(plus.has_value()) << plus.error().code;
  EXPECT_EQ(plus->endpoint.port, 443);

  EXPECT_EQ(sanitise("remote 198.51.100.20 443\n").error().code, "invalid_configuration");  // no <ca>
  EXPECT_EQ(sanitise("<ca>\nMIIB\nremote 198.51.100.20 443\n").error().code, "invalid_configuration");  // open
  EXPECT_EQ(sanitise("<ca\n").error().code, "invalid_configuration");
  EXPECT_EQ(sanitise("<\n").error().code, "invalid_configuration");
  // A complete tag with a name that is not allowed gets a different code from the broken tags
  // above. Tag names are case-sensitive as well, so <CA> is not <ca>.
  EXPECT_EQ(sanitise("<connection>\n").error().code, "unsafe_profile_directive");
  EXPECT_EQ(sanitise("<CA>\n").error().code, "unsafe_profile_directive");
}

TEST_F(Sanitiser, LengthLimits) {
  const std::string base = std::string(kCa) + "remote 198.51.100.20 443\n";
  // "verify-x509-name " is 17 characters long, so the padding brings the line to exactly 1024, the
  // longest accepted. The next check adds one more.
  const std::string kept_1024 = "verify-x509-name " + std::string(1024 - 17, 'a');
  EXPECT_TRUE(sanitise(base + kept_1024 + "\n").has_value());
  EXPECT_EQ(sanitise(base + kept_1024 + "a\n").error().code, "invalid_configuration");
  // A carriage return in the middle of a line is refused, whereas one before the line feed is
  // taken as part of the line ending.
  EXPECT_EQ(sanitise(base + "cipher AES\r-256\n").error().code, "invalid_configuration");
  // The explicit length of 12 keeps the zero byte and the "x" after it. Without it the string
  // would end at "AES" and test nothing.
  EXPECT_EQ(sanitise(base + std::string("cipher AES\0x", 12) + "\n").error().code, "invalid_configuration");

  std::string big = base;
  // Fills the profile to exactly 98,304 bytes with one long comment, which also shows that the
  // 1024 limit on a line does not apply to comments.
  big += std::string(98'304 - big.size(), '#');
  EXPECT_TRUE(sanitise(big).has_value());
  // Reset so that the last check speaks only of the oversized profile, which must be refused
  // without any lookup.
  resolver_.calls = 0;
  EXPECT_EQ(sanitise(big + "#").error().code, "invalid_configuration");
  EXPECT_EQ(resolver_.calls, 0);
}

// openvpn ends an inline block at any line that begins with the closing tag; such a line must never
// reach it, or the lines after it would be read as directives.
TEST_F(Sanitiser, BlockContentCannotCloseTheBlockEarly) {
  const std::vector<std::string> hostile = {
      "<ca>\nMIIB\n</ca>x\nup /tmp/evil.sh\n</ca>\n",
      "<ca>\nMIIB\n</ca> \nup /tmp/evil.sh\n</ca>\n",
      "<ca>\nMIIB\n</ca><x>\n</ca>\n",
      "<ca>\nMIIB\n<ca>\n</ca>\n",
      "<ca>\nMIIB\nscript-security 2\n</ca>\n",
      "<ca>\nMIIB\n-----BEGIN CERT;IFICATE-----\n</ca>\n",
      "<ca>\n" + std::string(1025, 'A') + "\n</ca>\n",
  };
  // The loop accepts either outcome, but a refusal must carry one of two codes. In the second row
  // the trimmed tag closes the block, so the "up" line after it is judged as a directive.
  for (const std::string& block : hostile) {
    auto r = sanitise(block + "remote 198.51.100.20 443\n");
    // "</ca> " trims to the closing tag, which is harmless; every other form is refused.
    if (r.has_value()) {
      EXPECT_EQ(r->text.view().find("up /tmp"), std::string_view::npos) << block;
      EXPECT_EQ(r->text.view().find("</ca>x"), std::string_view::npos) << block;
    } else {
      EXPECT_TRUE(r.error().code == "invalid_configuration" || r.error().code == "unsafe_profile_directive")
          << block << r.error().code;
    }
  }
  // Pins the most direct form to one exact code, which the loop above would not do.
  EXPECT_EQ(sanitise("<ca>\nMIIB\n</ca>x\nup /tmp/evil.sh\n</ca>\nremote 198.51.100.20 443\n").error().code,
            "invalid_configuration");
}

TEST_F(Sanitiser, RoleAdjustments) {
  auto base = sanitise(std::string(kCa) + "remote 198.51.100.20 443\n");
  ASSERT_TRUE(base.has_value());
  const std::string fixed_text(base->text.view());

  // Adjusting edits the profile in place, so each role starts from its own copy of base.
  SanitisedProfile single = *base;
  ASSERT_TRUE(adjust_profile_for_role(single, OpenVpnRole::Single, std::nullopt).has_value());
  EXPECT_EQ(single.text.view(), fixed_text);

  SanitisedProfile entry = *base;
  ASSERT_TRUE(adjust_profile_for_role(entry, OpenVpnRole::Entry, std::nullopt).has_value());
  // The entry leg must not take over the default route. It gets a route for the server's single
  // address instead, through net_gateway, OpenVPN's name for the gateway that was there before the
  // tunnel.
  EXPECT_EQ(entry.text.view().find("redirect-gateway"), std::string_view::npos);
  EXPECT_TRUE(entry.text.view().ends_with("route 198.51.100.20 255.255.255.255 net_gateway\n"));
  // Applied to a text without the redirect line, the route line is still appended.
  ASSERT_TRUE(adjust_profile_for_role(entry, OpenVpnRole::Entry, std::nullopt).has_value());
  // The adjustment is not idempotent: a second call adds the same route line again, so callers
  // should apply it once per profile.
  EXPECT_TRUE(entry.text.view().ends_with(
      "net_gateway\nroute 198.51.100.20 255.255.255.255 net_gateway\n"));

  SanitisedProfile exit_leg = *base;
  const Ipv4Endpoint bind{Ipv4{{10, 8, 0, 6}}, 40001};
  // The exit leg is bound to a given local address and port, so nobind has to go: OpenVPN does not
  // accept it together with local or lport. The redirect line stays but gains the "local" flag.
  ASSERT_TRUE(adjust_profile_for_role(exit_leg, OpenVpnRole::Exit, bind).has_value());
  const std::string_view t = exit_leg.text.view();
  EXPECT_EQ(t.find("nobind\n"), std::string_view::npos);
  EXPECT_NE(t.find("\nredirect-gateway def1 local\n"), std::string_view::npos);
  EXPECT_TRUE(t.ends_with("local 10.8.0.6\nlport 40001\ntun-mtu 1280\nmssfix 1200\n"));

  // The exit role needs a usable bind, so these are refused: none at all, port 0, the unspecified
  // address, a loopback address and a multicast address.
  const std::optional<Ipv4Endpoint> bad_binds[] = {
      std::nullopt, Ipv4Endpoint{Ipv4{{10, 8, 0, 6}}, 0}, Ipv4Endpoint{Ipv4{{0, 0, 0, 0}}, 1},
      Ipv4Endpoint{Ipv4{{127, 0, 0, 2}}, 1}, Ipv4Endpoint{Ipv4{{230, 0, 0, 1}}, 1}};
  for (const auto& b : bad_binds) {
    SanitisedProfile p = *base;
    EXPECT_EQ(adjust_profile_for_role(p, OpenVpnRole::Exit, b).error().code, "invalid_multihop_bind");
    // A refused adjustment leaves the text as it was, so the caller never holds a half-edited
    // profile.
    EXPECT_EQ(p.text.view(), fixed_text);
  }
}

// Random damage to a valid profile: whatever is accepted carries nothing but table directives, block
// tags and block content before the fixed block.
TEST_F(Sanitiser, MutatedProfilesNeverCarryAForeignDirective) {
  // These are the first words of the rows marked "kept" in the table test. A directive that is
  // newly kept must be added in both places, or this test may fail on a valid output.
  const std::set<std::string> allowed_first_words = {
      "auth", "cipher", "data-ciphers", "data-ciphers-fallback", "explicit-exit-notify", "keepalive",
      "key-direction", "mssfix", "ping", "ping-restart", "remote-cert-eku", "reneg-sec", "tls-cipher",
      "tls-ciphersuites", "tls-version-min", "tun-mtu", "verify-x509-name"};
  // Directives are hidden behind comment marks, inside and outside a block, so losing a single "#"
  // or ";" exposes "up" or "setenv" to the sanitiser.
  const std::string base = std::string(kCa) +
                           "remote vpn.example.test 443\ncipher AES-256-GCM\n<tls-crypt>\nABCD\n#up /x\n</tls-crypt>\n"
                           "#setenv a b\n;up /y\nkeepalive 10 60\n";
  // The fixed seed makes a failure repeatable when the same build runs again.
  std::mt19937 rng(77);
  // Limited to characters that can change the structure: tag and comment marks, line ends, blanks
  // and a few letters found in tags and directives.
  const std::string alphabet = "<>/#; \r\n\tcaupx-";
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = base;
    for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n; ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 6); break;
        // Copies up to 30 bytes from elsewhere in the text, which can double a tag, a line break
        // or part of the remote line.
        default: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 30)); break;
      }
      // The next edit takes a remainder by text.size(), which must not be zero.
      if (text.empty()) text = "x";
    }
    auto r = sanitise(text);
    // Refusing a damaged text is a correct result, so only accepted ones are examined.
    if (!r) continue;
    ++accepted;
    std::string_view out = r->text.view();
    // Only the lines after the remote are compared in full, because the damage may have changed
    // the address or port and still left a valid remote.
    ASSERT_TRUE(out.ends_with("auth-user-pass\nauth-nocache\nverb 3\nconnect-retry-max 1\n")) << text;
    // Searches from the end to find the sanitiser's own block, then cuts it off, since its
    // directives are not in the allowed set.
    const std::size_t fixed_at = out.rfind("client\ndev tun\nproto tcp-client\nremote ");
    ASSERT_NE(fixed_at, std::string_view::npos) << text;
    out = out.substr(0, fixed_at);
    bool in_block = false;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      const std::string_view line = out.substr(start, end - start);
      start = end + 1;
      if (in_block) {
        // Ends the block at any line that starts with "</", not just an exact tag, because openvpn
        // is just as loose. Whatever follows such a line is therefore checked as a directive.
        if (line.starts_with("</")) in_block = false;
        else ASSERT_FALSE(line.starts_with("<")) << text;
        continue;
      }
      if (line.starts_with("<")) {
        in_block = true;
        continue;
      }
      // With no blank in the line, find_first_of returns npos and the whole line counts as the
      // first word.
      const std::string first(line.substr(0, line.find_first_of(" \t")));
      ASSERT_TRUE(allowed_first_words.contains(first)) << first << " in\n" << text;
    }
  }
  // Without this the test would also pass if every damaged profile were refused and nothing had
  // been checked.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace vuvo::openvpn
