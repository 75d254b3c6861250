// Recovery paths end to end: a connection that loses its OpenVPN process comes back over OpenVPN by
// itself, and a rotation switch whose every target fails leaves the machine blocked (never open)
// until a retry brings it to the next location. The capture on the link judges both.
#include <fstream>
#include <functional>

#include "e2e_fixture.h"

namespace vuvo::e2e {
namespace {

// Every status seen while waiting for `done`: whether the service ever reported its guard not in
// force (the machine open to the network), and the phases it went through.
struct GuardedWatch {
  bool reached = false;
  std::string body;                   // the last status reply
  std::vector<std::string> phases;    // each phase once, in the order first seen
  std::string unguarded;              // the first status without guard_active, if any
  StateWatch timing;                  // every round trip, for the deadline check
};

GuardedWatch watch_guarded(const PipeClient& client, const std::function<bool(const nlohmann::json&)>& done,
                           const std::vector<std::string>& give_up_on, std::chrono::seconds limit) {
  GuardedWatch out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto state = client.call(sp::GetConnectionState{});
    if (state) {
      out.timing.round_trips.push_back(state->round_trip);
      out.body = state->body;
      const auto reply = parse(state->body);
      const std::string phase = state_of(state->body);
      if (std::find(out.phases.begin(), out.phases.end(), phase) == out.phases.end()) out.phases.push_back(phase);
      const bool guard = reply.is_object() && reply.contains("protection") &&
                         reply["protection"].value("guard_active", false);
      if (!guard && out.unguarded.empty()) out.unguarded = state->body;
      if (reply.is_object() && done(reply)) {
        out.reached = true;
        break;
      }
      if (std::find(give_up_on.begin(), give_up_on.end(), phase) != give_up_on.end()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// The lines of the service's event file with the given event name.
std::vector<std::string> service_events(const World& world, const std::string& event) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(world.root(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() != "service-events.jsonl") continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) {
      const auto record = parse(line);
      if (record.is_object() && record.value("event", "") == event) lines.push_back(line);
    }
  }
  return lines;
}

long long connected_since(const std::string& body) {
  const auto reply = parse(body);
  return reply.is_object() && reply["connected_since"].is_number() ? reply["connected_since"].get<long long>() : 0;
}

TEST_F(EndToEnd, OpenVpnProcessLossReconnectsOverOpenVpnKeepingTrafficInside) {
  set_policy({Transport::wireguard, Transport::openvpn_udp, Transport::openvpn_tcp});
  set_everyday(true, false);
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::udp, kAccessToken));
  ASSERT_TRUE(c.protected_);
  expect_protected(c.body, "openvpn_udp", kLocationMain);
  ASSERT_TRUE(world->reset_capture());

  // The service's openvpn dies under the live connection (it runs from the folder "openvpn").
  ASSERT_GE(world->kill_service_program("openvpn/openvpn"), 1);
  const auto start = std::chrono::steady_clock::now();
  auto lost = watch_guarded(
      *client, [](const nlohmann::json& r) { return r.value("state", "") != "protected"; }, {}, 20s);
  expect_within_deadline(lost.timing);
  ASSERT_TRUE(lost.reached) << "the loss was not noticed: " << lost.body;
  // With the guard intact and auto-reconnect on the loss leads to a recovery (the status may already
  // show it running), never to an issue that waits for the user.
  const std::string noticed = state_of(lost.body);
  EXPECT_TRUE(noticed == "reconnecting" || noticed == "verifying") << lost.body;

  auto back = watch_guarded(
      *client, [](const nlohmann::json& r) { return r.value("state", "") == "protected"; },
      {"disconnected", "issue"}, 75s);
  expect_within_deadline(back.timing);
  std::printf("figure: OpenVPN loss to protected again %lld ms (phases %s)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count()),
              joined(back.phases).c_str());
  EXPECT_TRUE(lost.unguarded.empty()) << "the machine was left unguarded: " << lost.unguarded;
  EXPECT_TRUE(back.unguarded.empty()) << "the machine was left unguarded: " << back.unguarded;
  ASSERT_TRUE(back.reached) << "no reconnection: " << back.body;
  expect_protected(back.body, "openvpn_udp", kLocationMain);
  EXPECT_GT(connected_since(back.body), connected_since(c.body)) << "not a new connection: " << back.body;
  // The live tunnel failed its re-verification and was rebuilt, not merely found healthy again.
  EXPECT_FALSE(service_events(*world, "reverify_failed").empty()) << "no reverify_failed event";
  expect_no_leak("the OpenVPN loss and the reconnection");
  stop_cleanly();
}

TEST_F(EndToEndWithTestClock, FailedRotationSwitchKeepsTheMachineBlockedUntilItsRetry) {
  const auto configured = protected_with_rotation();
  ASSERT_TRUE(configured.is_object() && configured.value("ok", false));
  // Every WireGuard configuration answer fails from now on: the switch has no working target.
  world->set_control_knobs({.configuration_status = {{"wireguard", 503}}});
  ASSERT_TRUE(world->reset_capture());
  const auto requests_before = world->configuration_requests().size();

  ASSERT_TRUE(world->advance_service_clock(std::chrono::minutes(15) + std::chrono::seconds(1)));
  auto failed = watch_guarded(
      *client,
      [](const nlohmann::json& r) {
        return r.value("state", "") == "issue" && r.contains("rotation") && r["rotation"].value("failed", false);
      },
      {"disconnected"}, 45s);
  expect_within_deadline(failed.timing);
  std::printf("phases of the failed switch: %s\n", joined(failed.phases).c_str());
  EXPECT_TRUE(failed.unguarded.empty()) << "the machine was left unguarded: " << failed.unguarded;
  if (!failed.reached)
    for (const char* e : {"rotation_target_failed", "reverify_failed", "recovery_failed"})
      std::printf("events %s: %s\n", e, joined(service_events(*world, e)).c_str());
  ASSERT_TRUE(failed.reached) << "the switch did not fail as a failed rotation: " << failed.body;
  {
    const auto reply = parse(failed.body);
    EXPECT_TRUE(reply["rotation"]["remaining_seconds"].is_null()) << "a failed rotation is not rescheduled: "
                                                                  << failed.body;
    EXPECT_FALSE(reply["protection"].value("tunnel_active", true)) << failed.body;
    EXPECT_EQ(reply.value("location_id", ""), kLocationSecond) << "the last target tried: " << failed.body;
    EXPECT_TRUE(reply["vpn_ip"].is_null()) << failed.body;
  }
  const auto requests = world->configuration_requests();
  ASSERT_GT(requests.size(), requests_before);
  EXPECT_EQ(requests.back(), std::string(kLocationSecond) + " wireguard");
  const auto target_failures = service_events(*world, "rotation_target_failed");
  EXPECT_EQ(target_failures.size(), 1u) << joined(target_failures);
  for (const auto& line : target_failures) std::printf("event: %s\n", line.c_str());

  // No automatic retry, and the kill switch holds while the machine keeps trying.
  EXPECT_FALSE(world->fetch_web_page(1s)) << "the web server answered without a tunnel";
  std::this_thread::sleep_for(1s);
  auto still = watch_guarded(*client, [](const nlohmann::json&) { return true; }, {}, 5s);
  EXPECT_EQ(state_of(still.body), "issue") << still.body;
  EXPECT_EQ(world->configuration_requests().size(), requests.size()) << "the failed rotation was retried by itself";
  expect_no_leak("the failed rotation switch");

  // The desktop program asks for the retry with a fresh token once the location works again.
  world->set_control_knobs({});
  const auto retried = parse(call(sp::RetryRotation{SecretText(kAccessToken)}));
  ASSERT_TRUE(retried.is_object() && retried.value("ok", false)) << retried.dump();
  EXPECT_EQ(retried.value("state", ""), "switching") << retried.dump();
  auto back = watch_guarded(
      *client,
      [](const nlohmann::json& r) {
        return r.value("state", "") == "protected" && r.value("location_id", "") == kLocationSecond;
      },
      {"disconnected", "issue"}, 45s);
  expect_within_deadline(back.timing);
  EXPECT_TRUE(back.unguarded.empty()) << "the machine was left unguarded: " << back.unguarded;
  ASSERT_TRUE(back.reached) << "the retry did not end protected at the second location: " << back.body;
  expect_protected(back.body, "wireguard", kLocationSecond);
  const auto after = parse(back.body);
  EXPECT_FALSE(after["rotation"].value("failed", true)) << back.body;
  EXPECT_GT(after["rotation"].value("remaining_seconds", 0), 15 * 60 - 10) << "no next switch: " << back.body;
  EXPECT_EQ(world->configuration_requests().back(), std::string(kLocationSecond) + " wireguard");
  expect_no_leak("the failed rotation switch and its retry");
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
