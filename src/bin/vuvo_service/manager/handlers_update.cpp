// The update guard: arming it (begin_update_guard), reporting it, the installer's acknowledgement
// before it stops the service (prepare_update_stop), and the two ways out (cancel, disable).
#include <mutex>
#include <optional>

#include "handlers.h"
#include "record_operations.h"
#include "service_protocol/update_guard_intent.h"
#include "test_state.h"

namespace vuvo::manager {
namespace {

// Tells the caller that there was no protection to carry over, so no intent was written and no
// guard installed.
json::Reply unprotected_update_reply() {
  json::Reply reply = ok_reply();
  reply["status"] = "update_unprotected";
  json::Reply guard = json::Reply::object();
  guard["active"] = false;
  guard["guard_verified"] = false;
  reply["update_guard"] = std::move(guard);
  return reply;
}

bool is_repeat_of(const sp::UpdateGuardIntent& intent, const sp::BeginUpdateGuard& request) {
  // Byte for byte: a digest in the other letter case is another request.
  return intent.version == request.version && intent.installer_sha256 == request.installer_sha256;
}

// Steps that run under `state` (and the tried `connection`): nothing when the guard went in, else
// the reply that ends the request.
std::optional<json::Reply> install_update_guard(ConnectionManager& m, const sp::BeginUpdateGuard& request,
                                                bool maximum) {
  // Held to the end of the function, so the phase that was checked cannot change before it becomes
  // `update_guard`.
  auto st = m.state.lock();
  ConnectionState& record = st->record;
  // A failed probe refuses. No block, `disconnected` and maximum off means there is nothing to
  // guard. An active block in `disconnected` falls through and is refused, because only a verified
  // tunnel can be handed over.
  const auto block = m.services.is_guard_block_active();
  if (!block) return refusal("guard_unavailable");
  if (!*block && record.state == Phase::disconnected && !maximum) return unprotected_update_reply();
  if (record.state != Phase::protected_) return refusal("verified_protection_required");
  // The phase alone is not enough: the last verification must be recent and the filters must be
  // complete right now.
  if (!has_recent_verified_protection(record, m.clock) ||
      !is_ok_true(m.services.is_tunnel_protection_complete())) {
    return refusal("verified_protection_required");
  }
  // `handle_connect` can take `state` while holding `connection`, the opposite order. Trying the
  // lock keeps the two from waiting for each other.
  auto slot = m.connection.try_lock();
  if (!slot) return refusal("operation_busy");
  TunnelSlot& tunnel = **slot;
  if (tunnel.multihop_entry) return refusal("multihop_update_unqualified");
  if (!tunnel.control_address) return refusal("control_unavailable");

  // Filled from the record and the live tunnel while both still describe the connection, before
  // the tunnel is closed below.
  sp::UpdateGuardIntent intent;
  intent.version = request.version;
  intent.installer_sha256 = request.installer_sha256;
  intent.control_ip = *tunnel.control_address;
  intent.location_id = record.current_location;
  std::tie(intent.mode, intent.port_id) = saved_mode_and_port(tunnel);
  intent.dns_configuration = record.dns_configuration;
  intent.protected_before = true;

  // From here on nothing already done is undone: the file and the boot-time block stay for a
  // repeat to find, and disable_update_protection removes both.
  auto guard_failed = [&] {
    set_phase_unverified(record, Phase::issue);
    return refusal("update_guard_failed");
  };
  // The file comes before the boot-time block, so a stop between the two leaves an intent that
  // later requests can find, not a block that nothing explains.
  if (!sp::write_update_guard_intent(m.service_dir, intent)) return guard_failed();
  if (!m.services.install_update_boot_deny()) return guard_failed();
  if (!is_ok_true(m.services.is_update_boot_deny_installed())) return guard_failed();
  if (!m.executable_path) return refusal("service_path_unavailable");
  if (!m.services.apply_guard_filters(ControlPermit{intent.control_ip, *m.executable_path}) ||
      !is_ok_true(m.services.is_guard_base_installed())) {
    return guard_failed();
  }

  // The tunnel is closed only after the guard filters were applied and confirmed, so traffic is
  // already blocked when it goes down.
  close_live_tunnel(tunnel);
  m.rotation.lock()->deadline.reset();
  set_phase_unverified(record, Phase::update_guard);
  record.tunnel_active = false;
  return std::nullopt;
}

}  // namespace

json::Reply report_update_guard(ConnectionManager& m) {
  const bool active = sp::has_update_guard_intent(m.service_dir);
  const auto intent = sp::read_update_guard_intent(m.service_dir);
  // Without an intent file the probe is skipped and the guard counts as unverified. A file that
  // exists but cannot be read shows as active with a null intent.
  const bool verified = active && is_ok_true(m.services.is_update_boot_deny_installed());
  json::Reply guard = json::Reply::object();
  guard["active"] = active;
  guard["guard_verified"] = verified;
  guard["payload_valid"] = m.payload_valid;
  guard["intent"] = intent ? sp::update_guard_intent_to_json(*intent) : json::Reply(nullptr);
  guard["state"] = sp::phase_name(m.state.lock()->record.state);
  json::Reply reply = ok_reply();
  reply["update_guard"] = std::move(guard);
  return reply;
}

json::Reply handle_begin_update_guard(ConnectionManager& m, const sp::BeginUpdateGuard& request) {
  std::lock_guard op(m.operation_lock);
  // Set before the checks, so it remains set after a refusal and keeps new throughput tests out. A
  // disconnect clears it, and so does a cancel request when no intent exists.
  m.update_pending = true;
  cancel_throughput(*m.throughput, "cancelled");
  // A cancelled run may still be winding down; the request is then refused and can be repeated.
  if (m.throughput->active.load()) return refusal("operation_busy");
  if (m.restart_disconnect_pending.load()) return refusal("restart_requires_disconnect");
  m.recovery_ticket.lock()->reset();

  if (sp::has_update_guard_intent(m.service_dir)) {
    auto intent = sp::read_update_guard_intent(m.service_dir);
    // A repeat of the same request is answered with the present report and changes nothing.
    // Another version or digest, an unreadable intent or a missing boot-time block is refused as
    // unresolved.
    if (intent && is_repeat_of(*intent, request) && is_ok_true(m.services.is_update_boot_deny_installed())) {
      return report_update_guard(m);
    }
    return refusal("update_handoff_unresolved");
  }
  // Comes after the repeat check, so a repeat is answered even while a worker runs. Reading the
  // flag is enough: no worker is launched here, and `operation_lock` keeps connects and rotation
  // switches from claiming it.
  if (m.worker_busy.load()) return refusal("operation_busy");

  // Read before `state` is taken so that `policy` is never held inside it; its only writer runs
  // under operation_lock, which this request holds.
  const bool maximum = m.policy.lock()->maximum;
  if (auto answered = install_update_guard(m, request, maximum)) return std::move(*answered);
  return report_update_guard(m);
}

json::Reply arm_prepare_update_stop(DispatchContext& c, sp::PrepareUpdateStop&) {
  ConnectionManager& m = c.manager;
  std::lock_guard op(m.operation_lock);
  if (m.restart_disconnect_pending.load()) return refusal("restart_requires_disconnect");

  if (!sp::has_update_guard_intent(m.service_dir)) {
    // `ok` true only when nothing protects the machine and nothing was asked for; the installer
    // goes on unguarded only then.
    bool unprotected = false;
    if (m.state.lock()->record.state == Phase::disconnected && !m.policy.lock()->maximum) {
      // A failed probe leaves `unprotected` false. The status text is the same either way, so the
      // caller has to look at `ok`.
      unprotected = is_ok_false(m.services.is_guard_block_active());
    }
    json::Reply reply = ok_reply();
    reply["ok"] = unprotected;
    reply["status"] = "update_unprotected";
    return reply;
  }

  if (m.worker_busy.load() || !is_ok_true(m.services.is_update_boot_deny_installed())) {
    return refusal("update_guard_unavailable");
  }
  auto intent = sp::read_update_guard_intent(m.service_dir);
  if (!intent) return refusal("update_marker_invalid");
  auto slot = m.connection.try_lock();
  if (!slot) return refusal("operation_busy");
  if (!m.executable_path) return refusal("service_path_unavailable");
  // Applied again before the tunnel is closed below, so the block does not depend on the tunnel. A
  // failure returns with the tunnel still up.
  if (!m.services.apply_guard_filters(ControlPermit{intent->control_ip, *m.executable_path})) {
    return refusal("guard_unavailable");
  }
  // The number itself is not needed. Drawing it makes the generation held by earlier jobs
  // outdated.
  m.next_generation();
  m.services.deactivate_filtering();
  close_live_tunnel(**slot);
  {
    auto st = m.state.lock();
    set_phase_unverified(st->record, Phase::update_guard);
    st->record.tunnel_active = false;
  }
  json::Reply reply = ok_reply();
  reply["status"] = "update_guard_active";
  return reply;
}

json::Reply arm_cancel_update_guard(DispatchContext& c, sp::CancelUpdateGuard&) {
  ConnectionManager& m = c.manager;
  std::lock_guard op(m.operation_lock);
  if (!sp::has_update_guard_intent(m.service_dir)) {
    // With no intent there is nothing to recover from; only the pending mark left by an earlier
    // begin request is cleared.
    m.update_pending = false;
    return ok_reply();
  }
  // The flag stays set for the worker that owns it.
  if (m.worker_busy.exchange(true)) return refusal("operation_busy");
  // The intent file is not touched here. The recovery job gets the generation, and the caller sees
  // `reconnecting` meanwhile.
  const std::uint64_t generation = m.next_generation();
  set_phase_unverified(m.state.lock()->record, Phase::reconnecting);
  m.launcher.start_update_cancel_recovery(m.shared_from_this(), generation);
  json::Reply reply = ok_reply();
  reply["status"] = "recovering";
  return reply;
}

json::Reply arm_disable_update_protection(DispatchContext& c, sp::DisableUpdateProtection&) {
  ConnectionManager& m = c.manager;
  // `operation_lock` is not taken here because `launch_disconnect` takes it itself.
  if (m.worker_busy.load()) return refusal("operation_busy");
  if (!m.services.remove_update_boot_deny()) return refusal("guard_cleanup_failed");
  // The file goes last, so a failed block removal leaves the intent for a repeat to find. It must
  // be gone before `launch_disconnect`, which refuses while it exists. A file that is already
  // absent is no error, so a repeat after a partial run gets through.
  if (sp::has_update_guard_intent(m.service_dir) && !sp::remove_update_guard_intent(m.service_dir)) {
    return refusal("guard_cleanup_failed");
  }
  return launch_disconnect(m, c.services.filtering);
}

}  // namespace vuvo::manager
