/*
 * Brings up a tunnel for a slot, either one hop with fallback between transports or a two-hop
 * chain. connect_with_fallback and rebuild_last_connection both go through orchestrate, which
 * refuses unsupported settings, puts the guard filters in place and then takes single_hop or
 * chain_path, depending on slot.multihop_entry. Both paths end in settle_new_tunnel, which saves
 * the parameters that a later rebuild starts from. The slot carries the state between calls: the
 * live session, the control address, the policy and the saved target.
 */
#include "connect_orchestration.h"

#include <array>
#include <utility>

#include "multihop.h"

namespace vuvo::manager {
namespace {

// Success means that a guard block is active and the control address is known; each other outcome
// is an error that stops the connect before the old tunnel is touched.
Result<void> guard_step(ConnectionManager& m, TunnelSlot& slot) {
  TunnelServices& services = m.services;
  // Learned once and kept in the slot, so later connects reuse it.
  if (!slot.control_address) slot.control_address = learn_control_address(services, m.control_host);
  if (!m.executable_path) return fail("service_path_unavailable");
  if (slot.control_address) {
    auto block = services.is_guard_block_active();
    if (!block) return fail("guard_unavailable");
    // A block that is already active is left in place and not applied again.
    if (*block) return {};
    if (!services.apply_guard_filters(ControlPermit{*slot.control_address, *m.executable_path})) {
      return fail("guard_unavailable");
    }
    return {};
  }
  // Without a control address no configuration can be fetched, but the machine stays blocked.
  if (!services.apply_guard_filters(std::nullopt)) return fail("guard_unavailable");
  return fail("control_unavailable");
}

// Reached through settle_new_tunnel alone, so an attempt that brings up no tunnel leaves the
// previous target for rebuild_last_connection.
void save_parameters(TunnelSlot& slot, std::string_view location_id, const SecretText& token,
                     const std::optional<std::string>& port_id, ConnectionMode mode) {
  ConnectParameters saved;
  saved.location_id = std::string(location_id);
  saved.access_token = token;
  saved.port_id = port_id;
  saved.mode = mode;
  slot.connect_target = std::move(saved);  // the old token is wiped as it goes
}

// The new tunnel is in the slot: its parameters are saved and its health is the result.
Result<TunnelReport> settle_new_tunnel(ConnectionManager& m, TunnelSlot& slot, std::string_view location_id,
                                       const SecretText& token, const std::optional<std::string>& port_id,
                                       ConnectionMode mode, std::string_view no_report_code) {
  // The caller must have put the new session in slot.tunnel first, since the health check works on
  // the slot. The parameters are saved before that check, so they stay saved even when it gives no
  // report and no_report_code is returned.
  slot.tunnel_transition = false;
  save_parameters(slot, location_id, token, port_id, mode);
  auto report = check_tunnel_health(slot, m.services);
  if (!report) return fail(std::string(no_report_code));
  return *report;
}

Result<std::unique_ptr<TunnelLeg>> try_transport(ConnectionManager& m, TunnelBackends& backends, TunnelSlot& slot,
                                                 Transport transport, std::string_view location_id,
                                                 const SecretText& token, const std::optional<std::string>& port_id,
                                                 const Cancellation& cancel) {
  LegRequest request;
  request.location_id = std::string(location_id);
  // A pointer to the caller's token, not a copy: the token must stay alive for the whole backend
  // call.
  request.access_token = &token;
  request.transport = transport;
  request.control_address = slot.control_address;
  request.data_folder = m.service_dir;
  request.role = LegRole::single;
  request.dns = slot.tunnel_dns;
  // WireGuard goes out before port_id is set; a picked port reaches the OpenVPN backend alone.
  if (transport == Transport::wireguard) return backends.connect_wireguard(request, cancel);
  request.port_id = port_id;
  return backends.connect_openvpn(request, cancel);
}

Result<TunnelReport> single_hop(ConnectionManager& m, TunnelBackends& backends, TunnelSlot& slot,
                                const std::vector<Transport>& order, std::string_view location_id,
                                const SecretText& token, const std::optional<std::string>& port_id,
                                ConnectionMode mode, const Cancellation& cancel, const ProgressReport& progress) {
  // The old session is closed before the multihop filters go and before a new leg is tried. From
  // here on a failure leaves the slot without a working tunnel.
  close_tunnel_session(std::move(slot.tunnel));
  if (!backends.remove_multihop_filters()) return fail("guard_cleanup_failed");

  // This first value is returned only when the order is empty, as each failed attempt replaces it.
  // With {wireguard, openvpn_udp} and no picked port, a WireGuard failure that is not a stopping
  // code leads to openvpn_udp; if that fails too, its error is the one returned.
  Error last{"all_backends_failed", {}};
  std::unique_ptr<TunnelLeg> leg;
  for (Transport transport : order) {
    // Asked before each attempt, so a cancellation during a failed one starts no further
    // transport.
    if (cancel.cancelled()) return fail("operation_cancelled");
    if (progress) progress(transport);
    auto attempt = try_transport(m, backends, slot, transport, location_id, token, port_id, cancel);
    if (attempt) {
      leg = std::move(*attempt);
      break;
    }
    // A picked port belongs to one transport; the other transports would ignore the user's choice.
    if (port_id || is_fallback_stopping_code(attempt.error().code)) return std::unexpected(attempt.error());
    last = attempt.error();
  }
  if (!leg) return std::unexpected(last);
  if (cancel.cancelled()) return fail("operation_cancelled");  // the new leg closes here

  slot.tunnel = std::move(leg);
  return settle_new_tunnel(m, slot, location_id, token, port_id, mode, "verification_failed");
}

Result<TunnelReport> chain_path(ConnectionManager& m, TunnelBackends& backends, TunnelSlot& slot,
                                std::string_view location_id, const SecretText& token,
                                const std::optional<std::string>& port_id, ConnectionMode mode,
                                const Cancellation& cancel, const ProgressReport& progress) {
  // Relies on orchestrate having checked that multihop_entry is set.
  const std::string entry_location = *slot.multihop_entry;
  if (!is_supported_multihop_intent(entry_location, location_id, mode, port_id)) {
    return fail("unsupported_multihop_intent");
  }
  const Transport exit_transport = slot.connection_policy.multi_hop.exit;
  if (progress) progress(exit_transport);

  std::unique_ptr<MultihopChain> chain;
  {
    // Takes the session out of the slot, so the chain has one owner while it is being rebuilt.
    std::unique_ptr<TunnelSession> live = std::move(slot.tunnel);
    // Gives null for an empty slot and for a single-hop session, and both then take the path that
    // builds a new entry leg.
    auto* old_chain = dynamic_cast<MultihopChain*>(live.get());
    if (old_chain && is_same_live_entry(*old_chain, entry_location)) {
      // Same entry: ownership moves over and the live entry leg is kept, so that only the exit has
      // to be built. The cast is sound because the dynamic_cast above succeeded.
      chain.reset(static_cast<MultihopChain*>(live.release()));
    } else {
      close_tunnel_session(std::move(live));
      // The old session is closed first. If the entry leg cannot be built, the function returns
      // with the slot empty.
      auto built = build_multihop_openvpn_leg(backends, m.clock, entry_location, location_id, token,
                                              slot.control_address, m.service_dir, cancel);
      if (!built) return std::unexpected(built.error());
      chain = std::move(*built);
    }
  }
  MultihopChain& held = *chain;
  auto built = build_multihop_chain(backends, m.services, m.clock, held, location_id, token, m.service_dir,
                                    exit_transport, cancel);
  // Put back before the result is looked at: after a failed exit or a cancellation the slot still
  // owns the chain, and a later connect through the same entry may reuse it. In single_hop a
  // cancelled leg is dropped instead.
  slot.tunnel = std::move(chain);
  if (!built) return std::unexpected(built.error());
  if (cancel.cancelled()) return fail("operation_cancelled");

  // The port is saved as none, so a rebuild of a chain asks for no port.
  return settle_new_tunnel(m, slot, location_id, token, std::nullopt, mode, "chain_verification_failed");
}

Result<TunnelReport> orchestrate(ConnectionManager& m, TunnelBackends& backends, TunnelSlot& slot,
                                 std::string_view location_id, const SecretText& token,
                                 const std::optional<std::string>& port_id, ConnectionMode mode,
                                 const Cancellation& cancel, const ProgressReport& progress) {
  if (cancel.cancelled()) return fail("operation_cancelled");
  const TransportPolicy& policy = slot.connection_policy;
  // These refusals come before the guard and before the session is touched, so an unsupported
  // request leaves a live tunnel as it was.
  if (slot.multihop_entry) {
    if (slot.tunnel_dns.mode == DnsMode::custom) return fail("custom_dns_multihop_unqualified");
    if (!policy.multi_hop.available) return fail("multihop_temporarily_unavailable");
    // An openvpn_udp entry with a wireguard exit passes; an openvpn_tcp exit or any other entry
    // does not.
    if (policy.multi_hop.entry != Transport::openvpn_udp || policy.multi_hop.exit == Transport::openvpn_tcp) {
      return fail("multihop_requires_app_update");
    }
  }
  // Resolved for chains as well, although chain_path does not take the order: a mode that gives no
  // order is refused on both paths.
  auto order = resolve_transport_order(policy, mode);
  if (!order) return std::unexpected(order.error());
  // The guard must hold before either path closes the old session, or traffic could leave
  // unprotected between the two tunnels.
  if (auto guarded = guard_step(m, slot); !guarded) return std::unexpected(guarded.error());
  // Marks the slot while sessions are being swapped; settle_new_tunnel clears it once the new one
  // is in place.
  slot.tunnel_transition = true;
  if (slot.multihop_entry) return chain_path(m, backends, slot, location_id, token, port_id, mode, cancel, progress);
  return single_hop(m, backends, slot, *order, location_id, token, port_id, mode, cancel, progress);
}

}  // namespace

// Names the failures that end the fallback, compared as whole strings; after any other code
// single_hop goes on to the next transport, unless a port was picked.
bool is_fallback_stopping_code(std::string_view code) {
  static constexpr std::array<std::string_view, 6> kStopping = {
      "session_expired",          "operation_cancelled",        "location_unavailable",
      "configuration_forbidden",  "configuration_rate_limited", "invalid_configuration_request"};
  for (auto c : kStopping) {
    if (c == code) return true;
  }
  return false;
}

Result<TunnelReport> connect_with_fallback(ConnectionManager& manager, TunnelBackends& backends, TunnelSlot& slot,
                                           std::string_view location_id, const SecretText& access_token,
                                           const std::optional<std::string>& port_id, ConnectionMode mode,
                                           const Cancellation& cancel, const ProgressReport& progress) {
  return orchestrate(manager, backends, slot, location_id, access_token, port_id, mode, cancel, progress);
}

// The saved target holds only location, token, port and mode. Entry location, DNS settings and
// policy are read from the slot as they are now, so a rebuild follows changes made to them since
// the last connect.
Result<TunnelReport> rebuild_last_connection(ConnectionManager& manager, TunnelBackends& backends, TunnelSlot& slot,
                                             const Cancellation& cancel) {
  if (!slot.connect_target) return fail("no_tunnel");
  // Copies: a successful rebuild replaces the saved parameters with what they already were.
  const std::string location_id = slot.connect_target->location_id;
  const SecretText token = slot.connect_target->access_token;
  const std::optional<std::string> port_id = slot.connect_target->port_id;
  const ConnectionMode mode = slot.connect_target->mode;
  // No progress callback: both paths test it before calling, so a rebuild reports no transport.
  return orchestrate(manager, backends, slot, location_id, token, port_id, mode, cancel, nullptr);
}

}  // namespace vuvo::manager
