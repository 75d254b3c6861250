/*
 * Drives the connection manager one upkeep round at a time and checks which phase, generation and
 * worker launch each round leads to. The fixture writes a protected connection straight into the
 * manager's state; a test then changes a fact in the fake service store, the record or the clock
 * and calls tick_connection_manager. The round compares the store with the recorded state, and its
 * decisions show in the record, in the recovery ticket and in the fake launcher's list of
 * launches. The generation ties these together: a loss raises it, and verdicts or tickets carrying
 * an older one have no effect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "manager_fixture.h"

namespace vuvo::manager {
namespace {

using namespace std::chrono_literals;
using service_protocol::Ipv6State;
using Store = testing::FakeTunnelServices::Store;

// A manager holding a verified single-hop connection on physical interface 3, egress checked 10 s ago.
class Upkeep : public testing::ManagerTest {
 public:
  void SetUp() override {
    ManagerTest::SetUp();
    // The store goes back to its defaults before start(), so nothing from an earlier SetUp reaches
    // the new manager; some tests call SetUp again halfway through.
    services.with([](Store& s) { s = Store{}; });
    m = start();
    // These facts mirror what protect() records: interface 3 and its default route {3, 25}. If the
    // two differed, the first tick would already see a changed network.
    services.with([](Store& s) {
      s.guard_block = s.guard_base = s.tunnel_filters = true;
      s.interfaces = std::vector<std::uint32_t>{3};
      s.routes = std::vector<DefaultRoute>{{3, 25}};
    });
    protect(10s);
  }
  // The fixture lets go of the manager before the base class tears down, the reverse of the order
  // in SetUp.
  void TearDown() override {
    m.reset();
    ManagerTest::TearDown();
  }

  // Writes the connection into the state without any worker. Each call takes a new generation, so
  // a test that compares generations must read its starting value after the last call. The egress
  // time is kept in whole Unix seconds, so ages such as 119 s and 120 s land exactly on either
  // side of a limit.
  void protect(std::chrono::seconds egress_age) {
    auto st = m->state.lock();
    auto& r = st->record;
    r.state = Phase::protected_;
    r.generation = m->next_generation();
    r.process_healthy = r.guard_active = r.tunnel_active = r.handshake_healthy = r.dns_protected = true;
    r.ipv4_protected = r.network_available = r.route_valid = r.egress_verified = true;
    r.ipv6_state = Ipv6State::blocked;
    r.endpoint_state = "verified";
    r.egress_verified_at = clock.unix_seconds() - static_cast<std::uint64_t>(egress_age.count());
    r.current_location = "loc_AAAAAAAAAAAAAAAAAAAAAAAA";
    r.vpn_ip = "198.51.100.77";
    r.connected_since = static_cast<service_protocol::U128>(clock.unix_millis());
    st->tunnel_luid = 0x77;
    st->physical_interfaces = {3};
    st->default_routes = {{3, 25}};
  }
  // Reads through a copy, so no state lock is still held when the next tick runs.
  Phase phase() { return m->state.copy().record.state; }
  void set_auto_reconnect(bool on) { m->live_auto_reconnect = on; }
  // What a recovery worker that failed leaves behind, minus its own not-before time.
  void recovery_ended_in_issue() {
    // The lock is a temporary and is gone at the end of this statement, before finish_recovery()
    // runs. Without that second call the worker slot would stay busy and the ticket test could see
    // only one launch.
    m->state.lock()->record.state = Phase::issue;
    launcher.finish_recovery();
  }

  std::shared_ptr<ConnectionManager> m;
};

TEST_F(Upkeep, UpdateGuardRoundReadsNothing) {
  m->state.lock()->record.state = Phase::update_guard;
  // Starting the manager may already have logged calls, so the sizes are compared instead of
  // expecting an empty log.
  const auto before = services.calls().size();
  tick_connection_manager(*m);
  EXPECT_EQ(services.calls().size(), before);
}

TEST_F(Upkeep, VerifiedConnectionWithHealthyChecksStaysProtected) {
  // Marking a loss raises the generation, so an unchanged number after three rounds shows that
  // none of them marked one, not even briefly.
  const auto generation = m->generation.load();
  for (int i = 0; i < 3; ++i) tick_connection_manager(*m);
  EXPECT_EQ(phase(), Phase::protected_);
  EXPECT_EQ(m->generation.load(), generation);
  EXPECT_TRUE(launcher.recoveries().empty());
}

// Three rounds on one loss: the first moves the generation from g to g + 1, the second finds no
// interface and launches nothing, the third sees interface 4 and launches a recovery that still
// runs under g + 1.
TEST_F(Upkeep, NetworkChangeWithGuardIntactReconnectsThenRecovers) {
  const auto generation = m->generation.load();
  // Ten minutes ahead is not due in this test, so only the loss itself can clear the deadline.
  m->rotation.lock()->deadline = clock.monotonic_now() + 10min;
  services.with([](Store& s) { s.interfaces = std::vector<std::uint32_t>{}; });  // Wi-Fi switched off
  tick_connection_manager(*m);
  auto st = m->state.copy();
  EXPECT_EQ(st.record.state, Phase::reconnecting);
  EXPECT_TRUE(m->network_changed.load());
  EXPECT_EQ(m->generation.load(), generation + 1);
  EXPECT_EQ(st.record.generation, generation + 1);
  // With the guard intact, a loss takes away the tunnel and its address but leaves the guard and
  // the IPv6 block recorded as in force.
  EXPECT_TRUE(st.record.guard_active);
  EXPECT_FALSE(st.record.tunnel_active);
  EXPECT_EQ(st.record.ipv6_state, Ipv6State::blocked);
  EXPECT_FALSE(st.record.vpn_ip.has_value());
  EXPECT_FALSE(m->rotation.copy().deadline.has_value());

  tick_connection_manager(*m);  // no usable network yet
  EXPECT_TRUE(launcher.recoveries().empty());

  services.with([](Store& s) {
    s.interfaces = std::vector<std::uint32_t>{4};
    s.routes = std::vector<DefaultRoute>{{4, 10}};
  });
  tick_connection_manager(*m);
  ASSERT_EQ(launcher.recoveries().size(), 1u);
  EXPECT_EQ(launcher.recoveries()[0].generation, generation + 1);
  // A recovery out of reconnecting costs no ticket. One started from issue reports these two flags
  // the other way round.
  EXPECT_TRUE(launcher.recoveries()[0].was_reconnecting);
  EXPECT_FALSE(launcher.recoveries()[0].ticket_used);
  st = m->state.copy();
  EXPECT_EQ(st.record.state, Phase::verifying);
  // The launch stores the network it saw, so later rounds compare against interface 4 and do not
  // report the same change again.
  EXPECT_EQ(st.physical_interfaces, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(st.default_routes, (std::vector<DefaultRoute>{{4, 10}}));
  EXPECT_TRUE(st.record.network_available);
  EXPECT_TRUE(m->worker_busy.load());

  // A busy worker slot keeps a second launch out.
  m->state.lock()->record.state = Phase::reconnecting;
  tick_connection_manager(*m);
  EXPECT_EQ(launcher.recoveries().size(), 1u);
}

TEST_F(Upkeep, LossLeadsToIssueWithoutAutoReconnectOrWithTheGuardBroken) {
  // Reconnecting needs both an intact guard and auto-reconnect, so a missing tunnel filter leads
  // to issue even with auto-reconnect on. An interface table without a value counts as a changed
  // network, just like an empty one, while a failed firewall probe counts as a broken guard.
  struct Case {
    const char* name;
    bool auto_reconnect;
    std::function<void(Store&)> change;
    bool guard_intact;
    bool network_changed;
  } cases[] = {
      {"Wi-Fi off, auto-reconnect off", false, [](Store& s) { s.interfaces = std::vector<std::uint32_t>{}; }, true, true},
      {"route metric changed", false, [](Store& s) { s.routes = std::vector<DefaultRoute>{{3, 35}}; }, true, true},
      {"interface table unreadable", false, [](Store& s) { s.interfaces.reset(); }, true, true},
      {"tunnel filter gone", true, [](Store& s) { s.tunnel_filters = false; }, false, false},
      {"firewall probe fails", true, [](Store& s) { s.errors["is_tunnel_protection_complete"] = "engine_unavailable"; },
       false, false},
      // Last: the only case that reconnects, so the launcher's record stays clean before it.
      {"OpenVPN process ended", true, [](Store& s) { s.alive_pids.clear(); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs the fixture once around the whole loop, so each case rebuilds it by hand to get a
    // new manager, store and launcher record.
    TearDown();
    SetUp();
    set_auto_reconnect(c.auto_reconnect);
    m->state.lock()->openvpn_pid = 4242;
    // The process is listed as alive before the case's change is applied. In the other order the
    // last case would clear the list and then have 4242 put back, and no loss would be seen.
    services.with([&](Store& s) {
      s.alive_pids = {4242};
      c.change(s);
    });
    tick_connection_manager(*m);
    const auto st = m->state.copy();
    EXPECT_EQ(st.record.state, c.guard_intact && c.auto_reconnect ? Phase::reconnecting : Phase::issue);
    EXPECT_EQ(st.record.guard_active, c.guard_intact);
    EXPECT_EQ(st.record.ipv6_state, c.guard_intact ? Ipv6State::blocked : Ipv6State::issue);
    EXPECT_EQ(m->network_changed.load(), c.network_changed);
    EXPECT_FALSE(m->recovery_ticket.copy().has_value());
    // Without a ticket nothing recovers from issue; reconnecting recovers on the next round.
    tick_connection_manager(*m);
    // st is still the copy from the first round, so the launches are compared with the phase the
    // loss led to, not with the phase after the second round.
    EXPECT_EQ(launcher.recoveries().empty(), st.record.state == Phase::issue);
  }
}

TEST_F(Upkeep, TunnelSignsOfLifeAreChecked) {
  auto liveness = std::make_shared<std::atomic<bool>>(true);
  m->state.lock()->tunnel_liveness = liveness;
  tick_connection_manager(*m);
  EXPECT_EQ(phase(), Phase::protected_);
  *liveness = false;
  tick_connection_manager(*m);
  EXPECT_EQ(phase(), Phase::reconnecting);

  protect(10s);
  // A flag still holding false would end the second connection too and hide what the route check
  // does.
  m->state.lock()->tunnel_liveness.reset();
  m->state.lock()->multihop_route = MultihopRoute{0x88, 12, Ipv4{{198, 51, 100, 90}}};
  // The multihop filters are in place and the first tick stays protected, so the lost route
  // through the entry is the only thing left to explain the second loss.
  services.with([](Store& s) { s.multihop_filters = true; });
  tick_connection_manager(*m);
  EXPECT_EQ(phase(), Phase::protected_);
  services.with([](Store& s) { s.route_via_entry = false; });
  tick_connection_manager(*m);
  EXPECT_EQ(phase(), Phase::reconnecting);
}

TEST_F(Upkeep, FailedDnsProtectionIssuesATicketOfThreeRecoveriesAfterThirtySeconds) {
  set_auto_reconnect(false);
  services.with([](Store& s) { s.dns_protected = false; });  // another program rewrote the tunnel's DNS
  const auto generation = m->generation.load();
  tick_connection_manager(*m);
  EXPECT_EQ(phase(), Phase::issue);
  ASSERT_TRUE(m->recovery_ticket.copy().has_value());
  // The ticket carries the generation after the failure, g + 1. Had it kept g, it would be void
  // from the start.
  EXPECT_EQ(m->recovery_ticket.copy()->generation, generation + 1);
  EXPECT_EQ(m->recovery_ticket.copy()->attempts_left, 3);
  EXPECT_EQ(*m->recovery_not_before.copy(), clock.monotonic_now() + 30s);
  EXPECT_FALSE(m->network_changed.load());

  // The failure at 0 s set the earliest start to 30 s. At 29 s the round must hold back, and at
  // exactly 30 s it may launch.
  clock.advance(29s);
  tick_connection_manager(*m);
  EXPECT_TRUE(launcher.recoveries().empty());
  clock.advance(1s);
  // Five rounds for three attempts: the first three each launch a recovery that ends in issue
  // again, and the last two find no attempts left.
  for (int i = 0; i < 5; ++i) {
    tick_connection_manager(*m);
    if (phase() == Phase::verifying) recovery_ended_in_issue();
  }
  const auto launched = launcher.recoveries();
  ASSERT_EQ(launched.size(), 3u);
  for (const auto& r : launched) {
    EXPECT_TRUE(r.ticket_used);
    EXPECT_FALSE(r.was_reconnecting);
    // Launching a recovery does not raise the generation. If it did, the first attempt would void
    // the ticket for the other two.
    EXPECT_EQ(r.generation, generation + 1);
  }
  EXPECT_EQ(m->recovery_ticket.copy()->attempts_left, 0);
}

// Each of the three parts waits out the full 30 s first, so the waiting time cannot be the reason
// that nothing is launched.
TEST_F(Upkeep, TicketIsVoidedByANewGenerationOrAChangedNetwork) {
  set_auto_reconnect(false);
  services.with([](Store& s) { s.dns_protected = false; });
  tick_connection_manager(*m);
  ASSERT_EQ(phase(), Phase::issue);
  clock.advance(30s);
  m->next_generation();  // a disconnect or a new connect
  tick_connection_manager(*m);
  EXPECT_TRUE(launcher.recoveries().empty());

  TearDown();
  SetUp();
  set_auto_reconnect(false);
  services.with([](Store& s) { s.dns_protected = false; });
  tick_connection_manager(*m);
  clock.advance(30s);
  // Interface 3 is still there and only its metric goes from 25 to 99, yet that is enough to count
  // as another network.
  services.with([](Store& s) { s.routes = std::vector<DefaultRoute>{{3, 99}}; });
  tick_connection_manager(*m);
  EXPECT_TRUE(launcher.recoveries().empty());
  EXPECT_FALSE(m->recovery_ticket.copy().has_value());

  TearDown();
  SetUp();
  set_auto_reconnect(false);
  services.with([](Store& s) { s.dns_protected = false; });
  tick_connection_manager(*m);
  clock.advance(30s);
  // Generation and network still match here, so it is this flag alone that makes the round drop
  // the ticket instead of using it.
  m->restart_disconnect_pending = true;
  tick_connection_manager(*m);
  EXPECT_TRUE(launcher.recoveries().empty());
  EXPECT_FALSE(m->recovery_ticket.copy().has_value());
}

// The DNS failure of the ticket tests, but with auto-reconnect left on. Reconnecting recovers by
// itself, so a ticket on top of it would be a second way into recovery.
TEST_F(Upkeep, DnsLossWithAutoReconnectOnIsALoss) {
  services.with([](Store& s) { s.dns_protected = false; });
  tick_connection_manager(*m);
  EXPECT_EQ(phase(), Phase::reconnecting);
  EXPECT_FALSE(m->recovery_ticket.copy().has_value());
}

// An egress check younger than 120 s leaves room for a due rotation; from 120 s on the round
// launches a recovery to verify again.
TEST_F(Upkeep, EgressAgeDecidesBetweenRotationAndReverification) {
  {
    auto r = m->rotation.lock();
    r->enabled = true;
    r->location_ids = {"loc_AAAAAAAAAAAAAAAAAAAAAAAA", "loc_BBBBBBBBBBBBBBBBBBBBBBBB"};
    r->deadline = clock.monotonic_now() + 5s;
  }
  protect(119s);
  tick_connection_manager(*m);
  EXPECT_EQ(launcher.rotations(), 0);  // not due yet
  clock.advance(5s);
  // The advance has aged the check from 119 s to 124 s, so it is set back to 119 s; otherwise
  // verification would be due in place of the rotation. The deadline is now met exactly, which
  // counts as due.
  protect(119s);
  tick_connection_manager(*m);
  EXPECT_EQ(launcher.rotations(), 1);
  EXPECT_TRUE(launcher.recoveries().empty());

  m->rotation.lock()->failed = true;
  tick_connection_manager(*m);
  EXPECT_EQ(launcher.rotations(), 1);

  // At exactly 120 s the connection is checked again but not treated as lost: it goes from
  // protected to verifying, so was_reconnecting is false.
  protect(120s);
  tick_connection_manager(*m);
  ASSERT_EQ(launcher.recoveries().size(), 1u);
  EXPECT_FALSE(launcher.recoveries()[0].was_reconnecting);
  EXPECT_EQ(phase(), Phase::verifying);
}

TEST_F(Upkeep, VerificationOlderThanFiveMinutesIsALoss) {
  // 301 s is also past the 120 s mark for a new check, so the five-minute rule has to win over it
  // and give a loss.
  protect(301s);
  tick_connection_manager(*m);
  EXPECT_EQ(phase(), Phase::reconnecting);
}

TEST_F(Upkeep, ReconnectingWaitsForTheNotBeforeTime) {
  m->state.lock()->record.state = Phase::reconnecting;
  *m->recovery_not_before.lock() = clock.monotonic_now() + 30s;
  tick_connection_manager(*m);
  clock.advance(29s);
  tick_connection_manager(*m);
  EXPECT_TRUE(launcher.recoveries().empty());
  // Switched off before the last second passes, so the two conditions are tested one at a time:
  // first the time alone holds the launch back, then the setting alone.
  set_auto_reconnect(false);
  clock.advance(1s);
  tick_connection_manager(*m);
  EXPECT_TRUE(launcher.recoveries().empty());
  set_auto_reconnect(true);
  tick_connection_manager(*m);
  EXPECT_EQ(launcher.recoveries().size(), 1u);
}

TEST_F(Upkeep, MarkingIsANoOpOutsideALiveConnection) {
  tick_connection_manager(*m);
  m->state.lock()->record.state = Phase::disconnected;
  const auto generation = m->generation.load();
  // This is the generation a round copies with the state and hands in with its verdict.
  const auto seen = m->state.copy().record.generation;
  mark_connection_lost(*m, true, seen);
  mark_protection_failed(*m, seen);
  EXPECT_EQ(m->generation.load(), generation);
  EXPECT_EQ(phase(), Phase::disconnected);

  m->state.lock()->record.state = Phase::protected_;
  // The first call moves the record from g to g + 1 and out of protected. The second still brings
  // g, so it must change nothing; otherwise one loss would raise the generation twice.
  mark_connection_lost(*m, true, seen);
  mark_connection_lost(*m, true, seen);  // the same loss seen by a second round
  EXPECT_EQ(m->generation.load(), generation + 1);
}

// A round's checks take time; meanwhile another round or a worker may replace the state it copied
// (a rotation switch closing the old tunnel, a new connection applied). Its verdict on the old state
// must not touch the new one.
TEST_F(Upkeep, AVerdictOnAReplacedStateIsDropped) {
  struct Case {
    const char* what;
    bool auto_reconnect;
    Phase replaced_by;
  };
  for (const Case& c : {Case{"loss seen while a switch started", true, Phase::switching},
                        Case{"loss seen while a new connection was applied", true, Phase::protected_},
                        Case{"failed DNS seen while a new connection was applied", false, Phase::protected_}}) {
    SCOPED_TRACE(c.what);
    protect(10s);
    set_auto_reconnect(c.auto_reconnect);
    // The case before left DNS failing, and the round has to start on a connection that is healthy
    // until the hook runs.
    services.with([](Store& s) { s.dns_protected = true; });
    std::uint64_t replaced = 0;
    // The hook runs inside the round's DNS check, after the state was copied and before the
    // verdict. It takes the state lock and enters the store, so it relies on neither being held
    // during a service call.
    services.on_next_call("check_dns_protection", [&] {
      auto st = m->state.lock();
      st->record.state = c.replaced_by;
      // Record and manager get the same new number, so a generation raised later by the stale
      // verdict would show in the checks below.
      replaced = st->record.generation = m->next_generation();
      services.with([](Store& s) { s.dns_protected = false; });  // the old tunnel is gone
    });
    tick_connection_manager(*m);
    const auto now = m->state.copy().record;
    EXPECT_EQ(now.state, c.replaced_by);
    EXPECT_EQ(now.generation, replaced);
    EXPECT_EQ(m->generation.load(), replaced);
    EXPECT_FALSE(m->recovery_ticket.lock()->has_value());
  }
}

TEST_F(Upkeep, RecoveryIsNotLaunchedWithoutANetwork) {
  services.with([](Store& s) { s.interfaces = std::vector<std::uint32_t>{}; });
  // Called without a tick, so the refusal is launch_recovery's own. The phase must stay as it was,
  // because verifying belongs to a recovery that was really launched.
  launch_recovery(*m);
  EXPECT_TRUE(launcher.recoveries().empty());
  EXPECT_FALSE(m->worker_busy.load());  // given back on the refusal
  EXPECT_EQ(phase(), Phase::protected_);
}

}  // namespace
}  // namespace vuvo::manager
