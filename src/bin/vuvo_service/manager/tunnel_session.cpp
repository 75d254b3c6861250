/*
 * Looks after the tunnel held in a TunnelSlot, which is either a single leg or an entry-and-exit
 * chain, and writes its results into the manager's state. Functions tell the two forms apart with
 * dynamic_cast and treat an empty slot separately. The flag tunnel_transition marks a tunnel that
 * is being verified or torn down, and health checks report nothing while it is set. The slot
 * functions take no lock themselves, whereas the progress reporters lock the state and check for
 * cancellation before writing.
 */
#include "tunnel_session.h"

#include <utility>

#include "multihop.h"

namespace vuvo::manager {
namespace {

namespace sp = service_protocol;

// An error satisfies neither this test nor is_ok_false, so callers pick the one for which a failed
// probe falls on the cautious side.
bool is_ok_true(const Result<bool>& answer) { return answer.has_value() && *answer; }
bool is_ok_false(const Result<bool>& answer) { return answer.has_value() && !*answer; }

}  // namespace

MultihopChain::~MultihopChain() {
  // The exit's outer packets run through the entry, so the exit goes first.
  exit.reset();
  entry.reset();
}

// Whole seconds and the remainder are converted separately, and fractions of a millisecond are
// dropped: 1.2345678 s gives 1 * 1000 + 234 = 1234. A negative duration gives 0.
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// Takes ownership, so the session is destroyed here and the caller's pointer is left empty.
void close_tunnel_session(std::unique_ptr<TunnelSession> session) { session.reset(); }

std::optional<TunnelReport> check_tunnel_health(TunnelSlot& slot, TunnelServices& services) {
  if (slot.tunnel_transition || !slot.tunnel) return std::nullopt;
  std::optional<TunnelReport> report;
  if (auto* chain = dynamic_cast<MultihopChain*>(slot.tunnel.get())) {
    report = check_chain_health(*chain, services);
  } else if (auto* leg = dynamic_cast<TunnelLeg*>(slot.tunnel.get())) {
    report = leg->check_health();
  }
  // The mode comes from the connect target, so a healthy tunnel without a target also yields no
  // report.
  if (!report || !slot.connect_target) return std::nullopt;
  report->transport_mode = slot.connect_target->mode;
  return report;
}

Result<void> verify_tunnel_chain(TunnelSlot& slot, TunnelServices& services, const Cancellation& cancel) {
  // Stays set on every failing return below, so check_tunnel_health reports nothing for a tunnel
  // that did not pass verification.
  slot.tunnel_transition = true;
  if (!slot.tunnel) return fail("no_tunnel");
  if (auto* chain = dynamic_cast<MultihopChain*>(slot.tunnel.get())) {
    if (!chain->entry || !chain->entry->entry_leg()) return fail("entry_unhealthy");
    if (!chain->exit) return fail("no_tunnel");
    if (auto verified = chain->exit->verify(cancel); !verified) return verified;
    // Calls the chain check directly because check_tunnel_health would return nothing while
    // tunnel_transition is set.
    if (!check_chain_health(*chain, services)) return fail("chain_verification_failed");
  } else if (auto* leg = dynamic_cast<TunnelLeg*>(slot.tunnel.get())) {
    if (auto verified = leg->verify(cancel); !verified) return verified;
  } else {
    return fail("no_tunnel");
  }
  slot.tunnel_transition = false;
  return {};
}

// The token is stored in the target for later connects and in each existing leg for the running
// session; a chain may lack either leg.
void update_session_access_token(TunnelSlot& slot, const SecretText& token) {
  if (slot.connect_target) slot.connect_target->access_token = token;
  if (auto* chain = dynamic_cast<MultihopChain*>(slot.tunnel.get())) {
    if (chain->entry) chain->entry->set_access_token(token);
    if (chain->exit) chain->exit->set_access_token(token);
  } else if (auto* leg = dynamic_cast<TunnelLeg*>(slot.tunnel.get())) {
    leg->set_access_token(token);
  }
}

void close_chain_for_recovery(TunnelSlot& slot) {
  // Without a multihop entry the tunnel is left running.
  if (!slot.multihop_entry) return;
  close_live_tunnel(slot);
}

std::optional<Ipv4> learn_control_address(TunnelServices& services, std::string_view control_host) {
  // Resolution goes ahead only when the probe clearly answers that the block is absent; a probe
  // error counts as blocked and yields no address.
  if (!is_ok_false(services.is_guard_block_active())) return std::nullopt;
  auto resolved = services.resolve_endpoint_host(std::string(control_host) + ":443");
  if (!resolved) return std::nullopt;
  const Ipv4* ip = std::get_if<Ipv4>(&resolved->address);
  if (!ip || !is_acceptable_control_address(*ip)) return std::nullopt;
  return *ip;
}

Result<void> guard_cleanup(TunnelSlot& slot, TunnelServices& services, std::string_view control_host) {
  slot.tunnel_transition = true;
  close_tunnel_session(std::move(slot.tunnel));
  slot.connect_target.reset();
  // On failure the tunnel and target are already gone and tunnel_transition stays set.
  if (!services.reset_guard_filters()) return fail("guard_cleanup_failed");
  // Must follow the filter reset, since learn_control_address gives up while the guard block is
  // active. An address already known is kept, and failing to learn one does not fail the clean-up.
  if (!slot.control_address) slot.control_address = learn_control_address(services, control_host);
  slot.tunnel_transition = false;
  return {};
}

// The caller holds the state lock. No probe runs here: the health flags all become true on the
// strength of the report, so it must come from a verified connection.
void mark_protected(ManagerState& st, const TunnelReport& report, std::uint64_t generation) {
  ConnectionState& r = st.record;
  r.multihop = report.multihop;
  r.generation = generation;
  r.state = Phase::protected_;
  r.backend_type = report.backend_type;
  r.transport_mode = report.transport_mode;
  st.openvpn_pid = report.process_id;
  st.tunnel_liveness = report.connected_flag;
  st.tunnel_luid = report.tunnel_luid;
  r.process_healthy = r.guard_active = r.tunnel_active = r.handshake_healthy = r.dns_protected = true;
  r.ipv4_protected = r.network_available = r.route_valid = r.egress_verified = true;
  r.endpoint_state = std::string(sp::kEndpointVerified);
  r.ipv6_state = sp::Ipv6State::blocked;
  // A verification time before the clock's epoch cannot be stored as unsigned seconds, so the
  // field is cleared.
  const auto since_epoch = report.verified_at.time_since_epoch();
  if (since_epoch.count() >= 0) {
    r.egress_verified_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  } else {
    r.egress_verified_at.reset();
  }
  r.current_location = report.location_id;
  r.vpn_ip = report.egress_address;
  r.connected_since = report.connected_at_ms;
  st.physical_interfaces = report.physical_interfaces;
  st.default_routes = report.default_routes;
  st.server_address = report.server_address;
  // Cleared for a single-leg tunnel, so no route from an earlier chain remains.
  st.multihop_route = report.multihop ? report.multihop_route : std::nullopt;
}

void report_connect_progress(ConnectionManager& manager, const Cancellation& cancel, Transport transport,
                             ConnectionMode mode) {
  // Probed before the state lock is taken, so other users of the state do not wait for the
  // firewall query. An error is recorded as guard_active false.
  const bool blocked = is_ok_true(manager.services.is_guard_block_active());
  auto st = manager.state.lock();
  if (!cancel.current()) return;
  st->record.backend_type = transport;
  st->record.transport_mode = mode;
  st->record.guard_active = blocked;
}

void report_rotation_progress(ConnectionManager& manager, const Cancellation& cancel, Transport transport) {
  auto st = manager.state.lock();
  // Checked under the lock so that a superseded attempt does not overwrite the transport shown for
  // its successor.
  if (!cancel.current()) return;
  st->record.backend_type = transport;
}

}  // namespace vuvo::manager
