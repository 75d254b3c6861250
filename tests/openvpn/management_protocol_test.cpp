// The management protocol core: lines, credential quoting, prompts, pushed options and state lines,
// all without a socket.
#include "openvpn_tunnel/management_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openvpn_tunnel/openvpn_tunnel.h"

namespace vuvo::openvpn_tunnel {
namespace {

// Only a view: the text must outlive the span, and nothing is copied here.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Credentials creds(std::string_view user, std::string_view pass) {
  return {SecretText(user), SecretText(pass)};
}

// next_line has three outcomes: an error, a success without a line while the line feed is still to
// come, and a success with a line. The returned line keeps its carriage return and line feed.
TEST(ManagementLineBuffer, KeepsALineSplitAcrossFeedsUntilItsLineFeed) {
  ManagementLineBuffer buffer;
  buffer.feed(bytes_of(">STATE:1700000000,CONNEC"));
  auto none = buffer.next_line();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  buffer.feed(bytes_of("TED,SUCCESS,10.8.0.2,,\r\n>HOLD:"));
  auto line = buffer.next_line();
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ((*line)->view(), ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,,\r\n");
  EXPECT_TRUE(is_connected_state((*line)->view()));
  auto rest = buffer.next_line();
  EXPECT_FALSE(rest->has_value());
  // The six bytes of ">HOLD:" stay in the buffer for the next feed.
  EXPECT_EQ(buffer.pending(), 6u);
}

TEST(ManagementLineBuffer, AcceptsExactly16384BytesWithTheLineFeedAndRefusesOneMore) {
  {
    ManagementLineBuffer buffer;
    // One byte below the limit, so the line feed brings the line to exactly 16384 bytes. Until
    // then the buffer reports no line and no error.
    const std::string line(kMaxManagementLine - 1, 'a');
    buffer.feed(bytes_of(line));
    EXPECT_FALSE(buffer.next_line()->has_value());
    buffer.feed(bytes_of("\n"));
    auto got = buffer.next_line();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->size(), kMaxManagementLine);
  }
  // Unsplit, the line is 16385 bytes with its line feed. Split, 16384 bytes have arrived without
  // one, which is refused at once because even the shortest ending would exceed the limit.
  for (bool split : {false, true}) {
    ManagementLineBuffer buffer;
    const std::string line(kMaxManagementLine, 'a');
    buffer.feed(bytes_of(line));
    if (!split) buffer.feed(bytes_of("\n"));
    auto got = buffer.next_line();
    ASSERT_FALSE(got.has_value()) << split;
    EXPECT_EQ(got.error().code, "management_invalid");
  }
}

// The lone ff becomes one replacement character, and so does the cut-off sequence e2 82 as a
// whole. The valid c3 a9 between them and the z after them stay as they are.
TEST(ManagementLineBuffer, ReplacesInvalidUtf8) {
  ManagementLineBuffer buffer;
  buffer.feed(bytes_of("a\xff\xc3\xa9\xe2\x82z\n"));
  auto got = buffer.next_line();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->view(), "a\xEF\xBF\xBD\xc3\xa9\xEF\xBF\xBDz\n");
}

// The limit applies to the text before quoting: 512 letters pass although the quoted form has 514.
// Empty text and control characters are refused, including DEL and the two-byte c2 85, while other
// UTF-8 text passes unchanged. A quote or backslash gets a backslash in front, so a"b\c becomes
// "a\"b\\c" with its outer quotes.
TEST(ManagementCredential, QuotingTable) {
  struct Case {
    std::string text;
    // Without a value the text must be refused with invalid_credentials.
    std::optional<std::string> quoted;
  };
  const std::vector<Case> cases = {
      {std::string(512, 'u'), "\"" + std::string(512, 'u') + "\""},
      {std::string(513, 'u'), std::nullopt},
      {"", std::nullopt},
      {"pa\tss", std::nullopt},
      {"del\x7f", std::nullopt},
      {"c1\xc2\x85", std::nullopt},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\\\"", "\"\\\\\\\"\""},
  };
  for (const Case& c : cases) {
    auto q = quote_management_credential(c.text);
    if (c.quoted) {
      ASSERT_TRUE(q.has_value()) << c.text;
      EXPECT_EQ(q->view(), *c.quoted);
    } else {
      ASSERT_FALSE(q.has_value()) << c.text;
      EXPECT_EQ(q.error().code, "invalid_credentials");
    }
  }
}

// One prompt yields both command lines in a single answer, so the caller has one write to make and
// no state to keep between user name and password.
TEST(ManagementPrompt, AnswersTheCredentialPromptInOneWriteWithBothQuoted) {
  auto d = decide_prompt(">PASSWORD:Need 'Auth' username/password\r\n", creds("vu\"ser", "p\\w"));
  ASSERT_TRUE(d.answer.has_value());
  EXPECT_FALSE(d.failure.has_value());
  EXPECT_EQ(d.answer->view(), "username \"Auth\" \"vu\\\"ser\"\npassword \"Auth\" \"p\\\\w\"\n");

  // The user name alone would be acceptable, but the empty password fails the whole answer, so no
  // half of the pair is sent.
  auto bad = decide_prompt(">PASSWORD:Need 'Auth' username/password\r\n", creds("user", ""));
  EXPECT_FALSE(bad.answer.has_value());
  ASSERT_TRUE(bad.failure.has_value());
  EXPECT_EQ(bad.failure->code, "invalid_credentials");

  // Two different forms of refusal lead to the same error code.
  for (std::string_view line : {">PASSWORD:Verification Failed: 'Auth'\r\n", ">FATAL:AUTH_FAILED\r\n"}) {
    auto refused = decide_prompt(line, creds("user", "pass"));
    ASSERT_TRUE(refused.failure.has_value()) << line;
    EXPECT_EQ(refused.failure->code, "openvpn_auth_failed");
  }
  // AUTH as the name of a state is normal progress and must not be taken for a refused login.
  EXPECT_FALSE(decide_prompt(">STATE:1,AUTH,,,,\r\n", creds("u", "p")).failure.has_value());
}

TEST(ManagementPushReply, GatewayAndDnsServersInOrderWithoutRepeats) {
  PushedOptions pushed;
  // The return value tells whether the line was a push reply at all, not whether it held usable
  // options.
  EXPECT_FALSE(read_push_reply(">LOG:1,I,something else\r\n", pushed));
  ASSERT_TRUE(read_push_reply(
      ">LOG:1700000000,,PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,dhcp-option DNS "
      "10.8.0.53,topology subnet,dhcp-option DNS 9.9.9.9 ,dhcp-option DNS 10.8.0.53,ifconfig 10.8.0.2 "
      "255.255.255.0,dhcp-option DNS 1.0.0.1'\r\n",
      pushed));
  ASSERT_TRUE(pushed.gateway.has_value());
  EXPECT_EQ(pushed.gateway->to_string(), "10.8.0.1");
  std::vector<std::string> dns;
  for (const Ipv4& a : pushed.dns_servers) dns.push_back(a.to_string());
  EXPECT_EQ(dns, (std::vector<std::string>{"10.8.0.53", "9.9.9.9", "1.0.0.1"}));

  // A later gateway piece that does not parse leaves the gateway unknown.
  ASSERT_TRUE(read_push_reply("PUSH_REPLY,route-gateway 10.8.0.1,route-gateway gw.example\n", pushed));
  EXPECT_FALSE(pushed.gateway.has_value());
}

TEST(ManagementConnectedWait, OnlyAConnectedSuccessStateEndsItAndTlsErrorsFail) {
  const Credentials c = creds("user", "pass");
  ConnectedWait wait(c);
  // All these lines go to one wait object and none may end it. RECONNECTING with the reason
  // tls-error is still a state line and not a TLS failure, and CONNECTED,SUCCESS with nothing
  // after it is too short to count as connected.
  for (std::string_view line : {">STATE:1,WAIT,,,,,,\r\n", ">STATE:1,RECONNECTING,tls-error,,,,,\r\n",
                                ">STATE:1,CONNECTED,SUCCESS\r\n", ">HOLD:Waiting for hold release:0\r\n"}) {
    auto step = wait.on_line(line);
    EXPECT_FALSE(step.connected) << line;
    EXPECT_FALSE(step.failure.has_value()) << line;
  }
  auto prompt = wait.on_line(">PASSWORD:Need 'Auth' username/password\r\n");
  EXPECT_TRUE(prompt.write.has_value());
  // The pushed options are gathered along the way and read through pushed(); receiving them does
  // not mean that the tunnel is up.
  auto push = wait.on_line(">LOG:1,,PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1'\r\n");
  EXPECT_FALSE(push.connected);
  EXPECT_TRUE(wait.pushed().gateway.has_value());
  auto done = wait.on_line(">STATE:1,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,\r\n");
  EXPECT_TRUE(done.connected);

  // A fresh wait, so the failure is judged apart from the success reached above.
  ConnectedWait tls(c);
  auto failed = tls.on_line(">LOG:1,N,TLS Error: TLS key negotiation failed to occur within 60 seconds\r\n");
  ASSERT_TRUE(failed.failure.has_value());
  EXPECT_EQ(failed.failure->code, "openvpn_tls_failed");
}

// Clearing the flag and ending are separate results. A reconnect only clears the flag, so the
// reader goes on and can see the tunnel return; a TLS error or a refused login does both. A
// shortened CONNECTED line or an empty state also clears the flag, while a prompt or a byte count
// leaves it alone.
TEST(ManagementReader, StateLinesOtherThanConnectedClearTheFlagAndErrorsEndTheReader) {
  const Credentials c = creds("user", "pass");
  struct Case {
    std::string line;
    bool clear;
    bool end;
    bool write;
  };
  const std::vector<Case> cases = {
      {">STATE:1,CONNECTED,SUCCESS,10.8.0.2,,\r\n", false, false, false},
      {">STATE:1,RECONNECTING,ping-restart,,,\r\n", true, false, false},
      {">STATE:1,CONNECTED,SUCCESS\r\n", true, false, false},
      {">STATE:\r\n", true, false, false},
      {">LOG:1,N,TLS Error: local/remote TLS keys are out of sync\r\n", true, true, false},
      {">PASSWORD:Need 'Auth' username/password\r\n", false, false, true},
      {">PASSWORD:Verification Failed: 'Auth'\r\n", true, true, false},
      {">BYTECOUNT:10,20\r\n", false, false, false},
  };
  for (const Case& k : cases) {
    const ReaderStep step = watch_running_tunnel(k.line, c);
    EXPECT_EQ(step.clear_connected, k.clear) << k.line;
    EXPECT_EQ(step.end, k.end) << k.line;
    EXPECT_EQ(step.write.has_value(), k.write) << k.line;
  }
}

}  // namespace
}  // namespace vuvo::openvpn_tunnel

namespace vuvo::openvpn_tunnel {
namespace {

TEST(PublicAddressReply, OnlyAPublicIpv4TextWithinTheCapIsTheEgress) {
  struct Case {
    std::string body;
    std::optional<std::string> egress;  // nullopt: refused
  };
  // The JSON text is 26 bytes long, so the padding brings the body to exactly 4096. That size is
  // accepted, and one more space is refused.
  const std::string padded_4096 = "{\"public_ip\":\"100.64.1.1\"}" + std::string(4096 - 26, ' ');
  // The address must be a string inside an object: a number, an array or an IPv6 text is refused.
  // White space after the object is accepted, but another character such as x is not.
  const std::vector<Case> cases = {
      {"{\"public_ip\":\"100.64.1.1\"}", "100.64.1.1"},
      {"{\"public_ip\":\"185.66.7.99\",\"country\":\"XX\"}\n", "185.66.7.99"},
      {"{\"public_ip\":\"192.168.1.10\"}", std::nullopt},
      {"{\"public_ip\":\"169.254.3.4\"}", std::nullopt},
      {"{\"public_ip\":\"198.51.100.7\"}", std::nullopt},
      {"{\"public_ip\":\"255.255.255.255\"}", std::nullopt},
      {"{\"public_ip\":\"10.1.2.3\"}", std::nullopt},
      {"{\"public_ip\":1684300900}", std::nullopt},
      {"{\"public_ip\":\"2001:db8::1\"}", std::nullopt},
      {"{\"public_ip\":\"100.64.1.1\"} x", std::nullopt},
      {"[\"100.64.1.1\"]", std::nullopt},
      {padded_4096, "100.64.1.1"},
      {padded_4096 + " ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto address = read_public_ip_reply(c.body);
    std::optional<std::string> egress;
    // A reply passes two checks, first reading the address and then judging whether it is public.
    // Failing either one leaves egress empty, so the table does not tell the two apart.
    if (address && is_public_egress_address(*address)) egress = address->to_string();
    // The body is cut to 60 characters to keep the padded cases readable; the size tells the
    // 4096-byte body from the 4097-byte one.
    EXPECT_EQ(egress, c.egress) << c.body.substr(0, 60) << " (" << c.body.size() << " bytes)";
  }
}

// White space before the first word is skipped, words after it are ignored, and the case of the
// letters is kept. The braces must enclose the whole word, so a missing brace, a character that is
// not a hex digit, or an extra one before or after refuses the text.
TEST(AdapterIdentity, TheFirstWordMustBeABracedGuid) {
  EXPECT_EQ(read_adapter_identity("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0} further words\r\n"),
            "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(read_adapter_identity("\n  {0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}\n"),
            "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
  for (std::string_view bad :
       {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FX}",
        "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}x", "\xff{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"})
    EXPECT_FALSE(read_adapter_identity(bad).has_value()) << bad;
}

// The whole list is compared in order, because --management takes the three values that follow it:
// address, port and password file. The device name does not begin with tun, so the type has to be
// given separately. --management-hold makes OpenVPN wait for the hold release, and
// --management-query-passwords makes it ask for the credentials over the same connection.
TEST(OpenVpnCommandLine, DeviceGivenByNameAndManagementAsTheServiceNeedsIt) {
  EXPECT_EQ(openvpn_arguments("/srv/OpenVPN-Runtime", "vuvo-ovpn", 40123),
            (std::vector<std::string>{
                "--config", "/srv/OpenVPN-Runtime/profile.ovpn", "--dev", "vuvo-ovpn", "--dev-type", "tun",
                "--disable-dco", "--management", "127.0.0.1", "40123", "/srv/OpenVPN-Runtime/management.pass",
                "--management-query-passwords", "--management-hold", "--management-signal"}));
}

}  // namespace
}  // namespace vuvo::openvpn_tunnel
