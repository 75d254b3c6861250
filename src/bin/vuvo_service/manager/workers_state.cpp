// The workers that end a connection or bring one back (disconnect, recovery, update-cancel) and the
// short bodies that hand a request to the routine doing the work.
#include <chrono>
#include <utility>

#include "connect_orchestration.h"
#include "installed_payload.h"
#include "multihop_marker.h"
#include "record_operations.h"
#include "service_protocol/event_log.h"
#include "service_protocol/update_guard_intent.h"
#include "workers.h"

namespace vuvo::manager {
namespace {

using namespace std::chrono_literals;
namespace sp = service_protocol;

// A table that could not be read counts the same as one with no adapter up, so recovery does not
// rebuild on a network it knows nothing about.
bool has_physical_interface(ConnectionManager& m) {
  auto list = m.services.list_physical_interfaces();
  return list && !list->empty();
}

// With one of these codes run_recovery may issue or keep a recovery ticket; any other failure code
// clears it.
bool is_ticket_code(std::string_view code) {
  return code == "verification_failed" || code == "filter_unavailable" || code == "dns_unavailable";
}

// The record a clean teardown leaves: nothing live, nothing verified, nothing to watch.
void reset_to_idle(ManagerState& st) { st = ManagerState{sp::idle_connection_state()}; }

}  // namespace

Result<void> remove_update_guard_marker(const std::filesystem::path& service_dir) {
  if (sp::remove_update_guard_intent(service_dir)) return {};
  // Another program may have removed it first; the state wanted (no marker) holds all the same.
  if (!sp::has_update_guard_intent(service_dir)) return {};
  return fail("update_marker_cleanup_failed");
}

// The teardown runs under the connection slot, and the result is published afterwards under the
// operation lock and then the state lock. The slot is released first, so slow filter and tunnel
// work does not hold up users of the other two. Cancellation is checked again after each of these
// waits: a newer generation may have taken over meanwhile, and its record must not be overwritten.
void run_disconnect(ConnectionManager& m, TunnelBackends&, std::uint64_t generation) {
  const Cancellation cancel(m, generation);
  if (!wait_for_throughput(m, generation)) return;
  bool clean = false;
  {
    auto slot = m.connection.lock();
    copy_policy_into_slot(m, *slot);
    if (!cancel.current()) return;
    m.services.deactivate_filtering();
    // The marker tells a restarted service that a chain may be up; it goes only once nothing is.
    clean = guard_cleanup(*slot, m.services, m.control_host).has_value() &&
            remove_multihop_markers(m.service_dir).has_value();
  }
  std::lock_guard op(m.operation_lock);
  if (!cancel.current()) return;
  auto st = m.state.lock();
  if (!cancel.current()) return;
  if (clean) {
    m.restart_disconnect_pending = false;
    // The reset replaces the whole state, so the guard flag, the phase and the generation have to
    // be written after it. Under the maximum policy a clean disconnect does not end as idle: with
    // the boot block confirmed the phase is internet_blocked, otherwise issue, because the block
    // the policy relies on was not found.
    reset_to_idle(*st);
    const bool maximum = m.policy.lock()->maximum;
    if (maximum) {
      st->record.guard_active = probe_true(m.services.is_maximum_boot_deny_installed());
      set_phase_unverified(st->record, st->record.guard_active ? Phase::internet_blocked : Phase::issue);
    }
    st->record.generation = generation;
  } else {
    // The old record is kept here, since cleanup may have stopped halfway. The guard flag is
    // probed again instead of being assumed from what was attempted.
    st->record.guard_active = probe_true(m.services.is_guard_block_active());
    set_phase_unverified(st->record, Phase::issue);
  }
}

// Checks the existing chain first and rebuilds it only when that check fails for a recoverable
// reason. The tunnel work happens under the connection slot and leaves its outcome in `report`,
// `verified` and `last_code`; the second half turns these into the published record under the
// operation and state locks. Each way out goes through give_back, because a worker_busy flag left
// set would outlive this thread.
void run_recovery(ConnectionManager& m, TunnelBackends& backends, RecoveryJob job) {
  const Cancellation cancel(m, job.generation);
  auto give_back = [&] { m.worker_busy = false; };
  if (!wait_for_throughput(m, job.generation)) return give_back();

  std::optional<TunnelReport> report;
  bool verified = false;
  std::string last_code;
  {
    auto slot = m.connection.lock();
    copy_policy_into_slot(m, *slot);
    // The order of the two conditions matters: exchange clears the flag, so a cancelled job must
    // not reach it and swallow a network change that the next worker still has to see.
    if (cancel.current() && m.network_changed.exchange(false)) close_chain_for_recovery(*slot);
    const Cancellation reverify(m, job.generation,
                                job.was_reconnecting ? Cancellation::Form::recovery_from_reconnecting
                                                     : Cancellation::Form::generation);
    auto checked = verify_tunnel_chain(*slot, m.services, reverify);
    if (checked) {
      report = check_tunnel_health(*slot, m.services);
      verified = true;
    } else {
      last_code = checked.error().code;
      if (cancel.current()) {
        log_event(m, "reverify_failed", last_code);
        // A rebuild needs a recoverable code, complete tunnel protection and an adapter that is
        // up. Without the protection check, traffic could leave unprotected while the old chain is
        // being replaced.
        const bool rebuild = is_recoverable_failure(last_code, m.live_auto_reconnect.load(), job.retry_from_issue) &&
                             probe_true(m.services.is_tunnel_protection_complete()) && has_physical_interface(m);
        if (rebuild) {
          const Cancellation for_recovery(m, job.generation, Cancellation::Form::recovery);
          auto rebuilt = rebuild_last_connection(m, backends, *slot, for_recovery);
          if (rebuilt) {
            report = check_tunnel_health(*slot, m.services);
            verified = true;
          } else {
            if (cancel.current()) log_event(m, "recovery_failed", rebuilt.error().code);
            last_code = rebuilt.error().code;
          }
        }
      }
    }
  }

  std::lock_guard op(m.operation_lock);
  if (!cancel.current()) return give_back();
  {
    auto st = m.state.lock();
    if (!cancel.current()) return give_back();
    if (report) {
      mark_protected(*st, *report, job.generation);
      settle_update_guard(m, st->record);
      {
        auto r = m.rotation.lock();
        // A new deadline is set only when there is none or the location differs. Reverifying the
        // same server therefore leaves the running deadline alone; otherwise frequent recoveries
        // could keep pushing the rotation back.
        if (!r->deadline || !r->current || *r->current != report->location_id) {
          rotation_deadline(*r, report->location_id, m.clock.monotonic_now());
        }
      }
      m.recovery_not_before.lock()->reset();
      m.recovery_ticket.lock()->reset();
    } else {
      ConnectionState& r = st->record;
      const bool auto_reconnect = m.live_auto_reconnect.load();
      r.guard_active = probe_true(m.services.is_guard_block_active());
      r.tunnel_active = false;
      {
        auto ticket = m.recovery_ticket.lock();
        // A ticket is issued only if the block holds and automatic reconnect is off. A retry that
        // itself came from the issue phase leaves the existing ticket as it is, so failing again
        // does not renew it.
        if (!verified && is_ticket_code(last_code) && r.guard_active && !auto_reconnect) {
          if (!job.retry_from_issue) *ticket = RecoveryTicket{job.generation, 3};
        } else {
          ticket->reset();
        }
      }
      // With the guard up and automatic reconnect on, the phase is reconnecting; with either
      // missing it is issue. The later test adds one case: no guard, but also no adapter up, still
      // gives reconnecting when automatic reconnect is on, since the failure may end once the
      // network returns.
      Phase phase = r.guard_active && auto_reconnect ? Phase::reconnecting : Phase::issue;
      r.network_available = has_physical_interface(m);
      if (!verified && !r.network_available && auto_reconnect) phase = Phase::reconnecting;
      set_phase_unverified(r, phase);
      *m.recovery_not_before.lock() = m.clock.monotonic_now() + 30s;
    }
  }
  give_back();
}

// Runs when an update is called off: it proves or rebuilds the tunnel, then lifts the update's
// boot-time block. Unlike run_recovery it rebuilds after any verification failure, without asking
// whether the code is recoverable.
void run_update_cancel_recovery(ConnectionManager& m, TunnelBackends& backends, std::uint64_t generation) {
  const Cancellation cancel(m, generation);
  std::optional<TunnelReport> report;
  {
    auto slot = m.connection.lock();
    copy_policy_into_slot(m, *slot);
    if (verify_tunnel_chain(*slot, m.services, cancel)) {
      report = check_tunnel_health(*slot, m.services);
    } else if (auto rebuilt = rebuild_last_connection(m, backends, *slot, cancel)) {
      report = std::move(*rebuilt);
    } else {
      log_event(m, "update_cancel_recovery_failed", rebuilt.error().code);
    }
  }
  std::lock_guard op(m.operation_lock);
  if (cancel.current()) {
    auto st = m.state.lock();
    if (!report) {
      set_phase_unverified(st->record, Phase::issue);
    } else {
      // This must come before the release check below, which reads the freshness of the verified
      // protection from this same record. The && chain then stops at the first step that fails, so
      // neither the block nor the marker is touched until protection and payload have passed.
      mark_protected(*st, *report, generation);
      // The boot-time block goes before the marker, as in settle_update_guard: a marker left after a
      // failed filter removal lets the next start-up try again, orphaned boot filters would not.
      const bool released = has_recent_verified_protection(st->record, m.clock) &&
                            probe_true(m.services.is_tunnel_protection_complete()) &&
                            verify_installed_payload_any_version(m.service_dir) &&
                            m.services.remove_update_boot_deny().has_value() &&
                            remove_update_guard_marker(m.service_dir).has_value();
      if (released) {
        rotation_deadline(*m.rotation.lock(), st->record.current_location.value_or(std::string()),
                          m.clock.monotonic_now());
      } else {
        set_phase_unverified(st->record, Phase::issue);
      }
    }
  }
  // Cleared for a cancelled job too, while the operation lock is still held.
  m.worker_busy = false;
}

void run_fastest_server_test(ConnectionManager& m, TunnelBackends& backends, FastestRun run) {
  backends.scan_fastest_server(m, run);
}

void run_throughput_test(ConnectionManager& m, TunnelBackends& backends, ThroughputRun run) {
  backends.measure_throughput(m, run);
}

void run_access_token_renewal(ConnectionManager& m, TunnelBackends& backends, TokenRenewalJob job) {
  auto slot = m.connection.lock();
  copy_policy_into_slot(m, *slot);
  // Compared only after the slot is held, because the wait may outlast the connection the token
  // was renewed for. A token for an older generation is dropped and reaches neither the session
  // nor the filter.
  if (m.generation.load() != job.generation) return;
  update_session_access_token(*slot, job.access_token);
  backends.store_filter_access_token(job.access_token);
}

void run_filter_profile_load(ConnectionManager& m, TunnelBackends& backends, FilterLoadJob job) {
  auto loaded = backends.load_filter_profile(job.intent, job.access_token);
  // A cancelled load is not a filter failure and is not recorded as one; filter_busy is cleared in
  // either case.
  if (!loaded && loaded.error().code != "operation_cancelled") backends.record_filter_failure(loaded.error().code);
  m.filter_busy = false;
}

void run_filter_profile_update(ConnectionManager& m, TunnelBackends& backends, FilterUpdateJob job) {
  auto updated = backends.update_filter_profile(job.categories, job.revision, job.access_token);
  if (!updated && updated.error().code != "operation_cancelled") backends.record_filter_failure(updated.error().code);
  // Answers cached under the old categories must not outlive the change, whatever its outcome.
  backends.flush_resolver_cache();
  m.filter_busy = false;
}

}  // namespace vuvo::manager
