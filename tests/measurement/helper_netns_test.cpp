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
  std::printf("%s", run.out.c_str());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const json r = result_of(run);
  ASSERT_TRUE(r.is_object()) << run.out;
  EXPECT_TRUE(r["status"] == "completed" || r["status"] == "short_sample") << run.out;
  EXPECT_FALSE(r.contains("error")) << run.out;
  EXPECT_TRUE(r["handshake_verified"].get<bool>());
  EXPECT_GT(r["handshake_ms"].get<double>(), 0);
  EXPECT_GT(r["dns_ms"].get<double>(), 0);
  EXPECT_GT(r["tcp_ms"].get<double>(), 0);
  EXPECT_GT(r["tls_ms"].get<double>(), 0);
  EXPECT_GT(r["setup_ms"].get<double>(), 0);
  EXPECT_EQ(r["cloudflare_location"], "FRA");
  EXPECT_EQ(r["http_version"], "HTTP/1.1");
  EXPECT_GE(r["request_count"].get<int>(), 1);
  EXPECT_GT(r["measured_bytes"].get<std::int64_t>(), 0);
  EXPECT_GT(r["mbps"].get<double>(), 0);
  // Everything came through the outer transport: more outer bytes than body bytes.
  EXPECT_GT(r["outer_rx_bytes"].get<std::uint64_t>(), r["received_bytes"].get<std::uint64_t>());
  EXPECT_GT(r["outer_tx_bytes"].get<std::uint64_t>(), 0u);
  std::vector<std::string> expected{"connecting_test_tunnel", "preparing_download"};
  for (int k = 0; k < r["request_count"].get<int>(); ++k) expected.push_back("measuring_download");
  expected.push_back("cleaning_up");
  EXPECT_EQ(phases_of(run), expected);
  // The speed-test host saw every connection from the tunnel address, never from the veth.
  const auto remotes = remote_addresses();
  ASSERT_FALSE(remotes.empty());
  for (const auto& a : remotes) EXPECT_EQ(a, kHelperTunnel);
  const auto auth = authorizations();
  ASSERT_GE(auth.size(), 2u);
  EXPECT_EQ(auth[1], "Bearer test-token-0123456789|application/octet-stream|identity");
  // wireguard-go reports the helper's handshake too.
  EXPECT_NE(capture(in_provider("wg show " + wg_name() + " latest-handshakes")).find("\t0"), 0u);
}

}  // namespace
}  // namespace vuvo::speedtest
