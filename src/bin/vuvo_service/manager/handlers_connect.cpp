// Connect, disconnect and the rotation switch, and the requests that steer the connection without
// starting one (multi-hop selection, rotation settings, a DNS re-check, a new access token).
#include <algorithm>
#include <mutex>
#include <optional>

#include "handlers.h"
#include "installed_payload.h"
#include "multihop_marker.h"
#include "record_operations.h"
#include "service_protocol/update_guard_intent.h"
#include "test_state.h"

namespace vuvo::manager {
namespace {

// A multi-hop chain runs an OpenVPN UDP entry with a WireGuard or OpenVPN UDP exit.
std::optional<std::string_view> multihop_policy_refusal(const TransportPolicy& policy) {
  if (!policy.multi_hop.available) return "multihop_temporarily_unavailable";
  // The exit is tested only against OpenVPN TCP. Entry openvpn_udp with exit wireguard passes;
  // entry wireguard is refused with any exit.
  if (policy.multi_hop.entry != Transport::openvpn_udp || policy.multi_hop.exit == Transport::openvpn_tcp) {
    return "multihop_requires_app_update";
  }
  return std::nullopt;
}

// Keeps the multi-hop entry out of the rotation list. Ids {a, b, c} with entry b give {a, c};
// without an entry the list comes back unchanged.
std::vector<std::string> without(std::vector<std::string> ids, const std::optional<std::string>& entry) {
  if (entry) std::erase(ids, *entry);
  return ids;
}

// The phases in which a renewed access token is accepted. A connect still in `preparing` is not
// among them, nor is `disconnecting`.
bool is_connection_phase(Phase p) {
  return p == Phase::switching || p == Phase::verifying || p == Phase::protected_ ||
         p == Phase::reconnecting || p == Phase::issue;
}

}  // namespace

// Admission runs under `operation_lock`: claim `worker_busy`, check the request against the tunnel
// record and policy, put the guard in, update the record, then hand the job to the launcher. The
// reply is the status at that point, not the outcome of the attempt.
json::Reply handle_connect(ConnectionManager& m, sp::Connect& request) {
  std::lock_guard op(m.operation_lock);
  // Every connect ends the tests that run outside the tunnel, also one refused below.
  cancel_throughput(*m.throughput, "cancelled");
  cancel_fastest_test(m.fastest);

  if (m.restart_disconnect_pending.load()) return refusal("restart_requires_disconnect");
  // A pending update guard does not rule out a connect, but the intent must be readable and the
  // installed payload must verify against its version. An unreadable intent is refused like a
  // wrong payload.
  if (sp::has_update_guard_intent(m.service_dir)) {
    auto intent = sp::read_update_guard_intent(m.service_dir);
    if (!intent || !verify_installed_payload(m.service_dir, intent->version)) {
      return refusal("update_payload_unverified");
    }
  }
  if (m.state.lock()->record.state == Phase::disconnecting) return refusal("operation_busy");
  // The exchange tests and claims the flag in one step. From here on a refusal has to go through
  // `give_back`, or later requests would keep getting "operation_busy"; on success the flag stays
  // set when the job is handed over.
  if (m.worker_busy.exchange(true)) return refusal("operation_busy");
  auto give_back = [&](std::string_view code) {
    m.worker_busy = false;
    return refusal(code);
  };

  // Tried, not awaited, so the request is refused instead of stalling with `operation_lock` held.
  auto slot = m.connection.try_lock();
  if (!slot) return give_back("operation_busy");
  TunnelSlot& tunnel = **slot;
  std::optional<Intent> filtering = std::move(request.filtering);
  // With a multi-hop entry selected, an intent that really asks for filtering is refused, while
  // one that asks for nothing is dropped and the connect goes on.
  if (tunnel.multihop_entry && filtering) {
    if (requests_dns_filtering(*filtering)) return give_back("multihop_filters_unqualified");
    filtering.reset();
  }
  {
    const TransportPolicy policy = m.transport_policy.copy();
    if (!tunnel.multihop_entry) {
      // Only the verdict counts here; the worker resolves the order again from its own copy.
      if (auto order = resolve_transport_order(policy, request.mode); !order)
        return give_back(order.error().code);
    } else if (auto code = multihop_policy_refusal(policy)) {
      return give_back(*code);
    }
  }
  if (!is_multihop_connect_qualified(tunnel, request.location_id, request.mode, request.port_id)) {
    return give_back("unsupported_multihop_intent");
  }

  // Each step runs only if the one before it succeeded: a multi-hop marker that cannot be written
  // means the guard is not applied. Both failures end in the same branch below.
  Result<void> protection = {};
  if (tunnel.multihop_entry) protection = write_multihop_markers(m.service_dir);
  if (protection) protection = apply_guard_for_connect(m, tunnel);
  if (!protection) {
    // The guard may be partly in place after a failure, so the record takes the probe's answer. A
    // probe error counts as not installed.
    const bool base = is_ok_true(m.services.is_guard_base_installed());
    {
      auto st = m.state.lock();
      st->record.guard_active = base;
      set_phase_unverified(st->record, Phase::issue);
    }
    return give_back(protection.error().code);
  }
  // Gives up `connection` before the job is launched. `tunnel` refers into this slot and must not
  // be used below.
  slot.reset();

  // Drops the planned rotation time, so that it does not come due during this attempt.
  m.rotation.lock()->deadline.reset();
  // One number goes into both the record and the job, which ties the attempt to the record it
  // belongs to.
  const std::uint64_t generation = m.next_generation();
  const bool base = is_ok_true(m.services.is_guard_base_installed());
  {
    auto st = m.state.lock();
    ConnectionState& record = st->record;
    const Phase before = record.state;
    record.generation = generation;
    record.guard_active = base;
    // Connecting from `protected_` shows as `switching`; from `disconnected` or `issue`, for
    // example, it shows as `preparing`.
    set_phase_unverified(record, before == Phase::protected_ ? Phase::switching : Phase::preparing);
    // Location and DNS configuration are copied here, before the job below moves them out of the
    // request.
    record.current_location = request.location_id;
    record.dns_configuration = request.dns_configuration;
  }
  m.launcher.start_connect_attempt(m.shared_from_this(),
                                   ConnectJob{generation, std::move(request.location_id), request.mode,
                                              std::move(request.port_id), std::move(request.access_token),
                                              std::move(request.dns_configuration), std::move(filtering)});
  return status_reply(m);
}

void launch_rotation_switch(ConnectionManager& m, platform::Random& random,
                            std::optional<SecretText> access_token) {
  std::lock_guard op(m.operation_lock);
  {
    // `state` is taken before `rotation`, the same order as in the update guard's install step.
    // Reversing it here could deadlock the two.
    auto st = m.state.lock();
    auto rotation = m.rotation.lock();
    const Phase phase = st->record.state;
    // Rotation must be enabled in both cases. A call with a token needs phase `issue` and a failed
    // rotation; a call without one needs `protected_`.
    const bool may_start = rotation->enabled && (access_token ? phase == Phase::issue && rotation->failed
                                                              : phase == Phase::protected_);
    if (!may_start) return;
  }
  if (m.worker_busy.exchange(true)) return;
  std::vector<std::string> targets = pick_rotation_target(*m.rotation.lock(), random);
  // With no target to switch to, the flag is given back while generation and phase are still
  // untouched, so the current connection keeps its record.
  if (targets.empty()) {
    m.worker_busy = false;
    return;
  }
  const std::uint64_t generation = m.next_generation();
  {
    auto st = m.state.lock();
    st->record.generation = generation;
    set_phase_unverified(st->record, Phase::switching);
  }
  m.launcher.start_rotation_switch(m.shared_from_this(),
                                   RotationJob{generation, std::move(targets), std::move(access_token)});
}

json::Reply launch_disconnect(ConnectionManager& m, DnsFilteringControl& filtering) {
  // Checked before anything is stopped, so a refused disconnect leaves filtering and running tests
  // alone. `worker_busy` is not consulted: a disconnect is accepted while a connection worker
  // runs.
  if (sp::has_update_guard_intent(m.service_dir)) return refusal("update_guard_requires_explicit_disable");
  filtering.stop_for_disconnect();
  cancel_throughput(*m.throughput, "cancelled");
  cancel_fastest_test(m.fastest);

  std::lock_guard op(m.operation_lock);
  // Set by `handle_begin_update_guard`; while it stays set, `arm_start_throughput_test` refuses to
  // start.
  m.update_pending = false;
  m.network_changed = false;
  m.rotation.lock()->deadline.reset();
  std::uint64_t generation = 0;
  {
    // The number is drawn while `state` is held, so no other holder of that lock can store its own
    // generation between the draw and the assignment.
    auto st = m.state.lock();
    generation = m.next_generation();
    st->record.generation = generation;
    set_phase_unverified(st->record, Phase::disconnecting);
  }
  m.launcher.start_disconnect(m.shared_from_this(), generation);
  return status_reply(m);
}

json::Reply arm_configure_multi_hop(DispatchContext& c, sp::ConfigureMultiHop& r) {
  ConnectionManager& m = c.manager;
  std::lock_guard op(m.operation_lock);
  if (m.worker_busy.load()) return refusal("operation_busy");
  // The one request that waits for `connection`: with no connection worker running (checked above,
  // and none can start while operation_lock is held) the lock is held only briefly.
  set_multihop_entry(*m.connection.lock(), r.entry_location_id);
  // The chosen entry leaves the rotation list, and rotation stays on only if two locations remain:
  // {a, b, c} without a keeps it on, {a, b} without a turns it off. Clearing the entry later does
  // not put the location back.
  if (r.entry_location_id) {
    // Copied before `rotation` is locked, so the two locks are not nested here.
    const ManagerState snapshot = m.state.copy();
    auto rotation = m.rotation.lock();
    std::vector<std::string> remaining = without(rotation->location_ids, r.entry_location_id);
    const bool enabled = rotation->enabled && remaining.size() >= 2;
    configure_rotation_timer(*rotation, enabled, rotation->interval_minutes, std::move(remaining),
                             snapshot.record.current_location, snapshot.record.state == Phase::protected_,
                             m.clock.monotonic_now());
  }
  return ok_reply();
}

json::Reply arm_test_dns(DispatchContext& c, sp::TestDns&) {
  ConnectionManager& m = c.manager;
  const Phase phase = m.state.lock()->record.state;
  // A re-check needs a finished, protected connection. The reply carries the current status and
  // not the result of the check.
  if (phase != Phase::protected_ || m.worker_busy.load()) return refusal("protected_connection_required");
  launch_recovery(m);
  return status_reply(m);
}

json::Reply arm_retry_rotation(DispatchContext& c, sp::RetryRotation& r) {
  ConnectionManager& m = c.manager;
  // An early answer only. The launcher function checks phase and flags again under its locks and
  // may return without starting; the caller then still gets a plain status reply.
  if (!m.rotation.lock()->failed) return refusal("no_failed_rotation");
  launch_rotation_switch(m, c.services.random, std::move(r.access_token));
  return status_reply(m);
}

json::Reply arm_configure_rotation(DispatchContext& c, sp::ConfigureRotation& r) {
  ConnectionManager& m = c.manager;
  const ManagerState snapshot = m.state.copy();
  std::vector<std::string> ids;
  {
    auto slot = m.connection.try_lock();
    if (!slot) return refusal("operation_busy");
    ids = without(std::move(r.location_ids), (*slot)->multihop_entry);
  }
  // Counted after the multi-hop entry was removed: {a, b} with entry a leaves one location and is
  // refused. Switching rotation off accepts a list of any length.
  if (r.enabled && ids.size() < 2) return refusal("invalid_rotation");
  configure_rotation_timer(*m.rotation.lock(), r.enabled, r.interval_minutes, std::move(ids),
                           snapshot.record.current_location, snapshot.record.state == Phase::protected_,
                           m.clock.monotonic_now());
  return status_reply(m);
}

json::Reply arm_renew_access_token(DispatchContext& c, sp::RenewAccessToken& r) {
  ConnectionManager& m = c.manager;
  // Read before the phase check, so if a new connection starts in between, the job carries the
  // older number and not that of the newcomer.
  const std::uint64_t generation = m.generation.load();
  if (!is_connection_phase(m.state.lock()->record.state)) return refusal("no_active_connection");
  // `worker_busy` is neither checked nor claimed, so a renewal can be accepted while a connection
  // worker is running.
  m.launcher.start_access_token_renewal(m.shared_from_this(),
                                        TokenRenewalJob{generation, std::move(r.access_token)});
  json::Reply reply = ok_reply();
  reply["status"] = "accepted";
  return reply;
}

}  // namespace vuvo::manager
