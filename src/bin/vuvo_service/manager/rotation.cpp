/*
 * Works through a job's candidate locations in order until one connects, then publishes the
 * outcome to the shared records. The attempts run with the connection slot locked; that lock is
 * released before operation_lock and the state lock are taken for the final write. A Cancellation
 * built from the job's generation is checked along the way, and a superseded run writes no final
 * phase. With no connect target or no candidates, nothing is attempted and the run ends as failed.
 */
#include "rotation.h"

#include <utility>

#include "connect_orchestration.h"
#include "multihop.h"
#include "workers.h"

namespace vuvo::manager {
void run_rotation_switch(ConnectionManager& m, TunnelBackends& backends, RotationJob job) {
  const Cancellation cancel(m, job.generation);
  std::optional<TunnelReport> report;
  bool kept = false;
  {
    auto slot = m.connection.lock();
    copy_policy_into_slot(m, *slot);
    if (job.access_token) {
      update_session_access_token(*slot, *job.access_token);
      job.access_token->clear();
    }
    if (slot->connect_target) {
      // Copies, not references: the slot is handed to each attempt, and its connect_target may be
      // gone afterwards.
      const SecretText token = slot->connect_target->access_token;
      const ConnectionMode mode = slot->connect_target->mode;
      const std::optional<std::string> port_id = slot->connect_target->port_id;
      const ProgressReport progress = [&](Transport t) { report_rotation_progress(m, cancel, t); };
      for (std::size_t i = 0; i < job.targets.size(); ++i) {
        const std::string& target = job.targets[i];
        if (!cancel.current()) break;
        m.rotation.lock()->attempts = i + 1;
        {
          auto st = m.state.lock();
          if (!cancel.current()) break;
          st->record.current_location = target;
        }
        auto attempt = connect_with_fallback(m, backends, *slot, target, token, port_id, mode, cancel, progress);
        if (attempt) {
          auto r = m.rotation.lock();
          // Untried locations go to the front of the queue: with targets A, B, C and success on B
          // (i = 1), C is queued first.
          r->queue.insert(r->queue.begin(), job.targets.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          job.targets.end());
          report = std::move(*attempt);
          break;
        }
        const std::string& code = attempt.error().code;
        log_event(m, "rotation_target_failed", code);
        if (slot->multihop_entry) {
          auto* chain = dynamic_cast<MultihopChain*>(slot->tunnel.get());
          // When a multihop entry is set, the next target is tried only if the chain uses that
          // entry and the entry is no longer live. A null tunnel or one that is not a chain counts
          // as not dead, which ends the loop.
          const bool dead_entry = chain && chain->entry_location == *slot->multihop_entry &&
                                  !is_same_live_entry(*chain, *slot->multihop_entry);
          if (!dead_entry) {
            kept = slot->connect_target.has_value();
            break;
          }
        }
        if (code == "session_expired" || code == "operation_cancelled") break;
      }
    }
  }

  std::lock_guard op(m.operation_lock);
  auto give_back = [&] { m.worker_busy = false; };
  if (!cancel.current()) return give_back();
  {
    auto st = m.state.lock();
    // Checked again because the generation can move on while this thread waits for the state lock.
    if (!cancel.current()) return give_back();
    if (report) {
      mark_protected(*st, *report, job.generation);
      rotation_deadline(*m.rotation.lock(), report->location_id, m.clock.monotonic_now());
    } else {
      ConnectionState& r = st->record;
      r.guard_active = probe_true(m.services.is_guard_block_active());
      r.tunnel_active = false;
      const bool reconnect = kept && probe_true(m.services.is_tunnel_protection_complete());
      set_phase_unverified(r, reconnect ? Phase::reconnecting : Phase::issue);
      auto sched = m.rotation.lock();
      sched->deadline.reset();
      sched->failed = true;
    }
  }
  give_back();
}

}  // namespace vuvo::manager
