// The connect worker: DNS filtering prepared, the orchestration run, a rollback to the earlier
// connection when the new one cannot be built, and the final phase.
#include <thread>
#include <utility>

#include "connect_orchestration.h"
#include "rotation.h"
#include "service_protocol/event_log.h"
#include "workers.h"

namespace vuvo::manager {
namespace {

// The kill switch without a control exception whenever the block is not positively there; the
// answer is read again afterwards, so the state never claims a block that was not seen.
bool ensure_blocked(ConnectionManager& m) {
  if (probe_true(m.services.is_guard_block_active())) return true;
  (void)m.services.apply_guard_filters(std::nullopt);
  return probe_true(m.services.is_guard_block_active());
}

// Back to the connection that was live before the attempt: re-verified, else rebuilt.
std::optional<TunnelReport> roll_back(ConnectionManager& m, TunnelBackends& backends, TunnelSlot& slot,
                                      const Cancellation& cancel) {
  // Without a target in the slot there is no earlier connection to return to.
  if (!slot.connect_target || !cancel.current()) return std::nullopt;
  auto verified = verify_tunnel_chain(slot, m.services, cancel);
  // A verified tunnel can still fail this health check; the result is then empty and no rebuild is
  // tried.
  if (verified) return check_tunnel_health(slot, m.services);
  log_event(m, "rollback_reverify_failed", verified.error().code);
  // A rebuild starts only while the protection is positively in place; an error from the probe
  // ends the rollback.
  if (!cancel.current() || !probe_true(m.services.is_tunnel_protection_complete())) return std::nullopt;
  auto rebuilt = rebuild_last_connection(m, backends, slot, cancel);
  if (rebuilt) return std::move(*rebuilt);
  if (cancel.current()) log_event(m, "rollback_rebuild_failed", rebuilt.error().code);
  return std::nullopt;
}

}  // namespace

bool wait_for_throughput(ConnectionManager& m, std::uint64_t generation) {
  // The generation is tested only while a test is active, so true doesn't prove that the caller's
  // generation is still current.
  while (m.throughput->active.load()) {
    if (m.generation.load() != generation) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void copy_policy_into_slot(ConnectionManager& m, TunnelSlot& slot) { slot.connection_policy = m.transport_policy.copy(); }

void run_connect_attempt(ConnectionManager& m, TunnelBackends& backends, ConnectJob job) {
  const Cancellation cancel(m, job.generation);
  auto give_back = [&] { m.worker_busy = false; };
  if (!wait_for_throughput(m, job.generation)) return give_back();

  std::optional<TunnelReport> report;
  std::optional<Error> attempt_error;
  {
    // The connection lock is held through filtering, set-up and rollback, so nobody else can use
    // the slot meanwhile. A disconnect reaches this worker through the generation, which the
    // backends test between their steps.
    auto slot = m.connection.lock();
    copy_policy_into_slot(m, *slot);
    // Waiting for the lock can take long, so the generation is tested again before anything is
    // changed.
    if (!cancel.current()) return give_back();

    // Filtering comes before any work on the tunnel. If it fails, the attempt ends in issue
    // without a rollback.
    if (auto prepared = backends.activate_filtering(job.filtering, job.access_token); !prepared) {
      const bool blocked = ensure_blocked(m);
      auto st = m.state.lock();
      st->record.guard_active = blocked;
      set_phase_unverified(st->record, Phase::issue);
      give_back();
      log_event(m, "filtering_prepare_failed", prepared.error().code);
      return;
    }
    slot->tunnel_dns = job.dns_configuration;
    update_session_access_token(*slot, job.access_token);

    const ProgressReport progress = [&](Transport t) { report_connect_progress(m, cancel, t, job.mode); };
    auto attempt = connect_with_fallback(m, backends, *slot, job.location_id, job.access_token, job.port_id, job.mode,
                                         cancel, progress);
    if (attempt) {
      // The report may be empty even after a successful attempt. The end below then goes to issue,
      // with no error to log.
      report = check_tunnel_health(*slot, m.services);
    } else {
      attempt_error = attempt.error();
      log_event(m, "connect_attempt_failed", attempt_error->code);
      report = roll_back(m, backends, *slot, cancel);
    }
  }

  // The slot is released by now. The generation is tested after each of the two locks, since it
  // can move while this thread waits for either.
  std::lock_guard op(m.operation_lock);
  if (!cancel.current()) return give_back();
  {
    auto st = m.state.lock();
    if (!cancel.current()) return give_back();
    if (report) {
      // A rollback arrives here too: the earlier connection becomes protected under this job's
      // generation, and the rotation deadline follows the location in the report, not the one
      // requested.
      mark_protected(*st, *report, job.generation);
      settle_update_guard(m, st->record);
      rotation_deadline(*m.rotation.lock(), report->location_id, m.clock.monotonic_now());
    } else {
      // The block is read afresh, because the failed attempt and the rollback may have changed the
      // filters.
      st->record.guard_active = probe_true(m.services.is_guard_block_active());
      st->record.tunnel_active = false;
      set_phase_unverified(st->record, Phase::issue);
      if (attempt_error) log_event(m, "connect_failed", attempt_error->code);
    }
  }
  // The operation lock is still held, so launch_recovery can't claim the flag before this function
  // returns.
  give_back();
}

}  // namespace vuvo::manager
