#pragma once
// The bodies of the manager's worker threads. Each is given the job its launcher built and runs to
// its end on the calling thread; `WorkerThreads` (workers_launcher.h) runs them on threads of their
// own. A worker captures the generation its launcher set and, once that has moved on, ends without
// touching the connection state; the connection workers give `worker_busy` back on every way out.
#include <cstdint>

#include "connection_manager.h"
#include "service_protocol/event_log.h"
#include "tunnel_session.h"
#include "worker_launcher.h"

namespace vuvo::manager {

struct RecoveryJob {
  std::uint64_t generation = 0;
  bool was_reconnecting = false;
  bool retry_from_issue = false;
};

void run_connect_attempt(ConnectionManager& manager, TunnelBackends& backends, ConnectJob job);
void run_disconnect(ConnectionManager& manager, TunnelBackends& backends, std::uint64_t generation);
void run_recovery(ConnectionManager& manager, TunnelBackends& backends, RecoveryJob job);
void run_update_cancel_recovery(ConnectionManager& manager, TunnelBackends& backends, std::uint64_t generation);
void run_fastest_server_test(ConnectionManager& manager, TunnelBackends& backends, FastestRun run);
void run_throughput_test(ConnectionManager& manager, TunnelBackends& backends, ThroughputRun run);
void run_access_token_renewal(ConnectionManager& manager, TunnelBackends& backends, TokenRenewalJob job);
void run_filter_profile_load(ConnectionManager& manager, TunnelBackends& backends, FilterLoadJob job);
void run_filter_profile_update(ConnectionManager& manager, TunnelBackends& backends, FilterUpdateJob job);

// --- Pieces the workers share --------------------------------------------------------------------
// One line of service-events.jsonl; a failure to write it never reaches the worker.
inline void log_event(ConnectionManager& manager, std::string_view event, std::string_view code) {
  service_protocol::append_service_event(manager.service_dir, event, code, manager.clock);
}
// Only a positive answer counts; an error never stands for "present" or "complete".
inline bool probe_true(const Result<bool>& answer) { return answer.has_value() && *answer; }
// Waits in 10 ms steps while a throughput test runs; false when the generation moved on meanwhile.
bool wait_for_throughput(ConnectionManager& manager, std::uint64_t generation);
// The workers start from the policy the desktop program handed over last.
void copy_policy_into_slot(ConnectionManager& manager, TunnelSlot& slot);
// Removes the update-guard marker; a marker that is already gone counts as removed.
Result<void> remove_update_guard_marker(const std::filesystem::path& service_dir);

}  // namespace vuvo::manager
