// The connect, disconnect, recovery and update-cancel workers: phases, events, the busy flag, the
// generation checks, and the kill switch that stays in force while protection is required.
#include <atomic>
#include <thread>

#include "manager/multihop_marker.h"
#include "manager/workers_launcher.h"
#include "workers_fixture.h"

namespace vuvo::testing {
namespace {

using manager::Phase;
using T = Transport;
using Events = std::vector<std::pair<std::string, std::string>>;
// Whether this file is present tells the update-cancel tests if the update guard is still held.
constexpr std::string_view kIntentFile = service_protocol::kUpdateGuardFileName;

class ConnectWorkerTest : public WorkersTest {};

TEST_F(ConnectWorkerTest, SuccessMarksProtectedOnlyAfterTheHealthReport) {
  // Until the health report arrives the phase stays preparing.
  hook = [this](const manager::LegRequest&) { EXPECT_EQ(phase(), Phase::preparing); };
  // The fields are set directly and no deadline is given, so the one checked below must come from
  // the successful connect.
  m->rotation.lock()->enabled = true;
  m->rotation.lock()->interval_minutes = 15;
  m->rotation.lock()->location_ids = {kLocA, kLocB};
  connect(kLocA);
  auto r = record();
  EXPECT_EQ(r.state, Phase::protected_);
  EXPECT_EQ(r.current_location, kLocA);
  EXPECT_EQ(r.backend_type, T::wireguard);
  EXPECT_TRUE(r.guard_active && r.egress_verified && r.tunnel_active);
  EXPECT_EQ(r.endpoint_state, "verified");
  EXPECT_TRUE(manager::has_recent_verified_protection(r, clock));
  EXPECT_FALSE(m->worker_busy.load());
  EXPECT_EQ(m->rotation.lock()->deadline, clock.monotonic_now() + std::chrono::minutes(15));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(services.count("reset_guard_filters"), 0u);
}

TEST_F(ConnectWorkerTest, FirstConnectFailureWritesBothEventsAndEndsInIssue) {
  // One failure for each transport in the automatic order: WireGuard, OpenVPN over UDP, OpenVPN
  // over TCP. Both events carry the last code. The second event follows because there is no
  // earlier location to go back to.
  backends.script(T::wireguard, {"network_unavailable"});
  backends.script(T::openvpn_udp, {"adapter_failed"});
  backends.script(T::openvpn_tcp, {"tls_failed"});
  connect(kLocA);
  EXPECT_EQ(events(), (Events{{"connect_attempt_failed", "tls_failed"}, {"connect_failed", "tls_failed"}}));
  auto r = record();
  EXPECT_EQ(r.state, Phase::issue);
  EXPECT_TRUE(r.guard_active);  // the block filters are in force
  EXPECT_FALSE(r.tunnel_active);
  EXPECT_FALSE(m->worker_busy.load());
  EXPECT_TRUE(guard_block());
}

TEST_F(ConnectWorkerTest, FailedSwitchRollsBackToTheEarlierLocation) {
  connect(kLocA);
  ASSERT_EQ(phase(), Phase::protected_);
  // The codes are used up in request order. B takes the first WireGuard entry and the only entry
  // of each OpenVPN transport, which leaves the second WireGuard entry for A.
  backends.script(T::wireguard, {"network_unavailable", ""});  // B fails; the rebuild of A succeeds
  backends.script(T::openvpn_udp, {"adapter_failed"});
  backends.script(T::openvpn_tcp, {"tls_failed"});
  connect(kLocB);
  // The old single-hop tunnel was closed before B was tried, so re-verification finds none.
  EXPECT_EQ(events(), (Events{{"connect_attempt_failed", "tls_failed"}, {"rollback_reverify_failed", "no_tunnel"}}));
  EXPECT_EQ(phase(), Phase::protected_);
  EXPECT_EQ(record().current_location, kLocA);
  // The last request names A, so protection came back through a new tunnel and not through one
  // that had been kept.
  EXPECT_EQ(backends.requests().back().location_id, kLocA);
  EXPECT_EQ(services.count("reset_guard_filters"), 0u);
}

TEST_F(ConnectWorkerTest, RollbackRebuildNeedsPositivelyCompleteProtection) {
  connect(kLocA);
  backends.script(T::wireguard, {"network_unavailable"});
  backends.script(T::openvpn_udp, {"adapter_failed"});
  backends.script(T::openvpn_tcp, {"tls_failed"});
  // Set after A is connected, so it affects only the switch. A query that fails counts as
  // incomplete protection: the rollback stops before its rebuild and the connect_failed event
  // follows.
  services.set_error("is_tunnel_protection_complete", "engine_unavailable");
  connect(kLocB);
  EXPECT_EQ(events(), (Events{{"connect_attempt_failed", "tls_failed"},
                              {"rollback_reverify_failed", "no_tunnel"},
                              {"connect_failed", "tls_failed"}}));
  EXPECT_EQ(phase(), Phase::issue);
  EXPECT_EQ(backends.requests().back().location_id, kLocB);  // no rebuild was tried
}

TEST_F(ConnectWorkerTest, FilteringFailureFailsClosedAndNeverClaimsAnUnseenBlock) {
  struct Case {
    const char* name;
    bool block_before;
    bool probe_error;
    // Whether apply_guard_filters() is called exactly once. It is not when the block is already
    // there.
    bool applied;
    bool guard_active;
  };
  const std::vector<Case> cases = {
      {"block_absent", false, false, true, true},
      {"block_present", true, false, false, true},
      // A probe that cannot answer is no evidence of a block: the kill switch goes in and the state
      // does not claim a block it never saw.
      {"probe_error", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Has to come after restart(), which replaces the whole store and would wipe the row's setup.
    services.with([&](FakeTunnelServices::Store& s) { s.guard_block = c.block_before; });
    if (c.probe_error) services.set_error("is_guard_block_active", "engine_unavailable");
    // Filtering fails before any tunnel is asked for, so the request list checked below stays
    // empty.
    backends.activate_error = "filter_unavailable";
    connect(kLocA);
    EXPECT_EQ(services.count("apply_guard_filters()") == 1, c.applied);
    EXPECT_TRUE(guard_block());
    // In the probe_error row the block is in force, as the check above shows, yet the record says
    // false. The record follows what the probe confirmed, not what the worker applied.
    EXPECT_EQ(record().guard_active, c.guard_active);
    EXPECT_EQ(phase(), Phase::issue);
    EXPECT_EQ(events(), (Events{{"filtering_prepare_failed", "filter_unavailable"}}));
    EXPECT_TRUE(backends.requests().empty());
    EXPECT_FALSE(m->worker_busy.load());
  }
}

// Each check of the connect worker, overtaken by a newer operation: the worker gives the busy flag
// back, leaves the state to the newer operation and leaves no new tunnel open.
TEST_F(ConnectWorkerTest, OvertakenAtEachCheckLeavesStateAndGivesBusyBack) {
  // The first two points are reached before a tunnel is requested, the third during the request,
  // and the last two once the tunnel is open and the worker needs a lock.
  enum Point { throughput_wait, after_policy_copy, inside_backend, operation_lock, state_lock };
  for (Point point : {throughput_wait, after_policy_copy, inside_backend, operation_lock, state_lock}) {
    SCOPED_TRACE(static_cast<int>(point));
    restart();
    // The job takes its generation here, before the newer operation exists, so it becomes stale as
    // soon as that operation starts.
    auto job = connect_job(kLocA);
    // Acts as the launcher of a disconnect: a new generation, the same number in the record, and a
    // new phase. It leaves the busy flag alone, so clearing that flag remains the connect worker's
    // task.
    auto newer = [this] {
      const auto g = m->next_generation();
      auto st = m->state.lock();
      st->record.generation = g;
      manager::set_phase_unverified(st->record, Phase::disconnecting);
    };
    std::thread worker;
    switch (point) {
      case throughput_wait:
        m->throughput->active = true;
        worker = std::thread([&] { manager::run_connect_attempt(*m, backends, std::move(job)); });
        // Real time, not the injected clock: it lets the worker reach its wait. The active flag is
        // cleared only after the join, so the worker has to leave the wait while the flag is still
        // set.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        newer();
        break;
      case after_policy_copy:
        // Runs on the worker's own thread during activation, so the worker is stale by the time
        // activation returns.
        backends.activate_hook = newer;
        worker = std::thread([&] { manager::run_connect_attempt(*m, backends, std::move(job)); });
        break;
      case inside_backend:
        hook = [&](const manager::LegRequest&) { newer(); };
        worker = std::thread([&] { manager::run_connect_attempt(*m, backends, std::move(job)); });
        break;
      case operation_lock:
      case state_lock: {
        // Both cases share this body. The lock is created unlocked and taken only for
        // operation_lock. The state_lock case uses the handle further down.
        std::unique_lock op(m->operation_lock, std::defer_lock);
        if (point == operation_lock) op.lock();
        // Inside the backend the worker waits until the test holds the lock it needs after the tunnel.
        std::atomic<bool> in_backend{false}, go{false};
        hook = [&](const manager::LegRequest&) {
          in_backend = true;
          while (!go) std::this_thread::yield();
        };
        worker = std::thread([&] { manager::run_connect_attempt(*m, backends, std::move(job)); });
        while (!in_backend) std::this_thread::yield();
        // Held in an optional so that it can be taken in one case only and released at a chosen
        // moment. The worker is parked in the hook here, so its next use of the state comes after
        // the test has the lock.
        std::optional<manager::Locked<manager::ManagerState>::Handle> st;
        if (point == state_lock) st.emplace(m->state.lock());
        go = true;
        while (backends.open_legs() == 0) std::this_thread::yield();
        // The tunnel is open now. The pause gives the worker time to run up to the lock that the
        // test still holds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Only the number is advanced. Calling newer() would ask for the state lock, which this
        // thread already holds in the state_lock case. It must happen before the release below, so
        // that the worker finds the newer generation as soon as it gets the lock.
        m->next_generation();
        st.reset();
        // Unlocking a unique_lock that owns nothing throws, and in the state_lock case it was
        // never locked.
        if (op.owns_lock()) op.unlock();
        break;
      }
    }
    // The hook and the throughput flag may be reset only after this, because the worker uses them
    // while it runs.
    worker.join();
    hook = nullptr;
    m->throughput->active = false;
    EXPECT_FALSE(m->worker_busy.load());
    // The exact phase depends on the point: disconnecting where newer() ran, still preparing where
    // only the number moved. Neither result phase of a connect may appear.
    EXPECT_NE(phase(), Phase::protected_);
    EXPECT_NE(phase(), Phase::issue);
    // An empty list passes too. If the worker did write something, it may only be the cancelled
    // attempt, never a connect_failed.
    for (const auto& [event, code] : events()) {
      EXPECT_EQ(event, "connect_attempt_failed");
      EXPECT_EQ(code, "operation_cancelled");
    }
    EXPECT_EQ(services.count("reset_guard_filters"), 0u);
    // At the first two points the worker may be stopped before it has put the block in place, so
    // either state is accepted there.
    EXPECT_TRUE(guard_block() || point == throughput_wait || point == after_policy_copy);
    if (point == inside_backend) {
      EXPECT_EQ(backends.open_legs(), 0u);
    }
  }
}

// --- Disconnect ----------------------------------------------------------------------------------

class DisconnectTest : public WorkersTest {};

TEST_F(DisconnectTest, CleanTeardownClosesThenResetsThenRemovesTheMarker) {
  ASSERT_TRUE(manager::write_multihop_markers(dir_));
  m->restart_disconnect_pending = true;
  connect(kLocA);
  const auto g = begin_disconnect();
  manager::run_disconnect(*m, backends, g);
  // A copy of the call log, so that the three iterators below belong to one vector and can be
  // compared.
  auto calls = services.calls();
  auto down = std::find(calls.begin(), calls.end(), "leg_down wireguard " + kLocA);
  auto reset = std::find(calls.begin(), calls.end(), "reset_guard_filters");
  auto filtering = std::find(calls.begin(), calls.end(), "deactivate_filtering");
  ASSERT_NE(reset, calls.end());
  // Together with the next check this also proves that both calls were made. A missing call would
  // give the end iterator, which cannot be less than a valid reset.
  EXPECT_LT(filtering, down);
  EXPECT_LT(down, reset);
  EXPECT_FALSE(present(manager::kMultihopMarkerFile));
  auto r = record();
  EXPECT_EQ(r.state, Phase::disconnected);
  // The teardown finishes under the number its launcher took and does not advance it.
  EXPECT_EQ(r.generation, g);
  EXPECT_EQ(r.endpoint_state, "inactive");
  EXPECT_EQ(r.ipv6_state, service_protocol::Ipv6State::unavailable);
  EXPECT_FALSE(r.current_location);
  EXPECT_FALSE(m->restart_disconnect_pending.load());
  EXPECT_TRUE(m->state.lock()->physical_interfaces.empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(DisconnectTest, MaximumProtectionAndFailedResetEndPhases) {
  struct Case {
    const char* name;
    bool maximum;
    bool boot_deny;
    bool reset_fails;
    Phase phase;
    bool guard_active;
  };
  // Maximum protection ends in internet_blocked only if the boot deny is present. Without it the
  // phase is issue and no guard is claimed. When the reset fails the phase is also issue, but the
  // record still reports the guard as active.
  for (const Case& c : std::vector<Case>{{"maximum_with_boot_deny", true, true, false, Phase::internet_blocked, true},
                                         {"maximum_without_boot_deny", true, false, false, Phase::issue, false},
                                         {"reset_fails", false, false, true, Phase::issue, true}}) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_TRUE(manager::write_multihop_markers(dir_));
    connect(kLocA);
    // Changed after the connect, so that only the teardown runs under the row's policy.
    m->policy.lock()->maximum = c.maximum;
    services.with([&](FakeTunnelServices::Store& s) {
      s.maximum_boot_deny = c.boot_deny;
      // Maximum protection keeps the user-session exception and with it the block.
      if (c.maximum) s.user_session_address = kControl;
    });
    if (c.reset_fails) services.set_error("reset_guard_filters", "engine_unavailable");
    manager::run_disconnect(*m, backends, begin_disconnect());
    EXPECT_EQ(phase(), c.phase);
    EXPECT_EQ(record().guard_active, c.guard_active);
    // A failed reset leaves the marker: a chain may still be half up.
    EXPECT_EQ(present(manager::kMultihopMarkerFile), c.reset_fails);
    // After a failed reset the record goes on naming A, whereas a clean teardown clears the
    // location.
    if (c.reset_fails) {
      EXPECT_EQ(record().current_location, kLocA);
    }
  }
}

TEST_F(DisconnectTest, OvertakenDisconnectChangesNothing) {
  connect(kLocA);
  const auto g = begin_disconnect();
  // Only the number moves, while the record keeps the disconnecting phase from begin_disconnect().
  // A stale teardown would show itself by changing that phase or by calling the reset.
  m->next_generation();
  manager::run_disconnect(*m, backends, g);
  EXPECT_EQ(services.count("reset_guard_filters"), 0u);
  EXPECT_EQ(phase(), Phase::disconnecting);
}

// --- Recovery ------------------------------------------------------------------------------------

class RecoveryTest : public WorkersTest {
 public:
  // What launch_recovery does: claim the flag, move to verifying, hand over the generation.
  manager::RecoveryJob recovery_job(bool was_reconnecting = false, bool retry = false) {
    m->worker_busy = true;
    auto st = m->state.lock();
    manager::set_phase_unverified(st->record, Phase::verifying);
    // Unlike a connect, a recovery takes no new generation. It works under the number of the
    // connection it repairs, so any operation that advances the number overtakes it.
    return manager::RecoveryJob{m->generation.load(), was_reconnecting, retry};
  }
  // Marks only the legs that exist now. A leg opened later by a rebuild carries no error and can
  // verify.
  void lose_tunnel() {
    for (auto& leg : backends.legs()) leg->verify_error = "handshake_stale";
  }
};

TEST_F(RecoveryTest, FailedReverifyRebuildsWhenRecoverable) {
  connect(kLocA);
  lose_tunnel();
  *m->recovery_not_before.lock() = clock.monotonic_now();
  manager::run_recovery(*m, backends, recovery_job());
  EXPECT_EQ(events(), (Events{{"reverify_failed", "handshake_stale"}}));
  EXPECT_EQ(phase(), Phase::protected_);
  // The time set before the run is gone: a successful rebuild leaves no wait behind.
  EXPECT_FALSE(m->recovery_not_before.lock()->has_value());
  EXPECT_FALSE(m->worker_busy.load());
  // The first connect and one rebuild.
  EXPECT_EQ(backends.requests().size(), 2u);
  EXPECT_EQ(services.count("reset_guard_filters"), 0u);
  EXPECT_TRUE(guard_block());
}

TEST_F(RecoveryTest, AutoReconnectOffNeverRebuildsAndArmsThreeRetries) {
  connect(kLocA);
  for (auto& leg : backends.legs()) leg->verify_error = "verification_failed";
  m->live_auto_reconnect = false;
  // Kept in a variable because the ticket checked below must carry this job's generation.
  const auto job = recovery_job();
  manager::run_recovery(*m, backends, job);
  EXPECT_EQ(backends.requests().size(), 1u);
  EXPECT_EQ(phase(), Phase::issue);
  auto ticket = *m->recovery_ticket.lock();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->generation, job.generation);
  // Nothing is rebuilt, but the recovery leaves a ticket with three attempts, the first no earlier
  // than 30 seconds from now.
  EXPECT_EQ(ticket->attempts_left, 3);
  EXPECT_EQ(*m->recovery_not_before.lock(), clock.monotonic_now() + std::chrono::seconds(30));
  EXPECT_TRUE(guard_block());
}

TEST_F(RecoveryTest, NoPhysicalInterfaceKeepsReconnectingWithoutRebuild) {
  connect(kLocA);
  lose_tunnel();
  // Taken away after the connect, so the tunnel exists but nothing is left to carry a new one. The
  // recovery then waits 30 seconds in reconnecting and does not end in issue.
  services.with([](FakeTunnelServices::Store& s) { s.interfaces = std::vector<std::uint32_t>{}; });
  manager::run_recovery(*m, backends, recovery_job());
  EXPECT_EQ(backends.requests().size(), 1u);
  auto r = record();
  EXPECT_EQ(r.state, Phase::reconnecting);
  EXPECT_FALSE(r.network_available);
  EXPECT_TRUE(r.guard_active);
  EXPECT_EQ(*m->recovery_not_before.lock(), clock.monotonic_now() + std::chrono::seconds(30));
  EXPECT_EQ(services.count("reset_guard_filters"), 0u);
}

TEST_F(RecoveryTest, LostNetworkClosesALiveChainBeforeReverifying) {
  m->connection.lock()->multihop_entry = kEntry;
  connect(kLocA);
  ASSERT_EQ(phase(), Phase::protected_);
  // The legs themselves still verify. The flag alone makes the recovery close the chain, and the
  // run clears it.
  m->network_changed = true;
  manager::run_recovery(*m, backends, recovery_job());
  EXPECT_FALSE(m->network_changed.load());
  // Closed, then "no_tunnel" on re-verification, then rebuilt through a fresh entry.
  EXPECT_EQ(events(), (Events{{"reverify_failed", "no_tunnel"}}));
  // Two for the first chain and two for the rebuilt one, an entry and an exit each time. The old
  // entry is not reused.
  EXPECT_EQ(backends.requests().size(), 4u);
  EXPECT_EQ(phase(), Phase::protected_);
  EXPECT_TRUE(record().multihop);
}

TEST_F(RecoveryTest, AutoReconnectOffCancelsOnlyARecoveryBegunInReconnecting) {
  connect(kLocA);
  m->live_auto_reconnect = false;
  // The tunnel is healthy, so re-verification succeeds and the switched-off setting has nothing to
  // forbid.
  manager::run_recovery(*m, backends, recovery_job(/*was_reconnecting=*/false));
  EXPECT_EQ(phase(), Phase::protected_);

  // The same healthy tunnel and the same setting; only the flag in the job differs, and that is
  // enough to cancel. The single event below also shows that the first run wrote none.
  manager::run_recovery(*m, backends, recovery_job(/*was_reconnecting=*/true));
  EXPECT_EQ(events(), (Events{{"reverify_failed", "operation_cancelled"}}));
  EXPECT_EQ(phase(), Phase::issue);
  EXPECT_EQ(backends.requests().size(), 1u);
  EXPECT_FALSE(m->worker_busy.load());
  EXPECT_TRUE(guard_block());
}

// --- Update-cancel recovery ------------------------------------------------------------------------

class UpdateCancelTest : public WorkersTest {
 public:
  // Unlike recovery_job(), this takes a new generation and starts in reconnecting, so it overtakes
  // whatever ran under the earlier number.
  std::uint64_t begin() {
    m->worker_busy = true;
    const auto g = m->next_generation();
    auto st = m->state.lock();
    st->record.generation = g;
    manager::set_phase_unverified(st->record, Phase::reconnecting);
    return g;
  }
};

TEST_F(UpdateCancelTest, RestoresProtectionThenReleasesTheGuard) {
  connect(kLocA);
  write_intent();
  write_payload();
  // The boot deny is the second part of the guard. The run has to lift it as well as remove the
  // marker file, while the kill switch block stays.
  services.with([](FakeTunnelServices::Store& s) { s.update_boot_deny = true; });
  manager::run_update_cancel_recovery(*m, backends, begin());
  EXPECT_EQ(phase(), Phase::protected_);
  EXPECT_FALSE(present(kIntentFile));
  EXPECT_FALSE(services.with([](FakeTunnelServices::Store& s) { return s.update_boot_deny; }));
  EXPECT_FALSE(m->worker_busy.load());
  EXPECT_EQ(services.count("reset_guard_filters"), 0u);
  EXPECT_TRUE(guard_block());
}

TEST_F(UpdateCancelTest, KeepsTheGuardUnlessThePayloadChecks) {
  connect(kLocA);
  write_intent();
  // The tunnel from the connect is healthy, yet the run ends in issue: restored protection is not
  // enough when the guard cannot be released.
  write_payload("1.4");  // not a semantic version
  manager::run_update_cancel_recovery(*m, backends, begin());
  EXPECT_EQ(phase(), Phase::issue);
  EXPECT_TRUE(present(kIntentFile));
  EXPECT_TRUE(guard_block());
}

TEST_F(UpdateCancelTest, MarkerAlreadyRemovedElsewhereCountsAsReleased) {
  connect(kLocA);
  // No intent file is written here, so the run finds nothing to remove and must not treat that as
  // a failure.
  write_payload();
  manager::run_update_cancel_recovery(*m, backends, begin());
  EXPECT_EQ(phase(), Phase::protected_);
}

TEST_F(UpdateCancelTest, FailedRebuildWritesItsEventAndEndsInIssue) {
  // There was no connect before this, so there is neither a tunnel to verify nor a target to
  // rebuild, which gives no_tunnel.
  write_intent();
  manager::run_update_cancel_recovery(*m, backends, begin());
  EXPECT_EQ(events(), (Events{{"update_cancel_recovery_failed", "no_tunnel"}}));
  EXPECT_EQ(phase(), Phase::issue);
  EXPECT_TRUE(present(kIntentFile));
  EXPECT_FALSE(m->worker_busy.load());
}

// --- Short bodies ----------------------------------------------------------------------------------

TEST_F(WorkersTest, FilterUpdateFlushesAndGivesItsFlagBackOnFailure) {
  backends.filter_error = "filter_api_unavailable";
  m->filter_busy = true;
  manager::run_filter_profile_update(*m, backends, manager::FilterUpdateJob{{}, 7, SecretText(kToken)});
  EXPECT_EQ(services.count("record_filter_failure(filter_api_unavailable)"), 1u);
  // The resolver cache is flushed even though the update failed.
  EXPECT_EQ(services.count("flush_resolver_cache"), 1u);
  EXPECT_FALSE(m->filter_busy.load());

  backends.filter_error = "operation_cancelled";
  m->filter_busy = true;
  manager::run_filter_profile_load(*m, backends, manager::FilterLoadJob{{}, SecretText(kToken)});
  // The total is still 1, the entry from the update above, so a cancelled load is not recorded as
  // a failure.
  EXPECT_EQ(services.count("record_filter_failure"), 1u);
  EXPECT_FALSE(m->filter_busy.load());
}

TEST_F(WorkersTest, TokenRenewalReachesTheTunnelOnlyWithAnUnchangedGeneration) {
  connect(kLocA);
  const std::string fresh = "tok-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  // One below the current generation stands for a renewal requested before a newer operation. The
  // open leg must keep its old token.
  manager::run_access_token_renewal(*m, backends, {m->generation.load() - 1, SecretText(fresh)});
  EXPECT_EQ(backends.legs()[0]->token, kToken);
  manager::run_access_token_renewal(*m, backends, {m->generation.load(), SecretText(fresh)});
  EXPECT_EQ(backends.legs()[0]->token, fresh);
  EXPECT_EQ(backends.filter_token, fresh);
  // The saved target is renewed along with the open leg and the filter token, so a later rebuild
  // does not return to the old one.
  EXPECT_TRUE(m->connection.lock()->connect_target->access_token.equals(fresh));
}

// --- Threads -------------------------------------------------------------------------------------

TEST_F(WorkersTest, DisconnectOvertakesAStalledConnectOnWorkerThreads) {
  manager::WorkerThreads threads(backends, nullptr);
  // Keeps the WireGuard request from finishing until the connect is overtaken.
  backends.script(T::wireguard, {std::string(kStall)});
  threads.start_connect_attempt(m, connect_job(kLocA));
  while (backends.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Status reads go on while the connect holds the connection lock.
  for (int i = 0; i < 20; ++i) {
    // The state lock has to be free while the connect is stalled, or this read and the tick below
    // would hang.
    EXPECT_EQ(phase(), Phase::preparing);
    manager::tick_connection_manager(*m);
  }
  // The argument advances the generation before the disconnect thread starts, and that is what
  // releases the stalled connect.
  threads.start_disconnect(m, begin_disconnect());
  threads.wait_idle();
  EXPECT_EQ(phase(), Phase::disconnected);
  EXPECT_FALSE(m->worker_busy.load());
  // Cancelling ends the attempt outright. The worker does not go on to the OpenVPN transports, and
  // no connect_failed event follows.
  EXPECT_EQ(tried(), std::vector<T>{T::wireguard});
  EXPECT_EQ(events(), (Events{{"connect_attempt_failed", "operation_cancelled"}}));
}

}  // namespace
}  // namespace vuvo::testing
