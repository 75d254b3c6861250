/*
 * Fits the WireGuard connection routines to the manager's leg interface. `connect_wireguard_leg`
 * fills a session from the request, connects it and moves it into a `WireGuardLeg`; from then on
 * the leg's methods work on that session and its destructor closes it. The helpers at the top
 * translate entries on the way in and reports on the way out.
 */
#include "backends/wireguard_leg.h"

namespace vuvo::backends {

// Taken by value so that the strings and lists can be moved out. The default routes are rebuilt
// one by one as the manager's own type, and the transport is set here.
manager::TunnelReport to_manager_report(wireguard_tunnel::TunnelReport report) {
  manager::TunnelReport out;
  out.connected_at_ms = report.connected_at_ms;
  out.location_id = std::move(report.location_id);
  out.egress_address = std::move(report.egress_address);
  out.physical_interfaces = std::move(report.physical_interfaces);
  for (const auto& route : report.default_routes)
    out.default_routes.push_back({route.interface_index, route.metric});
  out.process_id = report.process_id;
  out.verified_at = report.verified_at;
  out.tunnel_luid = report.tunnel_luid;
  out.server_address = report.server_address;
  out.backend_type = Transport::wireguard;
  return out;
}

wireguard_tunnel::EntryLeg to_wireguard_entry(const manager::EntryLeg& entry) {
  // Filled by position, so the order must match the fields of the WireGuard type: luid, index,
  // gateway, server.
  return wireguard_tunnel::EntryLeg{entry.luid, entry.index, entry.gateway, entry.server};
}

WireGuardLeg::~WireGuardLeg() {
  wireguard_tunnel::take_and_close_wireguard_tunnel(backend_.network, session_);
}

std::optional<manager::TunnelReport> WireGuardLeg::check_health() {
  auto report = wireguard_tunnel::check_wireguard_tunnel_health(backend_, session_);
  // An empty report is passed on as it is, leaving the manager to decide what it means.
  if (!report) return std::nullopt;
  return to_manager_report(std::move(*report));
}

Result<void> WireGuardLeg::verify(const manager::Cancellation& cancel) {
  // The check captures its own copy of `cancel` and asks it anew at each call.
  return wireguard_tunnel::verify_wireguard_tunnel(backend_, session_,
                                                   [cancel] { return cancel.cancelled(); });
}

void WireGuardLeg::set_access_token(const SecretText& token) {
  wireguard_tunnel::set_wireguard_access_token(session_, token);
}

Result<std::unique_ptr<manager::TunnelLeg>> connect_wireguard_leg(wireguard_tunnel::WireGuardBackend& backend,
                                                                  const manager::LegRequest& request,
                                                                  const manager::Cancellation& cancel) {
  // Tested before the session is set up, because the token is dereferenced in the connect call
  // below.
  if (request.access_token == nullptr) return fail("network_unavailable");
  wireguard_tunnel::WireGuardSession session;
  session.dns_configuration = request.dns;
  session.control_address = request.control_address;
  if (request.entry) session.entry_leg = to_wireguard_entry(*request.entry);
  auto connected =
      wireguard_tunnel::connect_wireguard(backend, session, request.location_id, *request.access_token,
                                          request.data_folder, [cancel] { return cancel.cancelled(); });
  if (!connected) {
    // The routine undid its own set-up; whatever live part is left goes with the session here.
    wireguard_tunnel::take_and_close_wireguard_tunnel(backend.network, session);
    return std::unexpected(connected.error());
  }
  // Ownership of the live tunnel passes to the leg with the session, so this path must not close
  // it here.
  return std::unique_ptr<manager::TunnelLeg>(
      std::make_unique<WireGuardLeg>(backend, std::move(session), request.location_id));
}

}  // namespace vuvo::backends
