// Everyday behaviour (automatic reconnection, maximum leak protection), the transport policy and the
// DNS configuration of the next connection.
#include <mutex>
#include <optional>

#include "handlers.h"
#include "service_protocol/update_guard_intent.h"
#include "test_state.h"

namespace vuvo::manager {
namespace {

// The temporary lock lives until the end of the full statement, so `state` is held throughout the
// phase change. `current_phase` releases it on return, so its answer may be outdated by the time
// it is used.
void enter_issue(ConnectionManager& m) { set_phase_unverified(m.state.lock()->record, Phase::issue); }

Phase current_phase(ConnectionManager& m) { return m.state.lock()->record.state; }

// Boot-time block, guard filters and the desktop program's permit for maximum leak protection. In
// phase protected the live tunnel's guard filters already hold everything the guard needs, and
// re-applying them would delete the tunnel's own exceptions.
bool install_maximum_protection(ConnectionManager& m, const std::optional<Ipv4>& control) {
  m.services.store_user_session_address(control);
  // Goes in before the path and address are checked. If either is missing the result is false, but
  // the boot-time block stays in place.
  if (!m.services.install_maximum_boot_deny()) return false;
  if (!m.executable_path || !control) return false;
  if (current_phase(m) != Phase::protected_) {
    if (!m.services.apply_guard_filters(ControlPermit{*control, *m.executable_path})) return false;
  }
  if (!m.services.replace_user_session_filter(control)) return false;
  // Success of the single calls is not enough; the block must also be found by a probe, and a
  // probe error counts as failure.
  return is_ok_true(m.services.is_maximum_boot_deny_installed());
}

// Maximum was switched off but the file still says on: put the filters back to match the file.
void roll_back_maximum_off(ConnectionManager& m, const std::optional<Ipv4>& old_control) {
  // `remove_maximum_protection` cleared this address, so it is put back before the filters that
  // depend on it. The results below are ignored because the phase ends as `issue` either way.
  m.services.store_user_session_address(old_control);
  (void)m.services.install_maximum_boot_deny();
  if (old_control && m.executable_path) {
    if (current_phase(m) != Phase::protected_) {
      (void)m.services.apply_guard_filters(ControlPermit{*old_control, *m.executable_path});
    } else {
      // Keep the live tunnel's filters; only the desktop program's permit went with the boot-deny.
      (void)m.services.replace_user_session_filter(old_control);
    }
  }
  enter_issue(m);
}

// Step 11: returns the refusal code, or nothing when the removal went through.
std::optional<std::string_view> remove_maximum_protection(ConnectionManager& m) {
  // The address is forgotten only after the block is gone, so a failed removal leaves both as they
  // were.
  if (!m.services.remove_maximum_boot_deny()) return "guard_cleanup_failed";
  m.services.store_user_session_address(std::nullopt);
  const Phase phase = current_phase(m);
  const bool restart_pending = m.restart_disconnect_pending.load();
  const bool intent = sp::has_update_guard_intent(m.service_dir);
  // The filters are lifted only when maximum protection was the sole reason for the block. A
  // pending restart disconnect or an update-guard intent still needs them, and in other phases
  // they are left alone.
  if (phase == Phase::internet_blocked && !restart_pending && !intent) {
    if (!m.services.reset_guard_filters()) return "guard_cleanup_failed";
    *m.state.lock() = ManagerState{sp::idle_connection_state()};
  }
  return std::nullopt;
}

}  // namespace

json::Reply arm_set_transport_policy(DispatchContext& c, sp::SetTransportPolicy& r) {
  // Checked before the store, so a rejected policy leaves the previous one in force.
  if (!is_valid_transport_policy(r.policy)) return refusal("invalid_transport_policy");
  *c.manager.transport_policy.lock() = std::move(r.policy);
  return ok_reply();
}

json::Reply arm_get_everyday_behavior(DispatchContext& c, sp::GetEverydayBehavior&) {
  json::Reply reply = ok_reply();
  reply["everyday"] = everyday_behavior_to_json(describe_everyday_behavior(c.manager));
  return reply;
}

// The order depends on the direction. Switching on writes the file first and then installs the
// filters; switching off removes the filters first and then writes the file. An interruption in
// either direction therefore leaves a file that says on, not an open machine whose file says off
// with filters still in place.
json::Reply arm_configure_everyday_behavior(DispatchContext& c, sp::ConfigureEverydayBehavior& r) {
  ConnectionManager& m = c.manager;
  std::lock_guard op(m.operation_lock);
  const bool maximum = r.maximum;

  // While a worker runs, only automatic reconnection may change. Stored on, requested on and block
  // installed passes; stored off and requested on is refused, as is a block that would have to be
  // installed again.
  if (m.worker_busy.load()) {
    const bool stored_maximum = m.policy.lock()->maximum;
    if (maximum != stored_maximum) return refusal("operation_busy");
    if (maximum && !is_ok_true(m.services.is_maximum_boot_deny_installed())) return refusal("operation_busy");
  }
  if (maximum) {
    // The tests run outside the tunnel, which this mode is about to block.
    cancel_fastest_test(m.fastest);
    cancel_throughput(*m.throughput, "cancelled");
  }

  ServicePolicy next;
  ServicePolicy stored;
  {
    auto policy = m.policy.lock();
    stored = *policy;
    next = stored;
    next.auto_reconnect = r.auto_reconnect;
    next.maximum = maximum;
    // A stored control address is kept. Without one, the address of the current connection is used
    // if the slot is free; otherwise it stays empty and the validity check decides.
    if (maximum && !stored.control_ip) {
      if (auto slot = m.connection.try_lock()) next.control_ip = (*slot)->control_address;
    }
    if (!is_valid_service_policy(next)) return refusal("control_unavailable");
    // `policy` stays locked across the write, so memory changes only after the file did. When
    // switching off, both wait until the filters are gone.
    if (maximum) {
      if (!write_service_policy(m.service_dir, next)) return refusal("policy_write_failed");
      *policy = next;
    }
  }
  const bool changed = maximum != stored.maximum;
  m.live_auto_reconnect = r.auto_reconnect;

  if (maximum) {
    // A repeated request also installs when the setting is unchanged but the block is missing or
    // cannot be probed, so repeating it restores the protection.
    const bool needs_install = changed || !is_ok_true(m.services.is_maximum_boot_deny_installed());
    if (needs_install && !install_maximum_protection(m, next.control_ip)) {
      enter_issue(m);
      return refusal("guard_unavailable");
    }
    {
      auto st = m.state.lock();
      // Only an idle service moves to `internet_blocked`; a live or failed connection keeps its
      // phase.
      if (st->record.state == Phase::disconnected) {
        st->record.guard_active = true;
        set_phase_unverified(st->record, Phase::internet_blocked);
      }
    }
    return status_reply(m);
  }

  if (changed) {
    if (auto code = remove_maximum_protection(m)) return refusal(*code);
  }
  if (!write_service_policy(m.service_dir, next)) {
    // Only a switch from on to off has removed filters. If maximum was off already, a failed write
    // leaves nothing to put back.
    if (stored.maximum) roll_back_maximum_off(m, stored.control_ip);
    return refusal("policy_write_failed");
  }
  *m.policy.lock() = next;
  return status_reply(m);
}

json::Reply arm_get_guarded_control_address(DispatchContext& c, sp::GetGuardedControlAddress&) {
  ConnectionManager& m = c.manager;
  // Three answers are possible. Maximum off gives ok with a null address; on with the block
  // installed gives ok with the stored address, if there is one; on without the block gives ok
  // false and "guard_unavailable".
  const bool maximum = m.policy.lock()->maximum;
  const bool installed = maximum && is_ok_true(m.services.is_maximum_boot_deny_installed());
  const bool ok = !maximum || installed;
  json::Reply reply = ok_reply();
  reply["ok"] = ok;
  const auto address = installed ? m.services.read_user_session_address() : std::nullopt;
  reply["control_ip"] = address ? json::Reply(address->to_string()) : json::Reply(nullptr);
  reply["error"] = ok ? json::Reply(nullptr) : json::Reply("guard_unavailable");
  return reply;
}

json::Reply arm_set_dns_configuration(DispatchContext& c, sp::SetDnsConfiguration& r) {
  ConnectionManager& m = c.manager;
  std::lock_guard op(m.operation_lock);
  const json::Reply refused = refusal("disconnect_required");
  if (m.worker_busy.load()) return refused;
  // `disconnected` is accepted only if no block is active, and `internet_blocked` only if maximum
  // protection explains the block. Probe errors refuse in both cases, and other phases are refused
  // outright.
  switch (current_phase(m)) {
    case Phase::disconnected:
      if (!is_ok_false(m.services.is_guard_block_active())) return refused;
      break;
    case Phase::internet_blocked:
      if (!m.policy.lock()->maximum || !is_ok_true(m.services.is_maximum_boot_deny_installed()))
        return refused;
      break;
    default:
      return refused;
  }
  if (m.restart_disconnect_pending.load()) return refused;
  if (sp::has_update_guard_intent(m.service_dir)) return refused;
  // The filter requests read the mode from this record, so storing a custom configuration makes
  // them refuse to load or update a profile.
  m.state.lock()->record.dns_configuration = std::move(r.configuration);
  return status_reply(m);
}

}  // namespace vuvo::manager
