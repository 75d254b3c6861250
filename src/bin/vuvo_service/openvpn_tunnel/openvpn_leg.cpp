/*
 * Presents an OpenVPN session to the connection manager as a tunnel leg, translating between the
 * two sides' types. A leg request is turned into a connect request, the connect runs to its end,
 * and the resulting session is wrapped in a leg that owns it. Health checks, verification and the
 * entry description then work on that session and on the backend, which is held by reference and
 * must outlive the leg.
 */
#include "openvpn_tunnel/openvpn_leg.h"

namespace vuvo::openvpn_tunnel {
namespace {

// The cancellation is captured by value, so the returned test does not depend on the caller's
// reference staying valid.
CancelTest cancel_test(const manager::Cancellation& cancel) {
  return [cancel] { return cancel.cancelled(); };
}

OpenVpnRole role_of(manager::LegRole role) {
  switch (role) {
    case manager::LegRole::single:
      return OpenVpnRole::Single;
    case manager::LegRole::entry:
      return OpenVpnRole::Entry;
    case manager::LegRole::exit:
      return OpenVpnRole::Exit;
  }
  // Reached just for a value outside the listed roles; a role added to the enumeration needs its
  // own case above, or it is treated as single.
  return OpenVpnRole::Single;
}

}  // namespace

std::optional<manager::TunnelReport> OpenVpnLeg::check_health() {
  auto report = check_openvpn_tunnel_health(backend_, *session_);
  if (!report) return std::nullopt;
  // The report is a local copy, so its strings and lists can be moved out. Routes are rebuilt one
  // by one because the manager has its own route type.
  manager::TunnelReport out;
  out.connected_at_ms = report->connected_at_ms;
  out.location_id = std::move(report->location_id);
  out.egress_address = std::move(report->egress_address);
  out.physical_interfaces = std::move(report->physical_interfaces);
  for (const DefaultRoute& r : report->default_routes)
    out.default_routes.push_back({r.interface_index, r.metric});
  out.process_id = report->process_id;
  out.verified_at = report->verified_at;
  out.tunnel_luid = report->tunnel_luid;
  out.connected_flag = std::move(report->connected);
  out.server_address = report->server_address;
  out.backend_type = report->transport;
  return out;
}

Result<void> OpenVpnLeg::verify(const manager::Cancellation& cancel) {
  return verify_openvpn_tunnel(backend_, *session_, cancel_test(cancel));
}

std::optional<manager::EntryLeg> OpenVpnLeg::entry_leg() {
  auto leg = check_openvpn_session_alive(backend_, *session_);
  if (!leg) return std::nullopt;
  return manager::EntryLeg{leg->adapter_luid, leg->interface_index, leg->gateway, leg->server_address};
}

// A session can be without a process, and then there is no id to give.
std::optional<std::uint32_t> OpenVpnLeg::process_id() const {
  if (!session_->process) return std::nullopt;
  return session_->process->id();
}

Result<std::unique_ptr<manager::TunnelLeg>> connect_openvpn_leg(OpenVpnBackend& backend,
                                                                const manager::LegRequest& request,
                                                                const manager::Cancellation& cancel) {
  // Must come before the request is filled, since the control address is dereferenced below.
  if (!request.control_address || request.access_token == nullptr) return fail("network_unavailable");
  OpenVpnConnectRequest r;
  r.location_id = request.location_id;
  // Just the pointer is copied, so the caller's token must stay alive until the connect returns.
  r.access_token = request.access_token;
  r.transport = request.transport;
  r.port_id = request.port_id;
  r.control_address = *request.control_address;
  r.service_folder = request.data_folder;
  r.cancelled = cancel_test(cancel);
  r.role = role_of(request.role);
  r.dns = request.dns;
  if (request.entry)
    r.entry =
        EntryLeg{request.entry->luid, request.entry->index, request.entry->gateway, request.entry->server};
  auto session = connect_openvpn(backend, r);
  if (!session) return std::unexpected(session.error());
  // From here the leg owns the session, and destroying the leg closes it.
  return std::unique_ptr<manager::TunnelLeg>(std::make_unique<OpenVpnLeg>(backend, std::move(*session)));
}

}  // namespace vuvo::openvpn_tunnel
