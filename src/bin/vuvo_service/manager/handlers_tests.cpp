// The throughput test and the latency scan: both run outside the tunnel, so they are admitted only
// while the service is idle and unprotected.
#include <mutex>

#include "handlers.h"
#include "service_protocol/update_guard_intent.h"
#include "test_state.h"

namespace vuvo::manager {
namespace {

// Reads the state at the time of the call, so after a start or a cancel the reply already reflects
// that step.
json::Reply throughput_reply(ConnectionManager& m) {
  json::Reply reply = ok_reply();
  reply["throughput"] = report_throughput_state(*m.throughput);
  return reply;
}

json::Reply fastest_reply(ConnectionManager& m) {
  json::Reply reply = ok_reply();
  reply["fastest"] = sp::test_state_to_json(read_fastest_test_state(m.fastest));
  return reply;
}

// A connection record that nobody holds and that selects no multi-hop entry.
bool is_single_hop_slot_free(ConnectionManager& m) {
  // If the slot is held, the test stops before it is dereferenced and the answer is no. The lock
  // ends on return, so the answer describes that moment only.
  auto slot = m.connection.try_lock();
  return slot && !(*slot)->multihop_entry;
}

}  // namespace

json::Reply arm_start_throughput_test(DispatchContext& c, sp::StartThroughputTest& r) {
  ConnectionManager& m = c.manager;
  std::lock_guard op(m.operation_lock);
  // Checked under `operation_lock`, which `handle_connect` also takes, so no connect can be
  // admitted between these checks and the launch. One failed condition is enough to refuse, and
  // all give the same code.
  const bool admitted = is_idle_without_protection(m) && !sp::has_update_guard_intent(m.service_dir) &&
                        read_fastest_test_state(m.fastest).status != "testing" &&
                        is_single_hop_slot_free(m) && !m.update_pending.load();
  if (!admitted) return refusal("disconnect_required");
  auto run = start_throughput_state(*m.throughput);
  // Nothing has been launched yet, so a refusal here needs no clean-up.
  if (!run) return refusal(run.error().code);
  m.launcher.start_throughput_test(
      m.shared_from_this(),
      ThroughputRun{*run, std::move(r.location_ids), std::move(r.access_token), std::move(r.speed_credential),
                    r.speed_expires_at, r.deny_outer, m.service_dir, m.throughput});
  return throughput_reply(m);
}

// Does not take `operation_lock`, so a cancel is not held up by a longer request. It ends in a
// normal reply even when no test is running.
json::Reply arm_cancel_throughput_test(DispatchContext& c, sp::CancelThroughputTest&) {
  cancel_throughput(*c.manager.throughput, "cancelled");
  return throughput_reply(c.manager);
}

json::Reply arm_get_throughput_test_state(DispatchContext& c, sp::GetThroughputTestState&) {
  return throughput_reply(c.manager);
}

json::Reply arm_start_fastest_server_test(DispatchContext& c, sp::StartFastestServerTest& r) {
  ConnectionManager& m = c.manager;
  std::lock_guard op(m.operation_lock);
  // The counterpart of the "testing" check in the throughput start: both starts hold
  // `operation_lock`, so the two tests cannot be admitted side by side.
  if (m.throughput->active.load()) return refusal("test_busy");
  if (!is_idle_without_protection(m)) return refusal("disconnect_required");
  // The number of locations is read here, before the list is moved into the job below.
  auto run = start_fastest_test(m.fastest, r.location_ids.size(), m.clock);
  if (!run) return refusal(run.error().code);
  m.launcher.start_fastest_server_test(
      m.shared_from_this(), FastestRun{*run, std::move(r.location_ids), std::move(r.access_token)});
  return fastest_reply(m);
}

json::Reply arm_cancel_fastest_server_test(DispatchContext& c, sp::CancelFastestServerTest&) {
  cancel_fastest_test(c.manager.fastest);
  return fastest_reply(c.manager);
}

json::Reply arm_get_fastest_server_test_state(DispatchContext& c, sp::GetFastestServerTestState&) {
  return fastest_reply(c.manager);
}

}  // namespace vuvo::manager
