// Connect to protected through the real service, beside the plain tunnel programs brought up by hand,
// in one end-to-end world (client and provider namespaces of the benchmark's own). Rounds interleave
// (service, then the plain bring-up, alternating which goes first); each figure is the median with
// the minimum and maximum beside it. Output, one line per figure:
//   ratio NAME SERVICE_MS REFERENCE_MS RATIO
//   spread NAME service MIN MAX reference MIN MAX rounds N
// The run fails only when an operation it measures fails; the times themselves are not judged here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_figures.h"
#include "fixtures/e2e/pipe_client.h"
#include "fixtures/e2e/world.h"

namespace vuvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace sp = service_protocol;
using Clock = std::chrono::steady_clock;
using bench::compare;

// Connects take seconds; a few rounds keep the run within minutes.
constexpr int kRounds = 5;

class ConnectBench : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto made = World::create({.bin_dir = VUVO_BIN_DIR});
    ASSERT_TRUE(made) << made.error().code << " " << made.error().message;
    world = std::move(*made);
    auto started = world->start_service();
    ASSERT_TRUE(started) << started.error().code << " " << started.error().message;
    client = std::make_unique<PipeClient>(world->root());
    auto policy = client->call(sp::SetTransportPolicy{
        transport_policy({Transport::wireguard, Transport::openvpn_udp, Transport::openvpn_tcp})});
    ASSERT_TRUE(policy && policy->body.find("\"ok\":true") != std::string::npos);
  }

  void TearDown() override {
    if (HasFailure() && world) std::printf("--- service log\n%s\n---\n", world->service_log().c_str());
    client.reset();
    world.reset();
  }

  // From the connect request until the state reads protected, watched as closely as the pipe allows
  // (a client polling every 50 ms, as the tests do, would add up to 50 ms of its own); then the
  // disconnect, untimed. Negative when the connect did not end protected.
  double connect_to_protected(ConnectionMode mode) {
    const auto start = Clock::now();
    auto reply = client->call(connect_request(kLocationMain, mode, kAccessToken));
    if (!reply || reply->body.find("\"ok\":true") == std::string::npos) return -1;
    double took = -1;
    std::string last;
    while (Clock::now() - start < 45s) {
      auto state = client->call(sp::GetConnectionState{});
      if (!state) continue;
      last = state->body;
      const std::string phase = state_of(state->body);
      if (phase == "protected") {
        took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
      if (phase == "issue" || phase == "disconnected") break;
      std::this_thread::sleep_for(1ms);
    }
    if (took < 0) std::printf("# connect did not end protected: %s\n", last.c_str());
    (void)client->call(sp::Disconnect{});
    if (!wait_for_state(*client, {"disconnected"}, 30s).reached) return -1;
    return took;
  }

  std::unique_ptr<World> world;
  std::unique_ptr<PipeClient> client;
};

TEST_F(ConnectBench, ConnectToProtectedBesideThePlainBringUps) {
  std::printf("# times in milliseconds; medians of interleaved rounds, min and max on the spread line\n");
  compare(
      "connect_wireguard", kRounds, [&] { return connect_to_protected(ConnectionMode::wireguard); },
      [&] {
        auto plain = world->plain_wireguard_bringup(true);
        if (!plain) std::printf("# plain wireguard: %s %s\n", plain.error().code.c_str(), plain.error().message.c_str());
        return plain ? static_cast<double>(plain->count()) : -1.0;
      },
      1);
  compare(
      "connect_openvpn_udp", kRounds, [&] { return connect_to_protected(ConnectionMode::udp); },
      [&] {
        auto plain = world->plain_openvpn_bringup(false);
        if (!plain) std::printf("# plain openvpn: %s %s\n", plain.error().code.c_str(), plain.error().message.c_str());
        return plain ? static_cast<double>(plain->count()) : -1.0;
      },
      1);
  auto stopped = world->stop_service();
  EXPECT_TRUE(stopped) << stopped.error().message;
}

}  // namespace
}  // namespace vuvo::e2e
