// The rotation switch on an injected clock and a seeded random source.
#include "workers_fixture.h"

namespace vuvo::testing {
namespace {

using manager::Phase;
using T = Transport;
using Events = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Not random at all: a counter, so that a shuffle is reproducible.
class CountingRandom final : public platform::Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // The first bytes are 37, 74 and 111. The factor is odd, so all 256 byte values appear before
    // the sequence repeats. The counter runs on between calls, so a result depends on how many
    // bytes were drawn earlier.
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++ * 37);
  }

 private:
  std::uint8_t next_ = 1;
};

class RotationTest : public WorkersTest {
 public:
  // Every schedule here uses the argument 15, which the first test sees as a deadline 900 seconds
  // after the clock's current time.
  void configure(std::vector<std::string> ids) {
    auto r = m->rotation.lock();
    manager::configure_rotation_timer(*r, true, 15, std::move(ids), std::nullopt, false, clock.monotonic_now());
  }
  // What launch_rotation_switch does before it starts the worker.
  manager::RotationJob job(std::vector<std::string> targets, std::optional<SecretText> token = std::nullopt) {
    m->worker_busy = true;
    const auto g = m->next_generation();
    auto st = m->state.lock();
    // The record and the job carry the same number. A later next_generation() makes the job stale,
    // which is how a test overtakes it.
    st->record.generation = g;
    manager::set_phase_unverified(st->record, Phase::switching);
    return manager::RotationJob{g, std::move(targets), std::move(token)};
  }
  // The rotation lock covers the whole pick and is released on return, before the result reaches
  // rotate().
  std::vector<std::string> pick() {
    auto r = m->rotation.lock();
    return manager::pick_rotation_target(*r, random);
  }
  void rotate(std::vector<std::string> targets, std::optional<SecretText> token = std::nullopt) {
    manager::run_rotation_switch(*m, backends, job(std::move(targets), std::move(token)));
  }
  CountingRandom random;
};

TEST_F(RotationTest, SwitchesWhenTheIntervalHasPassedAndCountsAgain) {
  configure({kLocA, kLocB});
  connect(kLocA);
  ASSERT_EQ(phase(), Phase::protected_);
  const auto deadline = *m->rotation.lock()->deadline;
  EXPECT_EQ(deadline, clock.monotonic_now() + 900s);
  clock.advance(899s);
  EXPECT_LT(clock.monotonic_now(), deadline);
  // Moving the clock starts nothing by itself. The test compares the clock with the deadline and
  // then calls pick() and rotate() by hand.
  clock.advance(1s);
  EXPECT_GE(clock.monotonic_now(), deadline);

  // With two locations the pick leaves only the one not in use, so from A the order is B, A, B.
  // The clock stands still during a switch, so each new deadline is exactly 900 seconds ahead.
  for (const std::string& expected : {kLocB, kLocA, kLocB}) {
    auto targets = pick();
    ASSERT_EQ(targets, std::vector<std::string>{expected});
    rotate(targets);
    EXPECT_EQ(phase(), Phase::protected_);
    EXPECT_EQ(record().current_location, expected);
    EXPECT_EQ(*m->rotation.lock()->deadline, clock.monotonic_now() + 900s);
    EXPECT_FALSE(m->worker_busy.load());
    clock.advance(900s);
  }
  // Every switch reused the saved token and mode and kept the kill switch in force throughout.
  for (const auto& r : backends.requests()) EXPECT_EQ(r.token, kToken);
  EXPECT_EQ(services.count("reset_guard_filters"), 0u);
}

TEST_F(RotationTest, FailedTargetIsLoggedAndTheNextTried) {
  configure({kLocA, kLocB, kLocC, kEntry});
  connect(kLocA);
  std::vector<std::uint64_t> attempts;
  // Set after the first connect, so that only requests made by the switch are recorded, each with
  // the counter as it stood at that moment.
  hook = [&](const manager::LegRequest&) { attempts.push_back(m->rotation.lock()->attempts); };
  // B takes the one scripted failure and C finds the script used up. The two recorded attempts
  // show that this code moves on to the next target without trying B over another transport.
  backends.script(T::wireguard, {"location_unavailable"});
  rotate({kLocB, kLocC, kEntry});
  EXPECT_EQ(events(), (Events{{"rotation_target_failed", "location_unavailable"}}));
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(phase(), Phase::protected_);
  EXPECT_EQ(record().current_location, kLocC);
  auto r = *m->rotation.lock();
  ASSERT_FALSE(r.queue.empty());
  // The target that was never reached stays first in line for the next switch.
  EXPECT_EQ(r.queue.front(), kEntry);
  EXPECT_EQ(r.current, kLocC);
  EXPECT_TRUE(r.deadline);
}

TEST_F(RotationTest, NoWorkingTargetFailsTheScheduleAndARetryUsesTheNewToken) {
  configure({kLocA, kLocB, kLocC});
  connect(kLocA);
  // Two codes per transport cover two targets: B uses the first of each and C the second. Each
  // target's event carries the code of the last transport tried, tls_failed.
  backends.script(T::wireguard, {"network_unavailable", "network_unavailable"});
  backends.script(T::openvpn_udp, {"adapter_failed", "adapter_failed"});
  backends.script(T::openvpn_tcp, {"tls_failed", "tls_failed"});
  rotate({kLocB, kLocC});
  EXPECT_EQ(events(), (Events{{"rotation_target_failed", "tls_failed"}, {"rotation_target_failed", "tls_failed"}}));
  EXPECT_EQ(phase(), Phase::issue);  // the single-hop tunnel was closed before the first target
  EXPECT_EQ(record().current_location, kLocC);
  EXPECT_TRUE(record().guard_active);
  EXPECT_TRUE(guard_block());
  {
    auto r = *m->rotation.lock();
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.deadline);
  }
  const std::string fresh = "tok-ccccccccccccccccccccccccccccccccccccccc";
  // The scripts are used up by now, so this switch can succeed. The token in the job replaces the
  // saved one, and success clears the failed mark.
  rotate(pick(), SecretText(fresh));
  EXPECT_EQ(phase(), Phase::protected_);
  EXPECT_EQ(backends.requests().back().token, fresh);
  EXPECT_FALSE(m->rotation.lock()->failed);
}

TEST_F(RotationTest, ExpiredSessionEndsTheSwitchAtOnce) {
  configure({kLocA, kLocB, kLocC});
  connect(kLocA);
  backends.script(T::wireguard, {"session_expired"});
  rotate({kLocB, kLocC});
  EXPECT_EQ(backends.requests().size(), 2u);  // the first connect and B
  EXPECT_EQ(phase(), Phase::issue);
}

TEST_F(RotationTest, MultihopExitFailureKeepsTheChainAndReconnects) {
  // Must be set before connect(), which then builds an entry and an exit instead of a single
  // tunnel.
  m->connection.lock()->multihop_entry = kEntry;
  configure({kLocA, kLocB, kLocC});
  connect(kLocA);
  ASSERT_EQ(phase(), Phase::protected_);
  backends.script(T::wireguard, {"handshake_missing"});
  rotate({kLocB, kLocC});
  // The entry is alive, so the switch stops after the first target with the old tunnel kept.
  EXPECT_EQ(events(), (Events{{"rotation_target_failed", "handshake_missing"}}));
  EXPECT_EQ(phase(), Phase::reconnecting);
  // Entry, exit A and the failed exit B. C was not requested, and the entry was not built again.
  EXPECT_EQ(backends.requests().size(), 3u);
}

TEST_F(RotationTest, SwitchWithoutAnyEarlierConnectFailsAtOnce) {
  configure({kLocA, kLocB});
  // The job has no token and no earlier connect has left one to reuse, so the switch ends before
  // any tunnel request.
  rotate({kLocB});
  EXPECT_TRUE(backends.requests().empty());
  EXPECT_EQ(phase(), Phase::issue);
  EXPECT_TRUE(m->rotation.lock()->failed);
  EXPECT_FALSE(m->worker_busy.load());
}

TEST_F(RotationTest, OvertakenSwitchLeavesTheStateAlone) {
  configure({kLocA, kLocB});
  connect(kLocA);
  // The number moves on while B's request is running, but the record is left untouched. Any later
  // change of phase would therefore be the overtaken worker's doing.
  hook = [&](const manager::LegRequest&) { m->next_generation(); };
  rotate({kLocB});
  EXPECT_EQ(phase(), Phase::switching);
  EXPECT_FALSE(m->worker_busy.load());
  EXPECT_FALSE(m->rotation.lock()->failed);
  // A was closed before B was tried, and the overtaken worker has to close B itself.
  EXPECT_EQ(backends.open_legs(), 0u);
}

}  // namespace
}  // namespace vuvo::testing
