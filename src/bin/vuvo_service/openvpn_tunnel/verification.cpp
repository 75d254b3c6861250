/*
 * Decides whether an OpenVPN tunnel really carries the machine's traffic. Verification checks
 * process, routes, filters and DNS locally, then asks the control service through the tunnel which
 * public address it sees, and records that address, the time and the physical interfaces in the
 * session. The later health check repeats local tests against those recorded interfaces and sends
 * no control request, so it depends on an earlier successful verification.
 */
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "service_protocol/api_records.h"

namespace vuvo::openvpn_tunnel {
namespace {

// An empty CancelTest means the operation cannot be cancelled; calling it untested would throw if
// it is a std::function.
bool is_cancelled(const CancelTest& c) { return c && c(); }

std::optional<EntryLeg> entry_of(const OpenVpnSession& s) {
  if (!s.entry_host_route) return std::nullopt;
  return s.entry_host_route->entry;
}

// A LUID of 0 stands for no tunnel interface and fails before the network is asked. The LUID must
// also still resolve to an index, so an adapter that has gone fails too.
bool tunnel_carries_default_route(OpenVpnBackend& b, const OpenVpnSession& s) {
  return s.tunnel_luid != 0 && b.network.luid_to_index(s.tunnel_luid).has_value() &&
         b.network.is_best_route_via_interface(s.tunnel_luid);
}

// Without an entry route the session is a single hop and there is nothing to check. Otherwise the
// server must be routed via the entry leg and the multihop filters must be complete; a failed
// filter query counts as incomplete.
bool exit_runs_through_entry(OpenVpnBackend& b, const OpenVpnSession& s) {
  const auto entry = entry_of(s);
  if (!entry) return true;
  auto complete = b.firewall.is_multihop_protection_complete();
  return b.network.is_route_via_entry(*entry, s.server_address) && complete && *complete;
}

}  // namespace

// Gives an address only for a JSON object within the size limit. Leading blanks are allowed, so "
// {" goes on to the record reader while "[" or an empty body yields nothing.
std::optional<Ipv4> read_public_ip_reply(std::string_view body) {
  if (body.size() > kMaxPublicIpBody) return std::nullopt;
  // The shared record reader also takes the array form of a record; this answer is an object.
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return std::nullopt;
  auto reply = service_protocol::read_public_ip_response(body);
  if (!reply) return std::nullopt;
  return parse_ipv4(reply->public_ip);
}

// Cheap local checks come first, so the control request is sent only once routes, filters and DNS
// hold. The session fields are assigned at the very end, which leaves the values of an earlier
// verification in place when any step fails.
Result<void> verify_openvpn_tunnel(OpenVpnBackend& b, OpenVpnSession& s, const CancelTest& cancelled) {
  if (is_cancelled(cancelled)) return fail("operation_cancelled");
  if (!s.process) return fail("process_failed");
  if (s.process->exit_code()) return fail("process_exited");
  if (!exit_runs_through_entry(b, s)) return fail("exit_transport_not_entry");
  if (!tunnel_carries_default_route(b, s)) return fail("tunnel_route_failed");
  auto complete = b.firewall.is_tunnel_protection_complete();
  if (!complete || !*complete) return fail("dns_unavailable", "tunnel filters incomplete");
  auto matches = b.dns.interface_dns_matches(s.tunnel_luid, s.dns_servers);
  if (!matches || !*matches) return fail("dns_unavailable", "interface DNS differs");
  if (!s.connected || !s.connected->load()) return fail("openvpn_not_connected");
  if (s.manages_dns) {
    if (auto dns = b.dns.verify_tunnel_dns(s.tunnel_luid, s.tunnel_address, s.dns_servers, cancelled); !dns)
      return std::unexpected(dns.error());
  }

  // Bound to the tunnel's interface as well as its address: a route of its own for the control
  // address (the server itself, a LAN route) would otherwise carry the request over the physical link
  // and the answer would be the machine's own public address.
  if (s.tunnel_device.empty()) return fail("tunnel_route_failed");
  auto client = control_api::build_control_client(b.control_api, IpAddress{s.tunnel_address},
                                                  s.control_address, kControlTimeout, s.tunnel_device);
  if (!client) return fail("network_unavailable");
  // The cap is one byte above what is accepted, so an answer of 4,097 bytes is seen as too long
  // rather than cut to a valid-looking prefix.
  auto response = client->get("public-ip", s.access_token, kMaxPublicIpBody + 1,
                              {{"Cache-Control", "no-store"}, {"Connection", "close"}});
  // The two codes singled out mean that a reply came but its body could not be taken in, so the
  // tunnel is not reported as unreachable. Other errors do count as unreachable and carry their
  // code as detail.
  if (!response) {
    if (response.error().code == "response_too_large" || response.error().code == "read_failed")
      return fail("verification_failed", "answer not read");
    return fail("tunnel_unreachable", response.error().code);
  }
  if (!control_api::is_success_status(response->status)) return fail("verification_failed", "status");
  if (!response->body_complete || response->body.size() > kMaxPublicIpBody)
    return fail("verification_failed", "answer too large");
  const auto egress = read_public_ip_reply(response->body.view());
  if (!egress || !is_public_egress_address(*egress)) return fail("verification_failed", "egress address");
  // Asked again because the request may have blocked for a while; a cancelled run must not record
  // a result.
  if (is_cancelled(cancelled)) return fail("operation_cancelled");

  // This list is the baseline that check_openvpn_tunnel_health and check_openvpn_session_alive
  // compare with. It is fetched before the first assignment so that a failure here changes
  // nothing.
  auto physical = b.network.list_physical_interfaces();
  if (!physical) return fail("network_unavailable");
  s.egress_address = *egress;
  s.verified_at = b.clock.system_now();
  s.physical_interfaces = *physical;
  return ok();
}

// Any failed test, including a query that could not be answered, gives no report. The egress
// address and time in a report are those of the last verification, not of this call.
std::optional<TunnelReport> check_openvpn_tunnel_health(OpenVpnBackend& b, OpenVpnSession& s) {
  if (!exit_runs_through_entry(b, s)) return std::nullopt;
  auto complete = b.firewall.is_tunnel_protection_complete();
  if (!complete || !*complete) return std::nullopt;
  if (!tunnel_carries_default_route(b, s)) return std::nullopt;
  // A session that manages DNS needs at least one server, and its servers must be routed through
  // the tunnel; otherwise lookups could leave over a physical link.
  if (s.manages_dns && (s.dns_servers.empty() || !b.dns.routes_via_interface(s.tunnel_luid, s.dns_servers)))
    return std::nullopt;
  auto matches = b.dns.interface_dns_matches(s.tunnel_luid, s.dns_servers);
  if (!matches || !*matches) return std::nullopt;
  auto physical = b.network.list_physical_interfaces();
  if (!physical || *physical != s.physical_interfaces) return std::nullopt;
  if (!s.process || s.process->exit_code()) return std::nullopt;
  if (!s.connected || !s.connected->load()) return std::nullopt;
  auto routes = b.network.scan_route_table(s.physical_interfaces);
  if (!routes || routes->empty()) return std::nullopt;

  TunnelReport report;
  report.connected_at_ms = s.connected_at_ms;
  report.location_id = s.location_id;
  report.egress_address = s.egress_address.to_string();
  report.physical_interfaces = s.physical_interfaces;
  report.default_routes = std::move(*routes);
  report.process_id = s.process->id();
  report.verified_at = s.verified_at;
  report.tunnel_luid = s.tunnel_luid;
  // Hands over the flag itself, not its present value, so the false stored by stop_openvpn_process
  // is visible to a holder of the report.
  report.connected = s.connected;
  report.server_address = s.server_address;
  report.transport = s.transport;
  return report;
}

}  // namespace vuvo::openvpn_tunnel
