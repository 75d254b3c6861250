// The connect orchestration against scripted tunnel routines: the fallback rule, the guard step,
// cancellation at its checks, and multi-hop chains.
#include "workers_fixture.h"

namespace vuvo::testing {
namespace {

using manager::Cancellation;
using manager::LegRole;
using T = Transport;

// run() and with_slot() each hold the connection lock for the length of one call, so the tests use
// them one after the other and do not nest them.
class OrchestrationTest : public WorkersTest {
 public:
  Result<manager::TunnelReport> run(const std::string& location, ConnectionMode mode = ConnectionMode::automatic,
                                    std::optional<std::string> port = std::nullopt) {
    // The generation is captured before the connect starts, so a later next_generation() makes
    // this token count as cancelled.
    const Cancellation cancel(*m, m->generation.load());
    auto slot = m->connection.lock();
    // The connect works on the slot's copy of the policy. Copying here, on every run, is what lets
    // a test change m->transport_policy first and see the change take effect.
    manager::copy_policy_into_slot(*m, *slot);
    const SecretText token(kToken);
    return manager::connect_with_fallback(*m, backends, *slot, location, token, port, mode, cancel, nullptr);
  }
  // The plain `auto` return type drops references, so the callback's result is copied out before
  // the lock is released.
  template <class F>
  auto with_slot(F&& f) {
    auto slot = m->connection.lock();
    return f(*slot);
  }
};

struct FallbackCase {
  const char* name;
  ConnectionMode mode;
  bool port;
  // Outcomes are listed per transport, and one without an entry here connects. In
  // "wireguard_5xx_moves_on" only WireGuard is scripted, so openvpn_udp comes up and ends the
  // search.
  std::map<T, std::vector<std::string>> script;
  std::vector<T> tried;
  std::string result;  // empty: connected over the last transport tried
};

TEST_F(OrchestrationTest, FallbackTriesTheOrderAndStopsOnFatalCodes) {
  std::vector<FallbackCase> cases = {
      {"wireguard_5xx_moves_on", ConnectionMode::automatic, false,
       {{T::wireguard, {"configuration_http_5xx"}}}, {T::wireguard, T::openvpn_udp}, ""},
      {"last_code_wins", ConnectionMode::automatic, false,
       {{T::wireguard, {"network_unavailable"}}, {T::openvpn_udp, {"adapter_failed"}}, {T::openvpn_tcp, {"tls_failed"}}},
       {T::wireguard, T::openvpn_udp, T::openvpn_tcp}, "tls_failed"},
      {"port_picked_stops_at_first", ConnectionMode::automatic, true,
       {{T::wireguard, {"network_unavailable"}}}, {T::wireguard}, "network_unavailable"},
      {"fixed_mode_returns_its_code", ConnectionMode::wireguard, false,
       {{T::wireguard, {"network_unavailable"}}}, {T::wireguard}, "network_unavailable"},
      {"tcp_mode_tries_tcp_only", ConnectionMode::tcp, false, {}, {T::openvpn_tcp}, ""},
      {"udp_mode_tries_udp_only", ConnectionMode::udp, false, {{T::openvpn_udp, {"adapter_failed"}}},
       {T::openvpn_udp}, "adapter_failed"},
  };
  // Each of these codes becomes a row in automatic mode, where other transports remain to be
  // tried. Expecting WireGuard alone in `tried` shows that the code ends the search instead of
  // moving it on to OpenVPN.
  for (const char* code : {"session_expired", "operation_cancelled", "location_unavailable", "configuration_forbidden",
                           "configuration_rate_limited", "invalid_configuration_request"}) {
    cases.push_back({code, ConnectionMode::automatic, false, {{T::wireguard, {code}}}, {T::wireguard}, code});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting over for each row matters because tried(), requests() and open_legs() are compared
    // with this row's attempts alone.
    restart();
    for (const auto& [t, outcomes] : c.script) backends.script(t, outcomes);
    auto result = run(kLocA, c.mode, c.port ? std::optional(kPort) : std::nullopt);
    EXPECT_EQ(tried(), c.tried);
    if (c.result.empty()) {
      ASSERT_TRUE(result) << result.error().code;
      EXPECT_EQ(result->backend_type, c.tried.back());
      with_slot([&](manager::TunnelSlot& s) {
        EXPECT_NE(s.tunnel, nullptr);
        // The flag is down only after success. In the failure branch below it stays up although no
        // tunnel is left, and no target is saved, so a failed attempt leaves nothing for a rebuild
        // to use.
        EXPECT_FALSE(s.tunnel_transition);
        ASSERT_TRUE(s.connect_target);
        EXPECT_EQ(s.connect_target->location_id, kLocA);
        EXPECT_TRUE(s.connect_target->access_token.equals(kToken));
      });
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.result);
      with_slot([&](manager::TunnelSlot& s) {
        EXPECT_EQ(s.tunnel, nullptr);
        EXPECT_TRUE(s.tunnel_transition);
        EXPECT_FALSE(s.connect_target);
      });
      EXPECT_EQ(backends.open_legs(), 0u);
    }
    // The WireGuard routine never sees the port; OpenVPN gets it.
    for (const auto& r : backends.requests()) {
      EXPECT_EQ(r.port_id.has_value(), c.port && r.transport != T::wireguard);
      EXPECT_EQ(r.control_address, kControl);
    }
  }
}

TEST_F(OrchestrationTest, GuardStepInstallsTheKillSwitchBeforeAnyTunnel) {
  // Control address known (learned at start-up) and no block yet: the guard goes in with its permit.
  ASSERT_TRUE(run(kLocA));
  // Both searches run over this one local list, because iterators are only comparable within the
  // same container.
  auto calls = services.calls();
  auto apply = std::find(calls.begin(), calls.end(), "apply_guard_filters(203.0.113.50)");
  auto up = std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("leg_up"); });
  ASSERT_NE(apply, calls.end());
  EXPECT_LT(apply, up);

  // With the block in force the next connect installs nothing.
  const auto applies = services.count("apply_guard_filters");
  ASSERT_TRUE(run(kLocB));
  EXPECT_EQ(services.count("apply_guard_filters"), applies);
}

TEST_F(OrchestrationTest, UnknownControlAddressBlocksAndFailsWithoutTryingATunnel) {
  // Both sources of the address have to go: the one already kept in the slot and the one a fresh
  // lookup would supply. With either left in place the connect would have a control address to
  // use.
  with_slot([](manager::TunnelSlot& s) { s.control_address.reset(); });
  services.with([](FakeTunnelServices::Store& s) { s.resolved = fail("endpoint_resolution_unavailable"); });
  auto result = run(kLocA);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "control_unavailable");
  // The empty parentheses are the form logged when no address is permitted; the guard test above
  // looks for the same call with the address inside them.
  EXPECT_EQ(services.count("apply_guard_filters()"), 1u);
  EXPECT_TRUE(guard_block());
  EXPECT_TRUE(backends.requests().empty());

  // The block is there now: a second connect does not even try to resolve the control host.
  const auto lookups = services.count("resolve_endpoint_host");
  result = run(kLocA);
  EXPECT_EQ(result.error().code, "control_unavailable");
  EXPECT_EQ(services.count("resolve_endpoint_host"), lookups);
}

TEST_F(OrchestrationTest, MissingProgramPathAndBrokenProbeFailBeforeAnyChange) {
  // A block probe that errors with a known control address is "guard_unavailable".
  services.set_error("is_guard_block_active", "engine_unavailable");
  auto result = run(kLocA);
  EXPECT_EQ(result.error().code, "guard_unavailable");
  EXPECT_TRUE(backends.requests().empty());
  // The flag is still down here, unlike after a failed transport, because the failure comes before
  // the connect has begun to change the slot.
  with_slot([](manager::TunnelSlot& s) { EXPECT_FALSE(s.tunnel_transition); });
}

TEST_F(OrchestrationTest, GenerationBumpStopsAtTheNextCheckAndClosesANewTunnel) {
  // During the first transport: the next loop turn notices and nothing else is tried.
  backends.script(T::wireguard, {"network_unavailable"});
  // The hook fires inside the tunnel routine while run() still holds the connection lock, so
  // next_generation() has to work without taking that lock. The scripted "network_unavailable"
  // would normally lead on to openvpn_udp; the cancellation replaces that code in the result.
  hook = [this](const manager::LegRequest&) { m->next_generation(); };
  auto result = run(kLocA);
  EXPECT_EQ(result.error().code, "operation_cancelled");
  EXPECT_EQ(tried(), std::vector<T>{T::wireguard});

  // A tunnel that comes up just after the bump is closed again.
  restart();
  hook = [this](const manager::LegRequest&) { m->next_generation(); };
  // WireGuard is not scripted to fail this time, so a leg does come up, and the orchestration has
  // to close it itself before reporting the cancellation.
  result = run(kLocA);
  EXPECT_EQ(result.error().code, "operation_cancelled");
  EXPECT_EQ(backends.open_legs(), 0u);
  with_slot([](manager::TunnelSlot& s) {
    EXPECT_EQ(s.tunnel, nullptr);
    EXPECT_FALSE(s.connect_target);
  });
  EXPECT_TRUE(guard_block());
}

TEST_F(OrchestrationTest, RebuildUsesTheSavedParametersAndForgetsThemOnANewEntrySelection) {
  ASSERT_TRUE(run(kLocB, ConnectionMode::udp));
  {
    const Cancellation cancel(*m, m->generation.load());
    // The lock is taken directly and held over both rebuilds and the entry change, because
    // rebuild_last_connection and set_multihop_entry work on the locked slot. The enclosing block
    // releases it before the requests are examined.
    auto slot = m->connection.lock();
    auto rebuilt = manager::rebuild_last_connection(*m, backends, *slot, cancel);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->location_id, kLocB);
    EXPECT_EQ(rebuilt->transport_mode, ConnectionMode::udp);
    manager::set_multihop_entry(*slot, kEntry);
    // Choosing an entry drops the saved target, so the same call that worked a moment ago now has
    // nothing to rebuild from.
    EXPECT_EQ(manager::rebuild_last_connection(*m, backends, *slot, cancel).error().code, "no_tunnel");
  }
  EXPECT_EQ(backends.requests().back().location_id, kLocB);
  EXPECT_EQ(backends.requests().back().transport, T::openvpn_udp);
}

// --- Multi-hop ----------------------------------------------------------------------------------

class MultihopTest : public OrchestrationTest {
 public:
  void SetUp() override {
    // The base set-up comes first so that the entry goes into the slot the test will use. Several
    // tests below call restart() and then expect a chain without choosing the entry again, so the
    // choice has to be in place after a restart too.
    OrchestrationTest::SetUp();
    with_slot([](manager::TunnelSlot& s) { manager::set_multihop_entry(s, kEntry); });
  }
};

TEST_F(MultihopTest, BuildsEntryThenExitThroughItAndReportsTheChain) {
  auto result = run(kLocA);
  ASSERT_TRUE(result) << result.error().code;
  auto requests = backends.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].role, LegRole::entry);
  EXPECT_EQ(requests[0].transport, T::openvpn_udp);
  EXPECT_EQ(requests[0].location_id, kEntry);
  // The entry is built without a leg beneath it, while the exit request carries the entry it has
  // to run through.
  EXPECT_FALSE(requests[0].has_entry);
  EXPECT_EQ(requests[1].role, LegRole::exit);
  EXPECT_EQ(requests[1].transport, T::wireguard);  // the default policy's exit
  EXPECT_EQ(requests[1].location_id, kLocA);
  EXPECT_TRUE(requests[1].has_entry);
  for (const auto& r : requests) EXPECT_EQ(r.dns_mode, DnsMode::vuvo);

  ASSERT_TRUE(result->multihop);
  EXPECT_EQ(result->multihop->entry_location, kEntry);
  EXPECT_EQ(result->multihop->exit_location, kLocA);
  EXPECT_TRUE(result->multihop->entry_healthy && result->multihop->exit_healthy && result->multihop->transport_via_entry);
  // The upkeep watches the entry's OpenVPN process.
  EXPECT_EQ(result->process_id, 5000u + backends.legs()[0]->index);
  ASSERT_TRUE(result->multihop_route);
  with_slot([](manager::TunnelSlot& s) {
    ASSERT_TRUE(s.connect_target);
    EXPECT_FALSE(s.connect_target->port_id);
    EXPECT_FALSE(s.tunnel_transition);
  });
}

TEST_F(MultihopTest, SameLiveEntryIsKeptAndOnlyTheExitReplaced) {
  ASSERT_TRUE(run(kLocA));
  ASSERT_TRUE(run(kLocB));
  auto legs = backends.legs();
  // The first run makes legs 0 (entry) and 1 (exit), and the second adds only leg 2. After the
  // entry dies, the third run makes a new entry and a new exit, which brings the total to five at
  // the end of the test.
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_FALSE(legs[0]->closed);  // entry
  EXPECT_TRUE(legs[1]->closed);   // first exit
  EXPECT_FALSE(legs[2]->closed);
  EXPECT_EQ(legs[2]->location_id, kLocB);

  // A dead entry is not reused: the whole chain goes, exit first, and a new one is built.
  legs[0]->alive = false;
  ASSERT_TRUE(run(kLocA));
  auto calls = services.calls();
  // Naming kLocB picks out the second exit. The first one went down earlier with kLocA in its
  // text, so it cannot satisfy this search.
  auto exit_down = std::find(calls.begin(), calls.end(), "leg_down wireguard " + kLocB);
  auto entry_down = std::find(calls.begin(), calls.end(), "leg_down openvpn_udp " + kEntry);
  ASSERT_NE(exit_down, calls.end());
  EXPECT_LT(exit_down, entry_down);
  EXPECT_EQ(backends.legs().size(), 5u);
}

TEST_F(MultihopTest, FailuresCloseTheLegsTheyStartedAndKeepNothingSaved) {
  // The entry dies while the exit comes up: the new exit is closed, the chain keeps the dead entry
  // for the caller to close.
  hook = [this](const manager::LegRequest& r) {
    if (r.role == LegRole::exit) backends.legs()[0]->alive = false;
  };
  auto result = run(kLocA);
  EXPECT_EQ(result.error().code, "entry_unhealthy");
  auto legs = backends.legs();
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_TRUE(legs[1]->closed);
  with_slot([](manager::TunnelSlot& s) {
    // A failed chain can leave the slot holding a tunnel, unlike a failed single hop, where it is
    // null. Code that handles the error has to close what the slot still owns.
    EXPECT_NE(s.tunnel, nullptr);
    EXPECT_TRUE(s.tunnel_transition);
    EXPECT_FALSE(s.connect_target);
  });

  // Best route to the exit server through the physical interface: the chain check refuses it.
  restart();
  services.with([](FakeTunnelServices::Store& s) { s.route_via_entry = false; });
  EXPECT_EQ(run(kLocA).error().code, "chain_verification_failed");

  // An exit backend error passes through; the entry stays, no exit is left.
  restart();
  backends.script(T::wireguard, {"handshake_missing"});
  EXPECT_EQ(run(kLocA).error().code, "handshake_missing");
  // The script is keyed by transport and so hits only the exit, because the entry uses
  // openvpn_udp. The one leg left open is the entry.
  EXPECT_EQ(backends.open_legs(), 1u);

  // Closing the slot's chain closes the exit before the entry.
  restart();
  ASSERT_TRUE(run(kLocA));
  with_slot([](manager::TunnelSlot& s) { manager::close_tunnel_session(std::move(s.tunnel)); });
  auto calls = services.calls();
  // This guard has to stop the test before calls.size() - 2 is evaluated, since the unsigned
  // subtraction would wrap around on a shorter list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "leg_down wireguard " + kLocA);
  EXPECT_EQ(calls.back(), "leg_down openvpn_udp " + kEntry);
}

TEST_F(MultihopTest, IntentAndPolicyRulesRefuseBeforeAnyLeg) {
  struct Case {
    const char* name;
    // The fixture is passed in as an argument, so the table's lambdas capture nothing and can be
    // stored before the loop begins.
    std::function<void(MultihopTest&)> setup;
    std::string location;
    ConnectionMode mode;
    bool port;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"custom_dns", [](MultihopTest& t) {
         t.with_slot([](manager::TunnelSlot& s) {
           s.tunnel_dns = DnsConfiguration{DnsMode::custom, CustomDnsConfig{Ipv4{{9, 9, 9, 9}}, std::nullopt}};
         });
       }, kLocA, ConnectionMode::automatic, false, "custom_dns_multihop_unqualified"},
      {"not_available", [](MultihopTest& t) { t.m->transport_policy.lock()->multi_hop.available = false; }, kLocA,
       ConnectionMode::automatic, false, "multihop_temporarily_unavailable"},
      {"tcp_exit", [](MultihopTest& t) { t.m->transport_policy.lock()->multi_hop.exit = T::openvpn_tcp; }, kLocA,
       ConnectionMode::automatic, false, "multihop_requires_app_update"},
      {"same_as_entry", [](MultihopTest&) {}, kEntry, ConnectionMode::automatic, false, "unsupported_multihop_intent"},
      {"with_port", [](MultihopTest&) {}, kLocA, ConnectionMode::automatic, true, "unsupported_multihop_intent"},
      {"fixed_mode", [](MultihopTest&) {}, kLocA, ConnectionMode::udp, false, "unsupported_multihop_intent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // The set-up follows restart() so that its change applies to the state the run will use.
    // Policy changes reach the slot through the copy made in run(), while the custom DNS row
    // writes to the slot directly.
    c.setup(*this);
    auto result = run(c.location, c.mode, c.port ? std::optional(kPort) : std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    // An empty list shows that even the entry leg was not requested, so the refusal comes before
    // any part of the chain is built.
    EXPECT_TRUE(backends.requests().empty());
  }
}

}  // namespace
}  // namespace vuvo::testing
