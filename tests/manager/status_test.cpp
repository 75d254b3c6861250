/*
 * Checks the status reply, the end of an update guard, and the behaviour of concurrent rounds. The
 * tests start a manager and then write its shared state directly, as if a connection had been
 * made, before calling the function under test. Locks on that state are held in small scopes,
 * because the calls that follow read the same state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "manager_fixture.h"

namespace vuvo::manager {
namespace {

using namespace std::chrono_literals;
using Store = testing::FakeTunnelServices::Store;
using Status = testing::ManagerTest;

// Builds the expected protection object with the production converters. The reply tests therefore
// check that the right record and filter snapshot are used and nested correctly, not the format of
// each field.
std::string protection_text(const ConnectionState& record, const Snapshot& filter) {
  auto protection = service_protocol::connection_state_to_json(record).value();
  protection["filtering"] = filter_state_to_json(filter);
  return json::dump(protection);
}

// The whole text is compared, so a new, renamed or reordered key in the reply has to be reflected
// here.
TEST_F(Status, IdleReplyHasSortedKeysAndNullForAbsentValues) {
  auto m = start();
  const auto reply = build_service_status(*m);
  ASSERT_TRUE(reply);
  const std::string expected =
      R"({"connected_since":null,"everyday":{"autoReconnect":true,"error":null,"maximumDesired":false,)"
      R"("maximumLeakProtection":false},"location_id":null,"ok":true,"protection":)" +
      protection_text(m->state.copy().record, Snapshot{}) +
      R"(,"rotation":{"attempts":0,"enabled":false,"failed":false,"interval_minutes":0,)"
      R"("remaining_seconds":null,"selected_count":0},"state":"disconnected","version":1,"vpn_ip":null})";
  EXPECT_EQ(json::dump(*reply), expected);
  // One reply asks the firewall once, and while idle it passes no phase. The protected case below
  // expects the phase as an argument.
  EXPECT_EQ(services.count("describe_filter_state()"), 1u);
}

TEST_F(Status, ProtectedReplyCarriesMillisecondsLocationAndRotation) {
  auto m = start();
  {
    auto st = m->state.lock();
    st->record.state = Phase::protected_;
    st->record.current_location = "loc_AAAAAAAAAAAAAAAAAAAAAAAA";
    st->record.vpn_ip = "198.51.100.77";
    st->record.connected_since = 1'700'000'000'123;
  }
  {
    auto r = m->rotation.lock();
    r->enabled = true;
    r->location_ids = {"loc_AAAAAAAAAAAAAAAAAAAAAAAA", "loc_BBBBBBBBBBBBBBBBBBBBBBBB", "loc_CCCCCCCCCCCCCCCCCCCCCCCC"};
    r->interval_minutes = 15;
    // Half a second beyond the full 90, so the expected remaining_seconds of 90 shows that the
    // fraction is cut off, not rounded up. The clock moves only by hand, so no time passes before
    // the reply is built.
    r->deadline = clock.monotonic_now() + 90s + 500ms;
    r->attempts = 2;
  }
  Snapshot filter;
  filter.active = true;
  services.with([&](Store& s) { s.filter_state = filter; });
  const auto reply = build_service_status(*m).value();
  const std::string text = json::dump(reply);
  EXPECT_NE(text.find(R"("connected_since":1700000000123,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("location_id":"loc_AAAAAAAAAAAAAAAAAAAAAAAA",)"), std::string::npos);
  EXPECT_NE(text.find(R"("rotation":{"attempts":2,"enabled":true,"failed":false,"interval_minutes":15,)"
                      R"("remaining_seconds":90,"selected_count":3},"state":"protected","version":1,)"
                      R"("vpn_ip":"198.51.100.77"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("protection":)" + protection_text(m->state.copy().record, filter)), std::string::npos);
  EXPECT_EQ(services.count("describe_filter_state(protected)"), 1u);

  // One more than the largest unsigned 64-bit number. The record can hold it but the reply cannot,
  // so the whole reply is refused instead of carrying a wrapped value.
  m->state.lock()->record.connected_since = service_protocol::U128(1) << 64;
  auto refused = build_service_status(*m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "connected_since_out_of_range");
}

class SettleUpdateGuard : public testing::ManagerTest {
 public:
  // A record that meets the conditions for releasing the guard. The verification time is the fake
  // clock's present, so a test ages it by advancing the clock after this call.
  ConnectionState verified() {
    ConnectionState r = service_protocol::idle_connection_state();
    r.state = Phase::protected_;
    r.process_healthy = r.guard_active = r.tunnel_active = r.handshake_healthy = r.dns_protected = true;
    r.ipv4_protected = r.network_available = r.route_valid = r.egress_verified = true;
    r.ipv6_state = service_protocol::Ipv6State::blocked;
    r.egress_verified_at = clock.unix_seconds();
    r.current_location = "loc_AAAAAAAAAAAAAAAAAAAAAAAA";
    r.vpn_ip = "198.51.100.77";
    return r;
  }
};

// To release the guard, settle_update_guard needs a payload matching the intent, a recent
// verification and a confirmed tunnel protection. It then removes the boot-time block and, last,
// the intent. If any of this fails, the phase becomes issue, and both the block and the intent
// stay.
TEST_F(SettleUpdateGuard, ReleasesTheGuardOnlyWhenEverythingHoldsAndRemovesTheBootBlockFirst) {
  struct Case {
    const char* name;
    std::function<void(SettleUpdateGuard&, ConnectionState&)> arrange;
    bool released;
    bool intent_left;
  } cases[] = {
      {"all hold", [](SettleUpdateGuard&, ConnectionState&) {}, true, false},
      {"payload of another version", [](SettleUpdateGuard& t, ConnectionState&) { t.write_payload("1.4.1"); }, false,
       true},
      {"verification too old", [](SettleUpdateGuard& t, ConnectionState&) { t.clock.advance(301s); }, false, true},
      {"protection probe fails",
       [](SettleUpdateGuard& t, ConnectionState&) {
         // An error from the probe is treated like incomplete protection; not knowing is no reason
         // to release.
         t.services.set_error("is_tunnel_protection_complete", "engine_unavailable");
       },
       false, true},
      // The intent survives a failed filter removal, so the next start-up still knows the block is ours.
      {"boot block removal fails",
       [](SettleUpdateGuard& t, ConnectionState&) {
         t.services.set_error("remove_update_boot_deny", "transaction_failed");
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    services.with([](Store& s) { s = Store{}; });
    auto m = start();
    // Written after start, so that start-up does not already act on the intent and only
    // settle_update_guard is measured.
    write_intent();
    write_payload("1.4.0");
    services.with([](Store& s) {
      s.guard_base = s.tunnel_filters = s.update_boot_deny = true;
    });
    ConnectionState state = verified();
    // Has to follow verified(): the row that advances the clock by 301 seconds works only because
    // the verification time is already set.
    c.arrange(*this, state);
    settle_update_guard(*m, state);
    EXPECT_EQ(state.state, c.released ? Phase::protected_ : Phase::issue);
    EXPECT_EQ(service_protocol::has_update_guard_intent(dir_), c.intent_left);
    EXPECT_EQ(services.with([](Store& s) { return s.update_boot_deny; }), !c.released);
  }
}

TEST_F(SettleUpdateGuard, NothingHappensWithoutAnIntent) {
  auto m = start();
  ConnectionState state = verified();
  // With an intent this missing address would stand in the way of a release, so an unchanged phase
  // shows that the check is not reached.
  state.vpn_ip.reset();  // not verified, which would matter only with an intent
  settle_update_guard(*m, state);
  EXPECT_EQ(state.state, Phase::protected_);
}

// The tick thread and the pipe thread run rounds at once. A round acts on its own snapshot, so a
// round that read the state before the loss may still mark the recovery that followed it lost (the
// phase is verifying again by then); what must hold is that the loss is seen, the state stays sound
// and at most one recovery worker runs.
TEST_F(Status, ConcurrentRoundsKeepOneRecoveryWorker) {
  auto m = start();
  services.with([](Store& s) { s.guard_block = s.guard_base = s.tunnel_filters = true; });
  for (int round = 0; round < 20; ++round) {
    {
      // Each round starts again from a protected state that remembers interface 3 and its route.
      // The firewall fake then reports only interface 4, which the ticks must recognise as a lost
      // connection.
      auto st = m->state.lock();
      st->record.state = Phase::protected_;
      st->record.guard_active = true;
      st->physical_interfaces = {3};
      st->default_routes = {{3, 25}};
      st->tunnel_luid = 0x77;
    }
    services.with([](Store& s) { s.interfaces = std::vector<std::uint32_t>{4}; });  // the network moved
    const auto generation = m->generation.load();
    // The launcher's list grows over all 20 rounds, so each round compares against its own
    // starting count.
    const auto launched = launcher.recoveries().size();
    std::atomic<bool> go{false};
    // Both threads spin until the flag is set, so their loops overlap instead of the first
    // finishing before the second exists. Together they make eight ticks per round.
    auto body = [&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 4; ++i) {
        tick_connection_manager(*m);
        (void)build_service_status(*m);
        (void)is_idle_without_protection(*m);
      }
    };
    std::thread tick_thread(body);
    std::thread pipe_thread(body);
    go = true;
    tick_thread.join();
    pipe_thread.join();
    // Only "greater" is certain: depending on how the threads interleave, more than one round may
    // mark the loss. The record must still end with the manager's own generation.
    EXPECT_GT(m->generation.load(), generation);
    EXPECT_EQ(m->state.copy().record.generation, m->generation.load());
    EXPECT_EQ(launcher.recoveries().size(), launched + 1);  // the claimed worker slot keeps a second out
    const Phase phase = m->state.copy().record.state;
    EXPECT_TRUE(phase == Phase::verifying || phase == Phase::reconnecting);
    // Ends the recovery so that the worker slot is free again; otherwise the next round could not
    // launch its own.
    launcher.finish_recovery();
  }
}

}  // namespace
}  // namespace vuvo::manager
