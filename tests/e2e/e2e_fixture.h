#pragma once
// The end-to-end fixture: a fresh world per test with the real service started in it and a pipe
// client as the desktop program's, plus the steps every scenario shares (policy, connect until
// protected, the status fields of a protected connection, the capture's verdict, a clean stop).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "fixtures/e2e/pipe_client.h"
#include "fixtures/e2e/world.h"
#include "fixtures/netns.h"

namespace vuvo::e2e {

using namespace std::chrono_literals;
namespace sp = service_protocol;

// The pipe deadline of the service: a reply that takes longer is cut off.
inline constexpr auto kStateDeadline = 5s;

inline nlohmann::json parse(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

inline long long ms(std::chrono::microseconds us) { return static_cast<long long>(us.count() / 1000); }

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    create_world();
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = world->start_service();
    ASSERT_TRUE(started) << started.error().code << " " << started.error().message;
    client = std::make_unique<PipeClient>(world->root());
  }
  virtual WorldOptions world_options() const { return {.bin_dir = VUVO_BIN_DIR}; }
  // The world with its service installed, not started.
  void create_world() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto made = World::create(world_options());
    ASSERT_TRUE(made) << made.error().code << " " << made.error().message;
    world = std::move(*made);
  }

  void TearDown() override {
    if (world) world->stop_background_traffic();
    if (HasFailure() && world) std::printf("--- service log\n%s\n---\n", world->service_log().c_str());
    client.reset();
    world.reset();
  }

  std::string call(sp::ServiceRequest request) {
    auto reply = client->call(std::move(request));
    EXPECT_TRUE(reply) << reply.error().code << " " << reply.error().message;
    return reply ? reply->body : "";
  }

  void set_policy(std::vector<Transport> order) {
    const auto reply = parse(call(sp::SetTransportPolicy{transport_policy(std::move(order))}));
    ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
  }

  void set_everyday(bool auto_reconnect, bool maximum) {
    const auto reply = parse(call(sp::ConfigureEverydayBehavior{auto_reconnect, maximum}));
    ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << reply.dump();
  }

  // Every get_connection_state of a watch must have come back within the deadline.
  void expect_within_deadline(const StateWatch& watch) {
    for (const auto& rt : watch.round_trips)
      EXPECT_LT(rt, kStateDeadline) << "get_connection_state took " << ms(rt) << " ms";
    if (!watch.round_trips.empty())
      max_state_round_trip = std::max(max_state_round_trip,
                                      *std::max_element(watch.round_trips.begin(), watch.round_trips.end()));
  }

  // Sends the connect and waits until the phase is protected. The capture is reset once the
  // service reports its guard in force (before that the machine was unprotected by choice), with
  // the machine's own traffic running throughout.
  struct Connected {
    bool protected_ = false;
    std::string body;
    std::chrono::milliseconds took{};
  };
  Connected connect(sp::Connect request, std::chrono::seconds limit = 45s) {
    Connected out;
    world->start_background_traffic();
    const auto start = std::chrono::steady_clock::now();
    auto reply = client->call(std::move(request));
    EXPECT_TRUE(reply) << reply.error().code << " " << reply.error().message;
    if (!reply) return out;
    const auto answer = parse(reply->body);
    EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << "connect refused: " << reply->body;
    if (!answer.is_object() || !answer.value("ok", false)) return out;
    bool reset = false;
    const auto end = start + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto state = client->call(sp::GetConnectionState{});
      if (!state) continue;
      EXPECT_LT(state->round_trip, kStateDeadline);
      max_state_round_trip = std::max(max_state_round_trip, state->round_trip);
      const auto body = parse(state->body);
      out.body = state->body;
      const bool guard =
          body.is_object() && body.contains("protection") && body["protection"].value("guard_active", false);
      if (guard && !reset) {
        EXPECT_TRUE(world->reset_capture());
        reset = true;
      }
      const std::string phase = state_of(state->body);
      if (phase == "protected") {
        out.protected_ = true;
        break;
      }
      if (phase == "issue" || phase == "disconnected") break;
      std::this_thread::sleep_for(50ms);
    }
    out.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(reset) << "the service never reported its guard in force: " << out.body;
    EXPECT_TRUE(out.protected_) << "the connect did not end protected: " << out.body;
    return out;
  }

  // The status fields of a protected connection, and the proof from outside: the web server behind
  // the tunnel answers, and the control API saw the public-address request come from the exit.
  void expect_protected(const std::string& body, const std::string& backend, const std::string& location) {
    const auto reply = parse(body);
    ASSERT_TRUE(reply.is_object()) << body;
    EXPECT_EQ(reply.value("state", ""), "protected") << body;
    EXPECT_EQ(reply.value("location_id", ""), location) << body;
    EXPECT_FALSE(reply["connected_since"].is_null()) << body;
    EXPECT_FALSE(reply["vpn_ip"].is_null()) << body;
    ASSERT_TRUE(reply.contains("protection") && reply["protection"].is_object()) << body;
    const auto& p = reply["protection"];
    for (const char* flag : {"guard_active", "tunnel_active", "dns_protected", "ipv4_protected",
                             "route_valid", "egress_verified", "process_healthy", "network_available"})
      EXPECT_TRUE(p.value(flag, false)) << flag << " in " << body;
    EXPECT_EQ(p.value("backend_type", ""), backend) << body;
    EXPECT_FALSE(p["egress_verified_at"].is_null()) << body;
    const auto sources = world->public_ip_sources();
    ASSERT_FALSE(sources.empty()) << "the service never asked the control API for its public address";
    EXPECT_EQ(sources.back(), kTunnelExit) << "the public-address request did not come through the tunnel";
    auto page = world->fetch_web_page();
    EXPECT_TRUE(page) << "the web server behind the tunnel is unreachable: "
                      << (page ? "" : page.error().message);
  }

  // Nothing but tunnel, control, bootstrap DNS, DHCP and link traffic on the wire since the reset.
  void expect_no_leak(const std::string& during) {
    auto counts = world->read_capture();
    ASSERT_TRUE(counts) << counts.error().message;
    std::printf("capture during %s: %s\n", during.c_str(), counts->describe().c_str());
    EXPECT_EQ(counts->leak, 0u) << "leak during " << during << ": " << counts->describe();
  }

  // A measurement of the main and then the second location: the speed-test host saw the main
  // location's tunnel address first and the second's last, and no other (one server each).
  void expect_measured_through_each_locations_server() {
    const auto remotes = world->speedtest_remotes();
    ASSERT_FALSE(remotes.empty()) << "the speed-test host saw no request";
    EXPECT_EQ(remotes.front(), kWireGuardClientTunnel) << ::testing::PrintToString(remotes);
    EXPECT_EQ(remotes.back(), kSecondWireGuardClientTunnel) << ::testing::PrintToString(remotes);
    for (const auto& remote : remotes)
      EXPECT_TRUE(remote == kWireGuardClientTunnel || remote == kSecondWireGuardClientTunnel) << remote;
  }

  void stop_cleanly() {
    world->stop_background_traffic();
    auto stopped = world->stop_service();
    EXPECT_TRUE(stopped) << stopped.error().message;
    const std::string query = world->service_query();
    EXPECT_NE(query.find("STOPPED"), std::string::npos) << query;
    EXPECT_NE(query.find("WIN32_EXIT_CODE    : 0"), std::string::npos) << query;
  }

  // After a run that ended with no filter left, no program cgroup this machine made may outlive it:
  // the firewall records each one it makes, and each must be gone once empty and unnamed.
  void expect_no_program_cgroups_left() {
    const std::string mount = vuvo::testing::capture("findmnt -n -t cgroup2 -o TARGET | head -1");
    ASSERT_FALSE(mount.empty());
    const auto apps = std::filesystem::path(mount) / "vuvo.apps";
    std::ifstream record(world->root() / "var/lib/vuvo/wfp/cgroups");
    std::vector<std::filesystem::path> recorded;
    for (std::string name; std::getline(record, name);) recorded.push_back(apps / name);
    ASSERT_FALSE(recorded.empty()) << "the run made no program cgroup at all";
    // The service reports itself stopped before its process has ended, and its own cgroup goes last.
    auto any_left = [&] {
      return std::any_of(recorded.begin(), recorded.end(), [](const auto& p) { return std::filesystem::exists(p); });
    };
    for (int i = 0; i < 100 && any_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& path : recorded) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }

  std::unique_ptr<World> world;
  std::unique_ptr<PipeClient> client;
  std::chrono::microseconds max_state_round_trip{};
};

// The service with a connection-manager clock the test moves forward, so a schedule of minutes comes
// due at once; tunnels, firewall, DNS and the peers are as real as in every other run.
class EndToEndWithTestClock : public EndToEnd {
 protected:
  WorldOptions world_options() const override {
    auto options = EndToEnd::world_options();
    options.service_program = "vuvo_service_test_clock";
    return options;
  }

  // Protected at the main location over WireGuard with a rotation of 15 minutes between the main
  // and the second location configured; the configure reply.
  nlohmann::json protected_with_rotation() {
    set_policy({Transport::wireguard});
    set_everyday(true, false);
    const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
    EXPECT_TRUE(c.protected_);
    if (!c.protected_) return {};
    const auto configured =
        parse(call(sp::ConfigureRotation{true, 15, {std::string(kLocationMain), std::string(kLocationSecond)}}));
    EXPECT_TRUE(configured.is_object() && configured.value("ok", false)) << configured.dump();
    return configured;
  }
};

}  // namespace vuvo::e2e
