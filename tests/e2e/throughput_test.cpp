// The throughput test end to end: the desktop program's grant from the account API, then
// `start_throughput_test` over the pipe; the real service starts the shipped helper (the file its
// build pinned, copied beside it) once per candidate, and each helper measures through its own
// user-space WireGuard tunnel to that location's wireguard-go server. The speed-test host answers
// only through that tunnel, and the capture on the link must see nothing of the measurement outside
// it.
#include <set>

#include "e2e_fixture.h"

namespace vuvo::e2e {
namespace {

// The host sends at most this fast, so the two measurements stay bounded (about 50 MB each) and
// a rate above it can only be a miscount.
constexpr std::size_t kHostRate = 12'000'000;

// The grant as the desktop program accepts it before it hands it on: the budget the account API
// promises and an expiry between 90 and 185 s ahead.
void expect_usable_grant(const nlohmann::json& reply, std::int64_t now) {
  ASSERT_TRUE(reply.is_object()) << reply.dump();
  EXPECT_EQ(reply.size(), 4u) << reply.dump();
  ASSERT_TRUE(reply["grant"].is_string() && reply["expires_at"].is_number_unsigned()) << reply.dump();
  const std::string grant = reply["grant"];
  EXPECT_TRUE(grant.size() >= 16 && grant.size() <= 1024 &&
              std::all_of(grant.begin(), grant.end(), [](char c) { return c >= 33 && c <= 126; }))
      << grant;
  const auto expires = reply["expires_at"].get<std::int64_t>();
  EXPECT_TRUE(now + 90 < expires && expires <= now + 185) << expires << " at " << now;
  EXPECT_EQ(reply["limits"], (nlohmann::json{{"max_request_bytes", 67108864},
                                             {"max_total_bytes", 268435456},
                                             {"max_requests", 4},
                                             {"max_concurrent_streams", 1}}));
  EXPECT_EQ(reply["cooldown_seconds"], 300);
}

TEST_F(EndToEnd, ThroughputTestMeasuresTwoLocationsThroughTheShippedHelpersOwnTunnels) {
  world->set_speedtest_rate(kHostRate);
  const auto now = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto authorized = world->authorize_speedtest();
  ASSERT_TRUE(authorized) << authorized.error().message;
  ASSERT_EQ(authorized->status, 200) << authorized->body;
  const auto grant = parse(authorized->body);
  ASSERT_NO_FATAL_FAILURE(expect_usable_grant(grant, now));
  const std::string credential = grant["grant"];

  ASSERT_TRUE(world->reset_capture());
  const auto started = std::chrono::steady_clock::now();
  const auto reply = parse(call(sp::StartThroughputTest{{std::string(kLocationMain), std::string(kLocationSecond)},
                                                        SecretText(kAccessToken),
                                                        SecretText(credential),
                                                        grant["expires_at"].get<std::uint64_t>(),
                                                        false}));
  ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
  const auto& first = reply["throughput"];
  EXPECT_EQ(first["status"], "preparing_candidate") << first.dump();
  EXPECT_EQ(first["total"], 2);
  EXPECT_EQ(first["completed"], 0);
  EXPECT_EQ(first["active"], true);

  // The desktop program polls the state until the test is no longer active.
  nlohmann::json state;
  std::set<std::string> statuses, locations;
  while (std::chrono::steady_clock::now() - started < 50s) {
    auto polled = client->call(sp::GetThroughputTestState{});
    ASSERT_TRUE(polled) << polled.error().message;
    EXPECT_LT(polled->round_trip, kStateDeadline);
    const auto body = parse(polled->body);
    ASSERT_TRUE(body.is_object() && body.value("ok", false)) << polled->body;
    state = body["throughput"];
    statuses.insert(state.value("status", ""));
    if (state.contains("current_location") && state["current_location"].is_string())
      locations.insert(state["current_location"].get<std::string>());
    if (!state.value("active", true)) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("figure: throughput test of two locations %lld ms\n", static_cast<long long>(took.count()));

  // The completed form: two measurements in candidate order, nothing cut short.
  EXPECT_EQ(state["status"], "complete") << state.dump();
  EXPECT_EQ(state["active"], false);
  EXPECT_EQ(state["incomplete"], false);
  EXPECT_TRUE(state["current_location"].is_null()) << state.dump();
  EXPECT_EQ(state["completed"], 2);
  EXPECT_EQ(state["generation"], first["generation"]);
  ASSERT_EQ(state["measurements"].size(), 2u) << state.dump();
  EXPECT_TRUE(statuses.contains("measuring_download")) << "the helper's progress never reached the state";
  EXPECT_EQ(locations, (std::set<std::string>{kLocationMain, kLocationSecond}));

  std::uint64_t received_total = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& m = state["measurements"][i];
    SCOPED_TRACE(m.dump());
    EXPECT_EQ(m["location_id"], i == 0 ? kLocationMain : kLocationSecond);
    ASSERT_TRUE(m["status"] == "completed" || m["status"] == "short_sample");
    EXPECT_EQ(m["handshake_verified"], true);
    EXPECT_EQ(m["http_version"], "HTTP/1.1");
    EXPECT_EQ(m["cloudflare_location"], "FRA");  // from the host's CF-Ray
    const auto measured = m["measured_bytes"].get<std::uint64_t>();
    const auto received = m["received_bytes"].get<std::uint64_t>();
    received_total += received;
    EXPECT_GT(measured, 0u);
    EXPECT_LE(measured, received);
    const double seconds = m["seconds"].get<double>();
    const double mbps = m["mbps"].get<double>();
    EXPECT_NEAR(mbps, static_cast<double>(measured) / seconds / 1e6, 1e-6);
    EXPECT_NEAR(m["mbitps"].get<double>(), mbps * 8, 1e-6);
    EXPECT_LE(mbps, kHostRate / 1e6 * 1.3) << "faster than the host sends";
    for (const char* key : {"setup_ms", "handshake_ms", "dns_ms", "tcp_ms", "tls_ms", "configuration_ms"})
      EXPECT_TRUE(m.contains(key) && m[key].is_number() && m[key].get<double>() >= 0) << key;
    EXPECT_GE(m["request_count"].get<std::uint64_t>(), 1u);
    // The body came inside the tunnel: the outer transport took in more than the body itself.
    EXPECT_GT(m["outer_rx_bytes"].get<std::uint64_t>(), received);
    EXPECT_GT(m["outer_tx_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_GE(m["measured_at"].get<std::int64_t>(), now);
    std::printf("figure: %s %s, %.2f MB/s over %.2f s (host capped at %.0f MB/s)\n",
                m.value("location_id", "").c_str(), m.value("status", "").c_str(), mbps, seconds, kHostRate / 1e6);
  }

  // The grant fetched per candidate from the control API, the helpers' requests at the host only
  // from the tunnel address with the desktop's speed-test credential, one health check per helper.
  const auto requests = world->configuration_requests();
  EXPECT_EQ(std::vector<std::string>(requests.end() - std::min<std::size_t>(2, requests.size()), requests.end()),
            (std::vector<std::string>{std::string(kLocationMain) + " wireguard",
                                      std::string(kLocationSecond) + " wireguard"}));
  // Candidates are measured one after the other, each through its own location's server.
  ASSERT_NO_FATAL_FAILURE(expect_measured_through_each_locations_server());
  const auto paths = world->speedtest_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/health"), 2) << ::testing::PrintToString(paths);
  const auto authorizations = world->speedtest_authorizations();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].starts_with("/download")) {
      EXPECT_EQ(authorizations[i], "Bearer " + credential + "|application/octet-stream|identity");
    }
  }
  EXPECT_EQ(world->issued_speed_grants(), std::vector<std::string>{credential});
  EXPECT_GE(world->speedtest_bytes_sent(), received_total);

  // No packet of the measurement outside a tunnel: the helpers' own traffic is WireGuard to the
  // server, the service's is the control API and the machine's resolver.
  auto counts = world->read_capture();
  ASSERT_TRUE(counts) << counts.error().message;
  std::printf("capture during the throughput test: %s\n", counts->describe().c_str());
  EXPECT_EQ(counts->leak, 0u) << counts->describe();
  EXPECT_GT(counts->tunnel, 1000u) << counts->describe();
  EXPECT_GT(counts->control, 0u) << counts->describe();

  // The host is there only through the tunnel: the machine's own direct connection goes nowhere.
  EXPECT_NE(world->in_client(std::string("timeout 3 bash -c '</dev/tcp/") + kSpeedtestAddress + "/443'").status, 0);

  // Each helper ended with its candidate.
  EXPECT_EQ(world->kill_service_program("vuvo-throughput-helper"), 0);
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
