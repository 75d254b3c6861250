/*
 * Starts the shared manager record from what an earlier run left behind, and answers questions
 * about how protected the machine is. Start-up looks for leftovers, puts pending filters back in
 * place, then probes what is really active and derives the first phase from those answers rather
 * than from the results of the apply calls. The same readings serve later: a phase change wipes
 * every verified fact, and an update guard is released only while those facts are complete and
 * fresh. Doubt counts as the worse case throughout, so a failed probe never passes as good news.
 */
#include "connection_manager.h"

#include <utility>

#include "installed_payload.h"
#include "multihop_marker.h"
#include "service_protocol/update_guard_intent.h"

namespace vuvo::manager {
namespace {

namespace sp = service_protocol;

// A probe has three outcomes: true, false and failed. A failed one satisfies neither helper, so
// `!is_ok_false(x)` reads "present or unknown", while `is_ok_true(x)` demands a confirmed yes.
// Swapping one form for the other changes what a failed probe means.
bool is_ok_false(const Result<bool>& answer) { return answer.has_value() && !*answer; }
bool is_ok_true(const Result<bool>& answer) { return answer.has_value() && *answer; }

}  // namespace

ConnectionManager::ConnectionManager(ManagerSettings settings, TunnelServices& services_in,
                                     WorkerLauncher& launcher_in, const platform::Clock& clock_in)
    : services(services_in),
      launcher(launcher_in),
      clock(clock_in),
      control_host(std::move(settings.control_host)),
      executable_path(std::move(settings.executable_path)),
      service_dir(std::move(settings.service_dir)),
      transport_policy(default_transport_policy()),
      state(ManagerState{sp::idle_connection_state()}),
      throughput(new_idle_throughput_test()),
      policy(ServicePolicy{}) {
  // The slot holds its own copy of the policy beside `transport_policy`, so both are given the
  // same default here.
  connection.lock()->connection_policy = default_transport_policy();
}

std::shared_ptr<ThroughputTest> new_idle_throughput_test() {
  auto test = std::make_shared<ThroughputTest>();
  json::Reply idle = json::Reply::object();
  idle["measurements"] = json::Reply::array();
  idle["status"] = "idle";
  *test->state.lock() = std::move(idle);
  return test;
}

bool is_acceptable_control_address(Ipv4 address) {
  if (in_prefix(address, Ipv4{{0, 0, 0, 0}}, 8)) return false;
  if (in_prefix(address, Ipv4{{10, 0, 0, 0}}, 8)) return false;
  if (in_prefix(address, Ipv4{{127, 0, 0, 0}}, 8)) return false;
  if (in_prefix(address, Ipv4{{172, 16, 0, 0}}, 12)) return false;
  if (in_prefix(address, Ipv4{{192, 168, 0, 0}}, 16)) return false;
  if (in_prefix(address, Ipv4{{224, 0, 0, 0}}, 4)) return false;
  if (address == Ipv4{{255, 255, 255, 255}}) return false;
  return true;
}

std::shared_ptr<ConnectionManager> start_connection_manager(ManagerSettings settings, TunnelServices& services,
                                                            WorkerLauncher& launcher, const platform::Clock& clock) {
  // Every member takes its start value here (steps 3, 7, 11 and 12 of the start-up order); the steps
  // below only change what the files and filters found call for. No other thread sees the record yet.
  auto manager = std::make_shared<ConnectionManager>(std::move(settings), services, launcher, clock);
  ConnectionManager& m = *manager;
  const auto& dir = m.service_dir;
  // Held until the function returns. The `policy` and `state` locks below are taken inside it,
  // which keeps `connection` outermost.
  auto slot = m.connection.lock();

  // 1. A multi-hop chain may have been live when the service stopped.
  bool leftover = has_multihop_marker(dir);
  // A failed probe counts as a leftover chain, just as a marker on disk does.
  if (!leftover) leftover = !is_ok_false(services.probe_multihop_filters());
  m.restart_disconnect_pending = leftover;

  // 2. OpenVPN processes, adapters and runtime files of an earlier run.
  const bool cleanup_failed = !services.clean_stale_adapters(dir).has_value();

  // 4. A pending update guard keeps its filters across the restart. The filter results of steps 4
  // and 5 are read back by the probes of steps 6, 8 and 10.
  bool guard_applied = false;
  // An intent that exists but cannot be read still blocks, only without a permit for any control
  // address. `guard_applied` then stays false, and step 6 relies on its own probe to notice the
  // block.
  if (sp::has_update_guard_intent(dir)) {
    if (auto intent = sp::read_update_guard_intent(dir)) {
      slot->control_address = intent->control_ip;
      guard_applied = true;
      if (m.executable_path) {
        (void)services.apply_guard_filters(ControlPermit{intent->control_ip, *m.executable_path});
      }
    } else {
      (void)services.apply_guard_filters(std::nullopt);
    }
    (void)services.install_update_boot_deny();
  }

  // 5. The everyday policy; a file that cannot be used fails closed.
  ServicePolicy policy;
  if (auto read = read_service_policy(dir)) {
    policy = *read;
    if (policy.maximum) {
      services.store_user_session_address(policy.control_ip);
      // Running after step 4, this replaces an address taken from the update intent when both are
      // present.
      if (policy.control_ip) {
        slot->control_address = *policy.control_ip;
        guard_applied = true;
        if (m.executable_path) {
          (void)services.apply_guard_filters(ControlPermit{*policy.control_ip, *m.executable_path});
        }
      }
      (void)services.install_maximum_boot_deny();
    }
  } else {
    (void)services.apply_guard_filters(std::nullopt);
    // With this flag set, step 7 cannot report `internet_blocked`, and
    // `is_idle_without_protection` answers false.
    m.restart_disconnect_pending = true;
  }
  *m.policy.lock() = policy;
  m.live_auto_reconnect = policy.auto_reconnect;

  // 6. Learn the control address by name only while nothing blocks the lookup.
  if (!guard_applied && is_ok_false(services.is_guard_block_active())) {
    auto resolved = services.resolve_endpoint_host(m.control_host + ":443");
    if (resolved) {
      if (const Ipv4* ip = std::get_if<Ipv4>(&resolved->address); ip && is_acceptable_control_address(*ip)) {
        slot->control_address = *ip;
      }
    }
  }

  // 7-10. The first phase.
  {
    auto st = m.state.lock();
    ConnectionState& record = st->record;
    // Must be set before any `set_phase_unverified` call, which derives `ipv6_state` from it.
    record.guard_active = !is_ok_false(services.is_guard_block_active());
    if (record.guard_active || cleanup_failed) set_phase_unverified(record, Phase::issue);
    const bool intent_present = sp::has_update_guard_intent(dir);
    // Later choices overwrite earlier ones: with a failed cleanup and a pending intent, the phase
    // goes to `issue` and ends as `update_guard`. The maximum-protection branch excludes both
    // cases, so it can only replace an `issue` that came from the active guard.
    if (intent_present) set_phase_unverified(record, Phase::update_guard);
    if (policy.maximum && !m.restart_disconnect_pending && !cleanup_failed && !intent_present) {
      const bool confirmed = is_ok_true(services.is_maximum_boot_deny_installed());
      set_phase_unverified(record, confirmed ? Phase::internet_blocked : Phase::issue);
    }
  }

  // 13. Whether the files on disk are the ones the pending update promised.
  if (auto intent = sp::read_update_guard_intent(dir)) {
    m.payload_valid = verify_installed_payload(dir, intent->version);
  }
  return manager;
}

EverydayBehavior describe_everyday_behavior(ConnectionManager& manager) {
  const bool maximum = manager.policy.lock()->maximum;
  EverydayBehavior out;
  out.maximum_desired = maximum;
  out.maximum_leak_protection = maximum && is_ok_true(manager.services.is_maximum_boot_deny_installed());
  // Taken from the live flag, not from the saved policy, so the two may differ after start-up.
  out.auto_reconnect = manager.live_auto_reconnect.load();
  if (out.maximum_desired && !out.maximum_leak_protection) out.error = "guard_unavailable";
  return out;
}

bool is_idle_without_protection(ConnectionManager& manager) {
  // Each lock is a temporary released at the end of its own condition, so `state` and `policy` are
  // never held together. The answer is therefore a series of separate readings, not one atomic
  // snapshot.
  if (manager.state.lock()->record.state != Phase::disconnected) return false;
  if (manager.policy.lock()->maximum) return false;
  if (manager.worker_busy.load()) return false;
  if (manager.restart_disconnect_pending.load()) return false;
  return is_ok_false(manager.services.is_guard_block_active());
}

void settle_update_guard(ConnectionManager& manager, ConnectionState& state) {
  const auto& dir = manager.service_dir;
  if (!sp::has_update_guard_intent(dir)) return;
  auto intent = sp::read_update_guard_intent(dir);
  // The boot-time block goes before the intent: an intent that outlives a failed removal lets the
  // next start-up or completion try again, while orphaned boot-time filters would block every boot.
  const bool released = intent && verify_installed_payload(dir, intent->version) &&
                        has_recent_verified_protection(state, manager.clock) &&
                        is_ok_true(manager.services.is_tunnel_protection_complete()) &&
                        manager.services.remove_update_boot_deny().has_value() &&
                        sp::remove_update_guard_intent(dir).has_value();
  // Any failed step lands here, including an unreadable intent, so a record that was `protected_`
  // loses its verified facts as well. On success the state is left untouched.
  if (!released) set_phase_unverified(state, Phase::issue);
}

// `guard_active`, `tunnel_active` and `network_available` are kept. Callers that change
// `guard_active` must do so first, or `ipv6_state` will reflect the old value.
void set_phase_unverified(ConnectionState& state, Phase phase) {
  state.state = phase;
  if (state.multihop) {
    state.multihop->entry_healthy = false;
    state.multihop->exit_healthy = false;
    state.multihop->transport_via_entry = false;
  }
  state.process_healthy = false;
  state.handshake_healthy = false;
  state.dns_protected = false;
  state.ipv4_protected = false;
  state.route_valid = false;
  state.egress_verified = false;
  state.endpoint_state = std::string(sp::kEndpointNotVerified);
  state.egress_verified_at.reset();
  state.vpn_ip.reset();
  state.connected_since.reset();
  state.ipv6_state = state.guard_active ? sp::Ipv6State::blocked : sp::Ipv6State::issue;
}

bool has_recent_verified_protection(const ConnectionState& state, const platform::Clock& clock) {
  if (state.state != Phase::protected_) return false;
  if (state.multihop &&
      !(state.multihop->entry_healthy && state.multihop->exit_healthy && state.multihop->transport_via_entry)) {
    return false;
  }
  if (!(state.process_healthy && state.guard_active && state.tunnel_active && state.handshake_healthy &&
        state.dns_protected && state.ipv4_protected && state.network_available && state.route_valid &&
        state.egress_verified)) {
    return false;
  }
  if (state.ipv6_state != sp::Ipv6State::blocked) return false;
  if (!state.current_location || !state.vpn_ip || !state.egress_verified_at) return false;
  const std::uint64_t now = clock.unix_seconds();
  // The first comparison also keeps the unsigned subtraction from wrapping when the clock has
  // moved back. Verified at 1000, the state passes at 1300 and fails at 1301 or at 999.
  return now >= *state.egress_verified_at && now - *state.egress_verified_at <= 300;
}

}  // namespace vuvo::manager
