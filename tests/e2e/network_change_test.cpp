// The machine's own network changes under a live protected tunnel, as when the user's Wi-Fi drops
// and comes back or the network hands out another default route: the service must notice, keep the
// kill switch in force meanwhile and come back to protected by itself. Judged from outside: the
// status replies, the control API's public-address requests, the web server behind the tunnel and
// the capture on the link.
#include <set>

#include "e2e_fixture.h"

namespace vuvo::e2e {
namespace {

// Every reply of a watch, in order, with the phases it went through.
struct Timeline {
  StateWatch watch;
  std::vector<std::string> phases;  // distinct phases in the order they first came
  std::vector<nlohmann::json> replies;
};

class NetworkChange : public EndToEnd {
 protected:
  // Polls get_connection_state every 20 ms (each call runs an upkeep round of its own, so a change
  // is seen on the first reply after it) until `done` holds for a reply or the limit passes.
  Timeline follow(std::chrono::milliseconds limit, const std::function<bool(const nlohmann::json&)>& done) {
    Timeline t;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto reply = client->call(sp::GetConnectionState{});
      if (!reply) {
        t.watch.failure = reply.error().code + " " + reply.error().message;
      } else {
        t.watch.round_trips.push_back(reply->round_trip);
        t.watch.body = reply->body;
        t.watch.state = state_of(reply->body);
        if (t.phases.empty() || std::find(t.phases.begin(), t.phases.end(), t.watch.state) == t.phases.end())
          t.phases.push_back(t.watch.state);
        t.replies.push_back(parse(reply->body));
        if (done(t.replies.back())) {
          t.watch.reached = true;
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    expect_within_deadline(t.watch);
    return t;
  }

  static std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : " > ") + s;
    return out;
  }

  // The physical default route as the world sets it up and as a network manager puts it back.
  std::string default_route(const std::string& gateway, int metric) const {
    return "default via " + gateway + " dev " + world->client_link() + " metric " + std::to_string(metric);
  }

  std::string client_routes() const { return world->in_client("ip -4 route show table main").out; }

  Connected connect_protected() {
    set_policy({Transport::wireguard});
    set_everyday(true, false);
    return connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  }

  static long long egress_time(const nlohmann::json& reply) {
    const auto& at = reply["protection"]["egress_verified_at"];
    return at.is_number() ? at.get<long long>() : -1;
  }
};

TEST_F(NetworkChange, TheNetworkCardGoingDownAndBackIsNoticedAndProtectedAgain) {
  const auto c = connect_protected();
  ASSERT_TRUE(c.protected_);
  expect_protected(c.body, "wireguard", kLocationMain);
  ASSERT_TRUE(world->reset_capture());
  const auto checks_before = world->public_ip_sources().size();
  const std::string link = world->client_link();

  // The card goes down; the address stays, the kernel drops the routes through it.
  auto down = world->in_client("ip link set " + link + " down");
  ASSERT_EQ(down.status, 0) << down.out;
  const auto down_at = std::chrono::steady_clock::now();
  const bool route_dropped = world->in_client("ip -4 route show default dev " + link).out.empty();
  const auto while_down = follow(3s, [](const nlohmann::json&) { return false; });
  ASSERT_FALSE(while_down.replies.empty()) << while_down.watch.failure;
  for (const auto& reply : while_down.replies) {
    const std::string phase = reply.value("state", "");
    EXPECT_NE(phase, "protected") << "protected while the network card is down: " << reply.dump();
    // Only the network went away; the kill switch is in force, so the service waits to reconnect.
    EXPECT_EQ(phase, "reconnecting") << reply.dump();
    EXPECT_TRUE(reply["protection"].value("guard_active", false)) << reply.dump();
    EXPECT_FALSE(reply["protection"].value("tunnel_active", true)) << reply.dump();
    EXPECT_FALSE(reply["protection"].value("network_available", true)) << reply.dump();
  }
  std::printf("phases while the card was down: %s\n", joined(while_down.phases).c_str());

  // The card comes back and a network manager puts the default route back if it was dropped, at
  // once (one ip process): a round that finds the card up without its default route may already
  // launch a recovery, which then fails for want of the route and is paced 30 s.
  auto up = world->in_client("printf 'link set " + link + " up\\nroute replace " +
                             default_route(kProviderGateway, 0) + "\\n' | ip -batch -");
  ASSERT_EQ(up.status, 0) << up.out << client_routes();
  const auto up_at = std::chrono::steady_clock::now();
  const auto back = follow(45s, [](const nlohmann::json& r) { return r.value("state", "") == "protected"; });
  std::printf("figure: card down %lld ms; card up to protected again %lld ms (phases %s)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(up_at - down_at).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - up_at)
                                         .count()),
              joined(back.phases).c_str());
  ASSERT_TRUE(back.watch.reached) << "not protected again after the card came back: " << back.watch.body << "\n"
                                  << client_routes();
  for (const auto& reply : back.replies)
    EXPECT_NE(reply.value("state", ""), "issue") << "the service gave up: " << reply.dump();
  expect_protected(back.watch.body, "wireguard", kLocationMain);
  std::printf("the kernel %s the default route with the card\n", route_dropped ? "dropped" : "kept");
  // The restored network is the one the tunnel now stands on: protected stays, with the machine's own
  // traffic going on meanwhile.
  const auto steady = follow(1s, [](const nlohmann::json& r) { return r.value("state", "") != "protected"; });
  EXPECT_FALSE(steady.watch.reached) << "protection dropped again on the restored network: " << steady.watch.body;
  // The way back went through a new traffic check of the tunnel, not just the old verdict.
  EXPECT_GT(world->public_ip_sources().size(), checks_before) << "no egress check after the network came back";
  expect_no_leak("the network card going down and coming back");
  stop_cleanly();
}

// The network hands the machine another default route while the card stays up. Another metric is a
// change of network under the tunnel: the service drops protected, re-checks the tunnel through the
// control API, adopts the new routes and stays protected on them (no endless loss loop), with the
// kill switch in force throughout. The service knows default routes by interface and metric, so a
// new gateway under the same metric is no change: protected stays and the tunnel keeps working.
TEST_F(NetworkChange, AnotherPhysicalDefaultRouteMetricIsANetworkChangeAndAnotherGatewayIsNot) {
  const auto c = connect_protected();
  ASSERT_TRUE(c.protected_);
  expect_protected(c.body, "wireguard", kLocationMain);
  ASSERT_TRUE(world->reset_capture());

  struct Change {
    const char* what;
    std::string gateway;
    int metric;
    bool network_change;
  };
  const std::vector<Change> changes = {
      {"another metric", kProviderGateway, 20, true},
      // Another router on the same network; the tunnel server stays on the link.
      {"another gateway", "198.51.100.9", 20, false},
  };
  int previous_metric = 0;
  long long verified_at = egress_time(parse(c.body));
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // Whole seconds apart, so a new egress check shows in its time stamp.
    std::this_thread::sleep_for(1100ms);
    const auto checks_before = world->public_ip_sources().size();
    const std::string next = default_route(change.gateway, change.metric);
    // The kernel knows a default route by its metric: the same metric is replaced in place, another
    // one comes beside the old route, which then goes (one ip process, so no round sees both).
    const std::string swap =
        change.metric == previous_metric
            ? "ip route replace " + next
            : "printf 'route add " + next + "\\nroute del default dev " + world->client_link() + " metric " +
                  std::to_string(previous_metric) + "\\n' | ip -batch -";
    auto swapped = world->in_client(swap);
    ASSERT_EQ(swapped.status, 0) << swapped.out << client_routes();
    ASSERT_EQ(world->in_client("ip -4 route show default").out, next) << client_routes();
    previous_metric = change.metric;
    const auto changed_at = std::chrono::steady_clock::now();

    if (!change.network_change) {
      const auto steady = follow(2s, [](const nlohmann::json& r) { return r.value("state", "") != "protected"; });
      EXPECT_FALSE(steady.watch.reached) << "protection dropped on a gateway change: " << steady.watch.body;
      EXPECT_EQ(world->public_ip_sources().size(), checks_before) << "a recovery ran on a gateway change";
      expect_protected(steady.watch.body, "wireguard", kLocationMain);
      continue;
    }
    bool left_protected = false;
    const auto back = follow(45s, [&](const nlohmann::json& r) {
      const std::string phase = r.value("state", "");
      if (phase != "protected") left_protected = true;
      return left_protected && phase == "protected";
    });
    std::printf("figure: %s to protected again %lld ms (phases %s)\n", change.what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - changed_at)
                                           .count()),
                joined(back.phases).c_str());
    ASSERT_TRUE(left_protected) << "the route change went unnoticed: " << back.watch.body << "\n" << client_routes();
    ASSERT_TRUE(back.watch.reached) << "not protected again: " << back.watch.body;
    for (const auto& reply : back.replies) {
      const std::string phase = reply.value("state", "");
      EXPECT_TRUE(phase == "protected" || phase == "reconnecting" || phase == "verifying") << reply.dump();
      EXPECT_TRUE(reply["protection"].value("guard_active", false)) << reply.dump();
    }
    expect_protected(back.watch.body, "wireguard", kLocationMain);
    EXPECT_GT(world->public_ip_sources().size(), checks_before) << "no egress check after the route change";
    const long long now_verified = egress_time(parse(back.watch.body));
    EXPECT_GT(now_verified, verified_at) << back.watch.body;
    verified_at = now_verified;

    // The new route is the network now: protected stays, with no further loss.
    const auto steady = follow(2s, [](const nlohmann::json& r) { return r.value("state", "") != "protected"; });
    EXPECT_FALSE(steady.watch.reached) << "protection dropped again on the new route: " << steady.watch.body;
  }
  expect_no_leak("the physical default route changes");
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
