// The helper program against a real wireguard-go server in network namespaces: the handshake, the
// health check and the measurement go through its own user-space tunnel, and nothing else leaves.
#include <nlohmann/json.hpp>

#include "fixtures/speedtest/speedtest_world.h"

namespace vuvo::speedtest {
namespace {

using nlohmann::json;

json result_of(const HelperRun& run) {
  const auto lines = run.lines();
  if (lines.empty()) return json();
  return json::parse(lines.back(), nullptr, false);
}

std::vector<std::string> phases_of(const HelperRun& run) {
  std::vector<std::string> phases;
  for (const auto& l : run.lines()) {
    auto j = json::parse(l, nullptr, false);
    if (j.is_object() && j.value("status", "") == "progress") phases.push_back(j.value("phase", ""));
  }
  return phases;
}

class HelperNetns : public SpeedtestWorld {};

TEST_F(HelperNetns, MeasuresThroughItsOwnTunnelAgainstWireguardGo) {
  const HelperRun run = run_helper(input_line());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const json r = result_of(run);
  ASSERT_TRUE(r.is_object()) << run.out;
  EXPECT_TRUE(r.at("status") == "completed" || r.at("status") == "short_sample") << run.out;
  EXPECT_FALSE(r.contains("error")) << run.out;
  EXPECT_TRUE(r.at("handshake_verified").get<bool>());
  EXPECT_GT(r.at("handshake_ms").get<double>(), 0);
  EXPECT_GT(r.at("dns_ms").get<double>(), 0);
  EXPECT_GT(r.at("tcp_ms").get<double>(), 0);
  EXPECT_GT(r.at("tls_ms").get<double>(), 0);
  EXPECT_GT(r.at("setup_ms").get<double>(), 0);
  EXPECT_EQ(r.at("cloudflare_location"), "FRA");
  EXPECT_EQ(r.at("http_version"), "HTTP/1.1");
  EXPECT_GE(r.at("request_count").get<int>(), 1);
  EXPECT_GT(r.at("measured_bytes").get<std::int64_t>(), 0);
  EXPECT_GT(r.at("mbps").get<double>(), 0);
  // Everything came through the outer transport: more outer bytes than body bytes.
  EXPECT_GT(r.at("outer_rx_bytes").get<std::uint64_t>(), r.at("received_bytes").get<std::uint64_t>());
  EXPECT_GT(r.at("outer_tx_bytes").get<std::uint64_t>(), 0u);
  std::vector<std::string> expected{"connecting_test_tunnel", "preparing_download"};
  for (int k = 0; k < r.at("request_count").get<int>(); ++k) expected.push_back("measuring_download");
  expected.push_back("cleaning_up");
  EXPECT_EQ(phases_of(run), expected);
  // The speed-test host saw every connection from the tunnel address, never from the veth.
  const auto remotes = remote_addresses();
  ASSERT_FALSE(remotes.empty());
  for (const auto& a : remotes) EXPECT_EQ(a, kHelperTunnel);
  const auto auth = authorizations();
  ASSERT_GE(auth.size(), 2u);
  EXPECT_EQ(auth[1], "Bearer test-token-0123456789|application/octet-stream|identity");
  // The helper ended its connections before it ended: the host is not left writing to a peer that is
  // gone (a body cut by the time budget is reset, an idle connection closed).
  EXPECT_EQ(capture(in_provider("ss -Htn state established state close-wait '( sport = :443 )'")), "");
  // wireguard-go reports the helper's handshake too.
  EXPECT_NE(capture(in_provider("wg show " + wg_name() + " latest-handshakes")).find("\t0"), 0u);
}

TEST_F(HelperNetns, StoppedPeerFailsTheHealthCheckWithoutAHandshake) {
  stop_server_peer();
  const HelperRun run = run_helper(input_line());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const json r = result_of(run);
  ASSERT_TRUE(r.is_object()) << run.out;
  EXPECT_EQ(r.at("status"), "failed");
  EXPECT_EQ(r.at("error"), "tunnel_handshake_or_https_failed");
  EXPECT_FALSE(r.at("handshake_verified").get<bool>());
  EXPECT_EQ(r.at("outer_rx_bytes"), 0);
  EXPECT_GT(r.at("outer_tx_bytes").get<std::uint64_t>(), 0u) << "the initiations were sent and counted";
  EXPECT_EQ(phases_of(run), std::vector<std::string>{"connecting_test_tunnel"});
  EXPECT_TRUE(remote_addresses().empty());
}

TEST_F(HelperNetns, EndpointTextUnlikeThePrintedFormRefusesEverySend) {
  // "051820" passes the input rules but the transport prints the port without the zero: every send
  // is refused as another destination, so nothing at all leaves.
  const HelperRun run = run_helper(input_line(std::string(kServerPhysical) + ":051820"));
  const json r = result_of(run);
  ASSERT_TRUE(r.is_object()) << run.out;
  EXPECT_EQ(r.at("error"), "tunnel_handshake_or_https_failed");
  EXPECT_EQ(r.at("outer_tx_bytes"), 0);
  EXPECT_EQ(r.at("outer_rx_bytes"), 0);
  EXPECT_EQ(capture(in_provider("wg show " + wg_name() + " transfer")).find("\t0\t0"),
            capture(in_provider("wg show " + wg_name() + " transfer")).find('\t'))
      << "wireguard-go received something";
}

TEST_F(HelperNetns, SecondInputLineStopsTheRunAtItsFirstNetworkWait) {
  stop_server_peer();  // without the stop, the health request would wait for its lookups (4 s)
  const HelperRun run = run_helper(input_line(), std::chrono::milliseconds(300));
  const json r = result_of(run);
  ASSERT_TRUE(r.is_object()) << run.out;
  EXPECT_EQ(r.at("error"), "tunnel_handshake_or_https_failed");
  EXPECT_LT(run.took, std::chrono::milliseconds(2500));
  EXPECT_EQ(run.exit_code, 0);
}

struct PolicyCase {
  const char* name;
  std::function<void(HostBehaviour&)> change;
  const char* status;  // "measured": completed or short_sample, whichever the link's speed gives
  const char* error;   // "" for none
};

TEST_F(HelperNetns, ResponsePolicyOverTheRealPath) {
  const PolicyCase cases[] = {
      {"gzip", [](HostBehaviour& b) { b.download_mode = "gzip"; }, "failed", "compression_rejected"},
      {"quota", [](HostBehaviour& b) { b.download_mode = "quota"; }, "failed", "quota_exhausted"},
      {"redirect", [](HostBehaviour& b) { b.download_mode = "redirect"; }, "failed", "download_setup_failed"},
      {"503", [](HostBehaviour& b) { b.download_mode = "status:503"; }, "failed", "endpoint_unavailable"},
      {"204", [](HostBehaviour& b) { b.download_mode = "status:204"; }, "failed", "unexpected_status"},
      {"short body", [](HostBehaviour& b) { b.download_mode = "short"; }, "failed", "incomplete_response"},
      {"health redirect", [](HostBehaviour& b) { b.health_redirect = true; }, "failed",
       "tunnel_handshake_or_https_failed"},
      {"health 503", [](HostBehaviour& b) { b.health_status = 503; }, "failed", "invalid_health_response"},
      {"health other limit",
       [](HostBehaviour& b) {
         b.health_body =
             R"({"service":"vuvo-speedtest","version":"0.1.0","status":"ok","max_download_bytes":67108863})";
       },
       "failed", "invalid_health_response"},
      {"302 without a Location is a response", [](HostBehaviour& b) { b.download_mode = "status:302"; },
       "failed", "unexpected_status"},
      {"health in chunks", [](HostBehaviour& b) { b.health_chunked = true; }, "measured", ""},
      {"busy once, then admitted", [](HostBehaviour& b) { b.download_mode = "busy_once"; }, "measured", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_behaviour([&](HostBehaviour& b) {
      b = HostBehaviour{};
      c.change(b);
    });
    const HelperRun run = run_helper(input_line());
    EXPECT_EQ(run.err, "");
    const json r = result_of(run);
    ASSERT_TRUE(r.is_object()) << run.out;
    if (std::string(c.status) == "measured") {
      EXPECT_TRUE(r.at("status") == "completed" || r.at("status") == "short_sample") << run.out;
    } else {
      EXPECT_EQ(r.at("status"), c.status) << run.out;
    }
    EXPECT_EQ(r.value("error", ""), c.error) << run.out;
    const auto phases = phases_of(run);
    const bool cleaned = std::find(phases.begin(), phases.end(), "cleaning_up") != phases.end();
    EXPECT_EQ(cleaned, std::string(c.status) != "failed");
    if (std::string(c.name).starts_with("busy")) {
      EXPECT_GE(r.at("payload_setup_ms").get<double>(), 1000.0) << "the back-off after stream_busy is 1 s";
    }
  }
}

TEST_F(HelperNetns, SlowLinkIsEndedByTheTimeBudget) {
  set_behaviour([](HostBehaviour& b) { b.rate_bytes_per_second = 2'000'000; });
  const HelperRun run = run_helper(input_line());
  const json r = result_of(run);
  ASSERT_TRUE(r.is_object()) << run.out;
  EXPECT_EQ(r.at("request_count"), 1);
  EXPECT_NEAR(r.at("seconds").get<double>(), 4.0, 0.3);
  EXPECT_NEAR(r.at("mbps").get<double>(), 2.0, 0.5);
  // The window starts at the first read after the warm-up and ends at the read the budget stopped,
  // so it is a hair above or below 4 s: completed with "time_budget", or short_sample.
  if (r.at("status") == "completed") {
    EXPECT_EQ(r.at("stop_reason"), "time_budget");
  } else {
    EXPECT_EQ(r.at("status"), "short_sample");
    EXPECT_EQ(r.at("stop_reason"), "byte_budget_or_short_response");
  }
}

}  // namespace
}  // namespace vuvo::speedtest
