// The configuration requests of both backends against a local TLS server standing for the control API:
// status tables, body limits, reply checks, the rejected-request event line and the port check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "control_api/test_resolver.h"
#include "fixtures/tls/tls_server.h"
#include "openvpn/config_request.h"
#include "openvpn/endpoint.h"
#include "wireguard/config_fetch.h"

namespace vuvo {
namespace {

using namespace std::chrono_literals;

// Names under .invalid never resolve in public DNS, so the requests reach the local server through
// kControl, which the tests pass beside this name.
constexpr const char* kHost = "control.vuvo.invalid";
constexpr const char* kLocation = "loc_abcdefghijklmnopqrstuvwx";
constexpr const char* kPort = "port_abcdefghijklmnopqrstuvwx";
const Ipv4 kControl{{127, 0, 0, 1}};

// The endpoint is a host name, so turning this text into a tunnel configuration needs a resolver;
// fetching it alone does not.
constexpr const char* kWgText =
    "[Interface]\nPrivateKey = AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\nAddress = 10.64.0.2/32\n"
    "DNS = 10.64.0.1\n[Peer]\nPublicKey = ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=\n"
    "AllowedIPs = 0.0.0.0/0\nEndpoint = wg.example.test:51820\n";

// With the defaults this is a reply the fetch accepts; a test spoils one argument at a time to
// show which field is checked.
std::string wg_reply(const std::string& protocol = "wireguard", const std::string& format = "wireguard") {
  return nlohmann::json{{"protocol", protocol}, {"config_format", format}, {"configuration", kWgText}}.dump();
}

// The remote is pasted into the profile as it stands, so a caller can add whole directives after a
// newline, as the latency scan test does with setenv.
std::string ovpn_reply(const std::string& protocol, const std::string& remote = "198.51.100.20 443",
                       const std::string& format = "openvpn") {
  const std::string profile = "<ca>\nMIIB\n</ca>\ncipher AES-256-GCM\nremote " + remote + "\n";
  return nlohmann::json{{"protocol", protocol},
                        {"config_format", format},
                        {"configuration", profile},
                        {"credentials", {{"username", "u1"}, {"password", "p1"}}}}
      .dump();
}

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Each test gets its own TLS server, its own service folder and so its own event file; gtest
// builds a new fixture per test, and changes to api_ do not carry over.
class ControlRequests : public ::testing::Test {
 protected:
  // api_ is built from the connector and from the server's port and CA file, so host_ and
  // connector_ must stay declared above it: members are initialised in declaration order.
  ControlRequests() : api_{*connector_, {kHost, "/api/vpn-client/v1/", host_.server.port(), host_.ca_file}} {}

  // The handler captures status and body by value because it runs later, when a request arrives
  // and this call has returned. Calling serve again changes the answer for the requests that
  // follow.
  void serve(int status, std::string body) {
    host_.server.on([status, body](const httplib::Request&, httplib::Response& res) { answer(res, status, body); });
  }
  // A file that does not exist reads as an empty string, so comparing with "" checks that no event
  // was written, whether or not the file was made.
  std::string events() const {
    std::ifstream in(service_dir_.path() / "service-events.jsonl");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Result<service_protocol::ConfigResponse> fetch_wg() {
    return wireguard::fetch_wireguard_configuration(api_, service_dir_.path(), kLocation, token_, kControl, 25s);
  }
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one.
  control_api::ControlClient client() {
    auto c = control_api::build_control_client(api_, std::nullopt, kControl, 25s);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  testing::TlsHost host_{kHost};
  std::unique_ptr<platform::HttpsConnector> connector_ = platform::make_https_connector();
  control_api::ControlApi api_;
  testing::TempFolder service_dir_;
  const SecretText token_{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  testing::TestResolver resolver_{{{"wg.example.test", IpAddress{Ipv4{{203, 0, 113, 9}}}},
                                   {"vpn.example.test", IpAddress{Ipv4{{100, 64, 0, 1}}}}}};
};

TEST_F(ControlRequests, WireGuardFetchSendsTheRequestAndReadsTheReply) {
  serve(200, wg_reply());
  auto r = fetch_wg();
  ASSERT_TRUE(r.has_value()) << r.error().code;
  EXPECT_EQ(r->configuration.view(), kWgText);
  const auto seen = host_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/vpn-client/v1/configuration");
  // The body is compared as text, so key order and spacing count. WireGuard sends no port_id key
  // at all, while the OpenVPN request sends it even when it is null.
  EXPECT_EQ(seen[0].body, std::string("{\"location_id\":\"") + kLocation + "\",\"protocol\":\"wireguard\"}");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + std::string(token_.view()));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Vuvo-Installation-ID"), "");
  EXPECT_EQ(events(), "");
}

TEST_F(ControlRequests, WireGuardStatusTableAndEventLine) {
  // Five 4xx statuses keep their number in the code, the 5xx ones share a single code, and 302,
  // 402 and 418 fall to the general one. 204 is not a rejection: it fails later, because its empty
  // body is no configuration.
  const std::vector<std::pair<int, std::string>> table = {
      {400, "configuration_http_400"}, {403, "configuration_http_403"}, {404, "configuration_http_404"},
      {409, "configuration_http_409"}, {429, "configuration_http_429"}, {500, "configuration_http_5xx"},
      {503, "configuration_http_5xx"}, {599, "configuration_http_5xx"}, {402, "configuration_unavailable"},
      {302, "configuration_unavailable"}, {418, "configuration_unavailable"}, {204, "invalid_configuration"},
  };
  std::string expected_events;
  for (const auto& [status, code] : table) {
    serve(status, status == 204 ? "" : "{}");
    auto r = fetch_wg();
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_EQ(r.error().code, code) << status;
    if (status != 204) {
      // The service folder is the same throughout the loop, so the file must grow by one line per
      // rejected status, in table order: eleven lines from twelve rows, as 204 adds none.
      expected_events += "{\"event\":\"configuration_http_rejected\",\"status\":" + std::to_string(status) + "}\n";
    }
  }
  EXPECT_EQ(events(), expected_events);

  serve(401, "{}");
  EXPECT_EQ(fetch_wg().error().code, "session_expired");
  EXPECT_EQ(events(), expected_events);  // no line for 401
}

TEST_F(ControlRequests, WireGuardReplyLimitsAndChecks) {
  std::string body = wg_reply();
  // JSON allows trailing spaces, so the padding changes only the length: 65,536 bytes in all are
  // accepted and one more is refused.
  serve(200, body + std::string(65'536 - body.size(), ' '));
  EXPECT_TRUE(fetch_wg().has_value());
  serve(200, body + std::string(65'537 - body.size(), ' '));
  EXPECT_EQ(fetch_wg().error().code, "invalid_configuration");

  // In order: a format in the wrong letter case, the wrong protocol, a stray character after the
  // JSON value, an array one item short, and an object with no fields.
  const std::vector<std::string> bad = {wg_reply("wireguard", "WireGuard"), wg_reply("openvpn_udp"),
                                        body + "x", "[\"wireguard\",\"wireguard\"]", "{}"};
  for (const std::string& b : bad) {
    serve(200, b);
    EXPECT_EQ(fetch_wg().error().code, "invalid_configuration") << b;
  }
  // An array is read by position as protocol, format and configuration. The text "x" passes
  // because the fetch hands the configuration back without parsing it.
  serve(200, "[\"wireguard\",\"wireguard\",\"x\"]");
  EXPECT_TRUE(fetch_wg().has_value());
  EXPECT_EQ(events(), "");
}

TEST_F(ControlRequests, WireGuardSendFailureIsNetworkUnavailable) {
  // It answers for the same host name, so the signer of its certificate is what makes the
  // connection fail.
  testing::TlsHost stranger(kHost);  // a server our authority did not sign
  api_.settings.port = stranger.server.port();
  EXPECT_EQ(fetch_wg().error().code, "network_unavailable");
  // The connection fails during the TLS handshake, so the bearer token is never sent to the
  // stranger.
  EXPECT_TRUE(stranger.server.requests().empty());
  EXPECT_EQ(events(), "");
}

// The fakes write to one log, so the order of add, resolve and remove can be compared as a whole.
TEST_F(ControlRequests, WireGuardPreparationBracketsTheParseWithTheBootstrapFilters) {
  serve(200, wg_reply());
  std::vector<std::string> log;
  // Set by add and cleared only by a remove that succeeds, so the resolver's log entry shows
  // whether the lookup ran while the filters were on.
  bool filters_in_place = false;
  // How many of the coming removes fail. With 1, the first remove lowers it to 0 and fails, and
  // the second succeeds.
  int remove_failures = 0;
  wireguard::BootstrapFilters bootstrap{
      [&](const std::filesystem::path& program) {
        log.push_back("add " + program.string());
        filters_in_place = true;
        return ok();
      },
      [&]() -> Result<void> {
        log.push_back("remove");
        if (remove_failures > 0) {
          --remove_failures;
          return fail("1168");
        }
        filters_in_place = false;
        return ok();
      }};
  control_api::ResolveEndpointHost resolve = [&](std::string_view text) {
    log.push_back(filters_in_place ? "resolve under filters" : "resolve without filters");
    return resolver_(text);
  };
  // bootstrap is captured by reference, so replacing its add further down takes effect in the next
  // call.
  auto prepare = [&] {
    return wireguard::prepare_wireguard_configuration(api_, service_dir_.path(), kLocation, token_, kControl,
                                                      "/svc/vuvo_service", bootstrap, resolve);
  };
  auto r = prepare();
  ASSERT_TRUE(r.has_value()) << r.error().code;
  // The host name of the endpoint has become the resolver's address, and the port 51820 comes from
  // the text.
  EXPECT_EQ(r->peer.endpoint, (EndpointAddress{Ipv4{{203, 0, 113, 9}}, 51820}));
  EXPECT_EQ(log, (std::vector<std::string>{"add /svc/vuvo_service", "resolve under filters", "remove"}));

  log.clear();
  remove_failures = 1;  // the second try succeeds, the answer stays "guard_unavailable"
  // The filters do come off at the second try, yet the configuration is withheld, and the caller
  // sees this code rather than the "1168" of the failed remove.
  EXPECT_EQ(prepare().error().code, "guard_unavailable");
  EXPECT_EQ(log, (std::vector<std::string>{"add /svc/vuvo_service", "resolve under filters", "remove", "remove"}));

  // This add writes no log entry, so an empty log means that after a failed add neither the lookup
  // nor a remove is run.
  bootstrap.add = [&](const std::filesystem::path&) -> Result<void> { return fail("5"); };
  log.clear();
  EXPECT_EQ(prepare().error().code, "endpoint_resolution_unavailable");
  EXPECT_TRUE(log.empty());
}

TEST_F(ControlRequests, HelperFieldsNeedNoGuardAndAPublicControlAddress) {
  serve(200, wg_reply());
  // The guard argument is what the guard probe answers: true, false or a failure. The resolver is
  // copied for each call, so the address given to kHost stays within that case.
  auto helper = [&](Result<bool> guard, IpAddress control) {
    testing::TestResolver r = resolver_;
    r.names[kHost] = control;
    return wireguard::fetch_helper_tunnel_config(
        api_, service_dir_.path(), kLocation, token_, [guard] { return guard; }, r.function());
  };
  EXPECT_EQ(helper(true, Ipv4{{203, 0, 113, 1}}).error().code, "disconnect_required");
  // A probe that fails counts as a guard in place: not knowing is treated like true.
  EXPECT_EQ(helper(fail("probe"), Ipv4{{203, 0, 113, 1}}).error().code, "disconnect_required");
  for (const Ipv4 a : {Ipv4{{10, 1, 1, 1}}, Ipv4{{127, 0, 0, 1}}, Ipv4{{172, 31, 0, 1}}, Ipv4{{192, 168, 1, 1}}}) {
    EXPECT_EQ(helper(false, a).error().code, "control_unavailable") << a.to_string();
  }
  EXPECT_EQ(helper(false, parse_ipv6("2001:db8::1").value()).error().code, "control_unavailable");
  // Each case is refused before a request goes out, so the token stays on this side.
  EXPECT_TRUE(host_.server.requests().empty());
}

TEST_F(ControlRequests, OpenVpnRequestStatusTable) {
  // The codes differ from WireGuard's for the same status: 409 is configuration_unavailable here
  // and configuration_http_409 there, and 500 shares its code with 302 and 422.
  const std::vector<std::pair<int, std::string>> table = {
      {401, "session_expired"},           {400, "invalid_configuration_request"},
      {403, "configuration_forbidden"},    {404, "location_unavailable"},
      {409, "configuration_unavailable"},  {429, "configuration_rate_limited"},
      {500, "configuration_unreachable"},  {302, "configuration_unreachable"},
      {422, "configuration_unreachable"},
  };
  auto c = client();
  for (const auto& [status, code] : table) {
    // The body is a valid reply under each status, so the status alone must cause the refusal.
    serve(status, ovpn_reply("openvpn_udp"));
    auto r = openvpn::request_openvpn_configuration(c, kLocation, Transport::openvpn_udp, std::nullopt, token_);
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_EQ(r.error().code, code) << status;
  }
  // Unlike the WireGuard fetch, these rejections leave no line in the event file.
  EXPECT_EQ(events(), "");
}

TEST_F(ControlRequests, OpenVpnRequestBodyAndReplyChecks) {
  auto c = client();
  serve(200, ovpn_reply("openvpn_udp"));
  auto r = openvpn::request_openvpn_configuration(c, kLocation, Transport::openvpn_udp, std::nullopt, token_);
  ASSERT_TRUE(r.has_value()) << r.error().code;
  EXPECT_EQ(r->credentials.username.view(), "u1");
  EXPECT_EQ(r->credentials.password.view(), "p1");
  ASSERT_TRUE(openvpn::request_openvpn_configuration(c, kLocation, Transport::openvpn_udp, kPort, token_));
  const auto seen = host_.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Without a selected port the key is still sent, as null, and the keys stand in alphabetical
  // order.
  EXPECT_EQ(seen[0].body, std::string("{\"location_id\":\"") + kLocation +
                              "\",\"port_id\":null,\"protocol\":\"openvpn_udp\"}");
  EXPECT_EQ(seen[1].body, std::string("{\"location_id\":\"") + kLocation + "\",\"port_id\":\"" + kPort +
                              "\",\"protocol\":\"openvpn_udp\"}");
  EXPECT_EQ(seen[1].header("Authorization"), std::string("Bearer ") + std::string(token_.view()));

  const std::string body = ovpn_reply("openvpn_udp");
  // The limit is 131,072 bytes, twice WireGuard's 65,536; the newlines are whitespace to JSON and
  // change only the length.
  serve(200, body + std::string(131'072 - body.size(), '\n'));
  EXPECT_TRUE(openvpn::request_openvpn_configuration(c, kLocation, Transport::openvpn_udp, std::nullopt, token_));
  // One byte over the limit, a second JSON value after the first, the other transport's protocol,
  // and a format in the wrong letter case.
  const std::vector<std::string> bad = {body + std::string(131'073 - body.size(), '\n'), body + " {}",
                                        ovpn_reply("openvpn_tcp"), ovpn_reply("openvpn_udp", "1.2.3.4", "OpenVPN")};
  for (const std::string& b : bad) {
    serve(200, b);
    auto e = openvpn::request_openvpn_configuration(c, kLocation, Transport::openvpn_udp, std::nullopt, token_);
    // The first body is over 128 KiB, so the failure message prints only its start.
    EXPECT_EQ(e.error().code, "invalid_configuration") << b.substr(0, 80);
  }
}

TEST_F(ControlRequests, SelectedPortCheck) {
  auto c = client();
  // The extra key "x" shows that unknown fields beside "ports" are ignored.
  auto ports = [](const nlohmann::json& entries) { return nlohmann::json{{"ports", entries}, {"x", 1}}.dump(); };
  // The same id stands under both protocols with different ports. Matching by id alone would stop
  // at the TCP entry and compare 80 with 443.
  const nlohmann::json both = {{{"id", kPort}, {"protocol", "openvpn_tcp"}, {"port", 80}},
                               {{"id", kPort}, {"protocol", "openvpn_udp"}, {"port", 443}}};
  struct Case {
    int status;
    std::string body;
    std::string code;  // empty: success
  };
  // A JSON reply without a matching entry is a mismatch: another port number, a port given as
  // text, the other protocol, a numeric id, or no ports array. A reply that cannot be used is
  // unavailable: no JSON, too long, or a status such as 401, which gets no session_expired here.
  const std::vector<Case> cases = {
      {200, ports(both), ""},
      {200, ports({{{"id", kPort}, {"protocol", "openvpn_udp"}, {"port", 1194}}}), "selected_port_mismatch"},
      {200, ports({{{"id", kPort}, {"protocol", "openvpn_udp"}, {"port", "443"}}}), "selected_port_mismatch"},
      {200, ports({{{"id", kPort}, {"protocol", "openvpn_tcp"}, {"port", 443}}}), "selected_port_mismatch"},
      {200, ports({"junk", {{"id", 5}, {"protocol", "openvpn_udp"}, {"port", 443}}}), "selected_port_mismatch"},
      {200, "{\"ports\":{}}", "selected_port_mismatch"},
      {200, "{\"locations\":[]}", "selected_port_mismatch"},
      {200, "not json", "selected_port_unavailable"},
      {200, ports(both) + std::string(131'073, ' '), "selected_port_unavailable"},
      {401, ports(both), "selected_port_unavailable"},
      {500, ports(both), "selected_port_unavailable"},
  };
  for (const Case& k : cases) {
    serve(k.status, k.body);
    auto r = openvpn::check_selected_port(c, kPort, Transport::openvpn_udp, token_, 443);
    if (k.code.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << k.body << ": " << r.error().code;
    } else {
      ASSERT_FALSE(r.has_value()) << k.body;
      EXPECT_EQ(r.error().code, k.code) << k.body.substr(0, 100);
    }
  }
  const auto seen = host_.server.requests();
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().path, "/api/vpn-client/v1/locations");
}

TEST_F(ControlRequests, EndpointLookupForTheLatencyScan) {
  auto lookup = [&] {
    return openvpn::fetch_openvpn_configuration(api_, kLocation, token_, kControl, resolver_.function());
  };
  serve(200, ovpn_reply("openvpn_tcp", "vpn.example.test 443"));
  auto r = lookup();
  ASSERT_TRUE(r.has_value()) << r.error().code;
  EXPECT_EQ(*r, (openvpn::Ipv4Endpoint{Ipv4{{100, 64, 0, 1}}, 443}));
  // The scan asks for TCP with no port selected, though its caller names neither.
  EXPECT_EQ(host_.server.requests().back().body,
            std::string("{\"location_id\":\"") + kLocation + "\",\"port_id\":null,\"protocol\":\"openvpn_tcp\"}");

  // Only 401, 403 and 429 keep a code of their own; the others mean that this location has no
  // endpoint to measure. So 400 and 409 read differently here than in the direct OpenVPN request.
  const std::vector<std::pair<int, std::string>> statuses = {
      {401, "session_expired"},        {403, "configuration_forbidden"}, {429, "configuration_rate_limited"},
      {404, "location_unavailable"},   {400, "location_unavailable"},    {409, "location_unavailable"},
      {500, "location_unavailable"},   {302, "location_unavailable"}};
  for (const auto& [status, code] : statuses) {
    serve(status, "{}");
    EXPECT_EQ(lookup().error().code, code) << status;
  }
  const std::vector<std::pair<std::string, std::string>> replies = {
      {ovpn_reply("openvpn_udp"), "invalid_configuration"},
      {ovpn_reply("openvpn_tcp", "10.1.2.3 443"), "invalid_remote"},
      {ovpn_reply("openvpn_tcp", "172.20.0.1 443"), "invalid_remote"},
      {ovpn_reply("openvpn_tcp", "0.1.2.3 443"), "invalid_remote"},
      {ovpn_reply("openvpn_tcp", "169.254.1.1 443"), "invalid_remote"},
      {ovpn_reply("openvpn_tcp", "192.168.1.1 443"), "invalid_remote"},
      {ovpn_reply("openvpn_tcp", "198.51.100.20 443\nsetenv x y"), "profile_setenv"},
  };
  for (const auto& [body, code] : replies) {
    serve(200, body);
    EXPECT_EQ(lookup().error().code, code) << body;
  }
  const std::string body = ovpn_reply("openvpn_tcp");
  serve(200, body + std::string(131'072 - body.size(), ' '));
  EXPECT_TRUE(lookup().has_value());
}

TEST(PortEntries, FindAndReadThePortOfAnEntry) {
  // The leading 7 is no object and must be skipped, not end the search; p1 appears twice so that
  // the transport has to decide.
  auto ports = json::parse(
      R"([7, {"id":"p1","protocol":"openvpn_tcp","port":80}, {"id":"p1","protocol":"openvpn_udp","port":443},
          {"id":"p2","protocol":"openvpn_udp","port":"443"}, {"id":"p3","protocol":"openvpn_udp","port":443.5},
          {"id":"p4","protocol":"openvpn_udp","port":-1}, {"id":"p5","protocol":"openvpn_udp"}])");
  ASSERT_TRUE(ports.has_value());
  const json::Value* udp = openvpn::find_port_entry(*ports, "p1", Transport::openvpn_udp);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(openvpn::port_of_entry(*udp), 443u);
  EXPECT_EQ(openvpn::port_of_entry(*openvpn::find_port_entry(*ports, "p1", Transport::openvpn_tcp)), 80u);
  // A known id under another transport and an unknown id both give null.
  EXPECT_EQ(openvpn::find_port_entry(*ports, "p1", Transport::wireguard), nullptr);
  EXPECT_EQ(openvpn::find_port_entry(*ports, "p9", Transport::openvpn_udp), nullptr);
  // Finding an entry does not check its port: these four are found, but their ports are text, a
  // fraction, a negative number and absent, so reading each gives no value.
  for (const char* id : {"p2", "p3", "p4", "p5"}) {
    const json::Value* e = openvpn::find_port_entry(*ports, id, Transport::openvpn_udp);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_FALSE(openvpn::port_of_entry(*e).has_value()) << id;
  }
}

}  // namespace
}  // namespace vuvo
