// Connect, disconnect, rotation and multi-hop requests through the pipe.
#include <gtest/gtest.h>

#include <functional>

#include "dispatcher_fixture.h"

namespace vuvo::testing {
namespace {

// Without a mode the request is automatic, so only the rungs about a transport or a port have to
// name one.
sp::Connect connect_to(std::string id, ConnectionMode mode = ConnectionMode::automatic) {
  sp::Connect c;
  c.location_id = std::move(id);
  c.mode = mode;
  c.access_token = token();
  return c;
}

// With ads false the intent is present but asks for nothing. Multi-hop drops such an intent and
// refuses one that has ads true.
Intent intent_asking(bool ads) {
  Intent i;
  i.installation_id = std::string(64, 'b');
  i.categories.ads = ads;
  return i;
}

// The loop runs arrange on a booted manager and only then builds the request, so both may rely on
// a live fixture.
struct Rung {
  const char* name;
  std::function<void(Dispatch&)> arrange;
  std::function<sp::Connect()> request;
  const char* code;
};

// The refusals of connect in the order they are checked; each rung also satisfies every earlier one.
TEST_F(Dispatch, ConnectRefusalLadder) {
  const auto plain = [] { return connect_to(location('B')); };
  // Sets the control address together with the entry. The last rung sets the entry alone, so the
  // missing address is all that separates it from a multi-hop connect that passes.
  const auto multihop = [](Dispatch& d) {
    d.m->connection.lock()->multihop_entry = location('E');
    d.set_control_address();
  };
  const std::vector<Rung> ladder = {
      {"restart pending, even while disconnecting",
       [](Dispatch& d) {
         // The disconnecting phase alone would answer operation_busy, as a later rung shows.
         // Getting the restart code here proves that the restart check runs first.
         d.m->restart_disconnect_pending = true;
         d.set_phase(Phase::disconnecting);
       },
       plain, "restart_requires_disconnect"},
      {"intent whose payload does not verify", [](Dispatch& d) { d.write_intent(); }, plain,
       "update_payload_unverified"},
      {"disconnecting", [](Dispatch& d) { d.set_phase(Phase::disconnecting); }, plain, "operation_busy"},
      {"worker running", [](Dispatch& d) { d.m->worker_busy = true; }, plain, "operation_busy"},
      {"multi-hop with filtering asked for", multihop,
       [] {
         auto c = connect_to(location('B'));
         c.filtering = intent_asking(true);
         return c;
       },
       "multihop_filters_unqualified"},
      {"single hop, transport switched off",
       [](Dispatch& d) {
         // One guard covers both writes. The automatic order keeps a usable transport, so it is
         // the explicit TCP mode of the request that gets refused.
         auto policy = d.m->transport_policy.lock();
         policy->single_hop.automatic_order = {Transport::openvpn_udp};
         policy->single_hop.available.openvpn_tcp = false;
       },
       [] { return connect_to(location('B'), ConnectionMode::tcp); }, "transport_temporarily_unavailable"},
      {"multi-hop not available comes before the port rule",
       [&](Dispatch& d) {
         // The request carries a port, which on its own ends in unsupported_multihop_intent
         // further down. The code expected here shows that availability is checked before that.
         multihop(d);
         d.m->transport_policy.lock()->multi_hop.available = false;
       },
       [] {
         auto c = connect_to(location('B'), ConnectionMode::udp);
         c.port_id = "port_" + std::string(24, 'P');
         return c;
       },
       "multihop_temporarily_unavailable"},
      {"multi-hop over an OpenVPN TCP exit",
       [&](Dispatch& d) {
         multihop(d);
         d.m->transport_policy.lock()->multi_hop.exit = Transport::openvpn_tcp;
       },
       plain, "multihop_requires_app_update"},
      {"multi-hop with a port", multihop,
       [] {
         auto c = connect_to(location('B'), ConnectionMode::udp);
         c.port_id = "port_" + std::string(24, 'P');
         return c;
       },
       "unsupported_multihop_intent"},
      {"multi-hop to the entry itself", multihop, [] { return connect_to(location('E')); },
       "unsupported_multihop_intent"},
      {"multi-hop without a control address",
       [](Dispatch& d) { d.m->connection.lock()->multihop_entry = location('E'); }, plain,
       "control_unavailable"},
  };
  for (const Rung& rung : ladder) {
    SCOPED_TRACE(rung.name);
    TearDown();
    SetUp();
    boot();
    rung.arrange(*this);
    // Set beforehand only in the rung with a running worker. Comparing before and after therefore
    // covers both cases: a flag that connect took and returned, and one it must leave alone.
    const bool was_busy = m->worker_busy.load();
    // Read before the request because the counter has to grow even when connect is refused.
    const auto throughput_run = m->throughput->generation.load();
    EXPECT_EQ(error_of(rung.request()), rung.code);
    EXPECT_EQ(m->worker_busy.load(), was_busy) << "the flag is given back, or was never ours";
    EXPECT_GT(m->throughput->generation.load(), throughput_run) << "tests end on every connect";
    EXPECT_TRUE(launcher.connects().empty());
  }
}

TEST_F(Dispatch, ConnectWhileAWorkerHoldsTheConnectionIsBusy) {
  boot();
  // Holder locks the record but does not set worker_busy, so the refusal comes from the lock. The
  // flag must be clear again afterwards, or later connects would be refused too.
  Holder worker(*m);
  EXPECT_EQ(error_of(connect_to(location('B'))), "operation_busy");
  EXPECT_FALSE(m->worker_busy.load());
}

TEST_F(Dispatch, ConnectMultihopGuardFailureEntersIssueAndKeepsTheMarker) {
  boot();
  // The lock lives only until the end of this statement. Keeping it across the request would give
  // operation_busy, as in the test above.
  m->connection.lock()->multihop_entry = location('E');
  set_control_address();
  // Makes this one firewall call fail. The multi-hop marker file is present all the same, and the
  // busy flag is returned since no worker was started.
  services.set_error("apply_guard_filters", "transaction_aborted");
  EXPECT_EQ(error_of(connect_to(location('B'))), "guard_unavailable");
  EXPECT_EQ(phase(), Phase::issue);
  EXPECT_TRUE(file("multihop-experiment.pending"));
  EXPECT_FALSE(m->worker_busy.load());
}

TEST_F(Dispatch, ConnectStartsTheWorkerFromProtectedAsSwitching) {
  boot();
  json::Reply r = ask(connect_to(location('B')));
  EXPECT_EQ(r["state"], "preparing") << r.dump();
  // Stands in for a first connect that succeeded: protect fills the record and finish_worker frees
  // the flag. Without the latter the second connect would be refused as busy.
  protect();
  launcher.finish_worker();
  r = ask(connect_to(location('C')));
  EXPECT_EQ(r["state"], "switching") << r.dump();
  EXPECT_EQ(r["location_id"], location('C'));
  const auto connects = launcher.connects();
  ASSERT_EQ(connects.size(), 2u);
  const auto& job = connects[1];
  // The job, the manager's counter and the published record must agree on the generation.
  EXPECT_EQ(job.generation, m->generation.load());
  EXPECT_EQ(job.generation, m->state.copy().record.generation);
  EXPECT_TRUE(job.access_token.equals(token().view()));
  EXPECT_TRUE(m->worker_busy.load()) << "handed to the worker";
}

TEST_F(Dispatch, ConnectMultihopDropsAFilterIntentThatAsksForNothing) {
  boot();
  m->connection.lock()->multihop_entry = location('E');
  set_control_address();
  auto c = connect_to(location('B'));
  c.filtering = intent_asking(false);
  EXPECT_EQ(ask(std::move(c))["state"], "preparing");
  ASSERT_EQ(launcher.connects().size(), 1u);
  EXPECT_FALSE(launcher.connects()[0].filtering.has_value());
  EXPECT_TRUE(file("multihop-experiment.pending"));
}

TEST_F(Dispatch, DisconnectWithAnIntentIsRefusedAndTouchesNothing) {
  // The intent is in the folder before start-up, and m may only be used after boot has created it.
  write_intent();
  boot();
  m->throughput->active = true;
  EXPECT_EQ(error_of(sp::Disconnect{}), "update_guard_requires_explicit_disable");
  EXPECT_EQ(filtering.stops.load(), 0);
  // Still at its starting value: the refusal comes before the step that ends running tests.
  EXPECT_EQ(m->throughput->generation.load(), 0u) << "the test keeps running";
  EXPECT_TRUE(launcher.disconnects().empty());
}

TEST_F(Dispatch, DisconnectOvertakesARunningConnectWithANewGeneration) {
  boot();
  protect();
  // A busy worker would refuse a connect, yet disconnect goes through. It also clears the pending
  // update and a rotation deadline that is due right now.
  m->worker_busy = true;
  m->update_pending = true;
  m->rotation.lock()->deadline = clock.monotonic_now();
  filtering.active = true;
  json::Reply r = ask(sp::Disconnect{});
  EXPECT_EQ(r["state"], "disconnecting") << r.dump();
  EXPECT_EQ(filtering.stops.load(), 1);
  EXPECT_FALSE(m->update_pending.load());
  EXPECT_FALSE(m->rotation.copy().deadline.has_value());
  ASSERT_EQ(launcher.disconnects().size(), 1u);
  // The job carries the manager's current generation, the one raised by this disconnect.
  EXPECT_EQ(launcher.disconnects()[0], m->generation.load());
  EXPECT_TRUE(m->worker_busy.load()) << "disconnect does not take the worker's flag";
}

// Skips the checks of ConfigureRotation, so a test can have an enabled rotation with a single id,
// which the request refuses.
void configure_rotation(manager::ConnectionManager& m, std::vector<std::string> ids, bool enabled = true) {
  auto r = m.rotation.lock();
  r->enabled = enabled;
  r->interval_minutes = 15;
  r->location_ids = std::move(ids);
}

TEST_F(Dispatch, RetryRotationNeedsAFailedRotationInIssue) {
  boot();
  EXPECT_EQ(error_of(sp::RetryRotation{token()}), "no_failed_rotation");
  // Failed and in issue, but disabled: retry answers with the unchanged status and launches
  // nothing.
  configure_rotation(*m, {location('A'), location('B'), location('C')}, /*enabled=*/false);
  m->rotation.lock()->failed = true;
  set_phase(Phase::issue);
  EXPECT_EQ(ask(sp::RetryRotation{token()})["state"], "issue") << "disabled: the status, no switch";
  EXPECT_TRUE(launcher.rotation_switches().empty());

  m->rotation.lock()->enabled = true;
  // With A current, the three configured ids leave B and C, hence the two targets below.
  m->rotation.lock()->current = location('A');
  json::Reply r = ask(sp::RetryRotation{token()});
  EXPECT_EQ(r["state"], "switching") << r.dump();
  const auto switches = launcher.rotation_switches();
  ASSERT_EQ(switches.size(), 1u);
  const auto& job = switches[0];
  EXPECT_EQ(job.targets.size(), 2u);
  for (const auto& t : job.targets) EXPECT_NE(t, location('A')) << "never the current location";
  ASSERT_TRUE(job.access_token);
  EXPECT_FALSE(m->rotation.copy().failed);
}

TEST_F(Dispatch, RotationSwitchWithNoCandidateGivesTheFlagBack) {
  boot();
  protect();
  configure_rotation(*m, {location('A')});
  m->rotation.lock()->current = location('A');
  // Called directly, not through the pipe. The only configured id is the current location, so no
  // target remains and the phase must stay as it was.
  manager::launch_rotation_switch(*m, random, std::nullopt);
  EXPECT_FALSE(m->worker_busy.load());
  EXPECT_EQ(phase(), Phase::protected_);
  EXPECT_TRUE(launcher.rotation_switches().empty());
}

TEST_F(Dispatch, ConfigureRotationTakesTheMultihopEntryOut) {
  boot();
  m->connection.lock()->multihop_entry = location('A');
  // The entry A is taken out first, which leaves B alone, and one id is too few for an enabled
  // rotation. The disabled request that follows is accepted even with no id left.
  EXPECT_EQ(error_of(sp::ConfigureRotation{true, 15, {location('A'), location('B')}}), "invalid_rotation");
  json::Reply r = ask(sp::ConfigureRotation{false, 15, {location('A')}});
  EXPECT_EQ(r["rotation"]["selected_count"], 0) << r.dump();
  {
    // The inner scope must end before protect, which locks the same record; with Holder still
    // alive that call would wait forever.
    Holder worker(*m);
    EXPECT_EQ(error_of(sp::ConfigureRotation{false, 15, {location('B')}}), "operation_busy");
  }
  protect();
  r = ask(sp::ConfigureRotation{true, 30, {location('A'), location('B'), location('C')}});
  // A, B and C without the entry A make two. The clock does not move by itself, so the full 30
  // minutes, 1800 s, remain.
  EXPECT_EQ(r["rotation"]["selected_count"], 2);
  EXPECT_EQ(r["rotation"]["remaining_seconds"], 30 * 60) << "armed while protected";
}

TEST_F(Dispatch, ConfigureMultiHopNarrowsTheRotationAndForgetsTheLastConnect) {
  boot();
  protect();
  configure_rotation(*m, {location('A'), location('B'), location('C')});
  m->connection.lock()->connect_target =
      manager::ConnectParameters{location('A'), token(), std::nullopt, ConnectionMode::automatic};
  // C leaves the rotation and two ids remain, which is enough to stay enabled. Choosing B later
  // leaves only A and switches the rotation off.
  EXPECT_EQ(ask_text(sp::ConfigureMultiHop{location('C')}), R"({"ok":true,"version":1})");
  auto rotation = m->rotation.copy();
  EXPECT_EQ(rotation.location_ids, (std::vector<std::string>{location('A'), location('B')}));
  EXPECT_TRUE(rotation.enabled);
  EXPECT_FALSE(m->connection.lock()->connect_target.has_value()) << "a new entry";

  m->connection.lock()->connect_target =
      manager::ConnectParameters{location('A'), token(), std::nullopt, ConnectionMode::automatic};
  ask(sp::ConfigureMultiHop{location('C')});
  EXPECT_TRUE(m->connection.lock()->connect_target.has_value()) << "the same entry";
  ask(sp::ConfigureMultiHop{location('B')});
  EXPECT_FALSE(m->rotation.copy().enabled) << "one id left";
  // Clearing the entry does not bring B and C back; the narrowing is permanent until the rotation
  // is configured again.
  ask(sp::ConfigureMultiHop{std::nullopt});
  EXPECT_EQ(m->rotation.copy().location_ids, (std::vector<std::string>{location('A')})) << "not restored";
  m->worker_busy = true;
  EXPECT_EQ(error_of(sp::ConfigureMultiHop{location('C')}), "operation_busy");
}

// A null entry means that none is chosen. While the record is locked the reply comes at once,
// leaves the entry out and says that the selection is not known.
TEST_F(Dispatch, BackendCapabilitiesWhileAWorkerHoldsTheConnection) {
  boot();
  EXPECT_EQ(ask_text(sp::GetBackendCapabilities{}),
            R"({"kill_switch":false,"multihop_entry_location":null,"multihop_experiment":true,)"
            R"("multihop_selection_known":true,"ok":true,"openvpn":true,"version":1,"wireguard":true})");
  backends.wireguard = false;
  Holder worker(*m);
  EXPECT_EQ(ask_text(sp::GetBackendCapabilities{}),
            R"({"kill_switch":false,"multihop_experiment":true,"multihop_selection_known":false,"ok":true,)"
            R"("openvpn":true,"version":1,"wireguard":false})");
}

}  // namespace
}  // namespace vuvo::testing
