/*
 * Decides whether a tunnel really carries traffic, in a thorough and a light way.
 * verify_wireguard_tunnel repeats the network, firewall and DNS checks and asks the control server
 * for the public address through check_wireguard_egress, which connect also uses.
 * check_wireguard_tunnel_health sends no such request: it compares the current state with the live
 * record and relies on the age of the last verification. The two meet in
 * session.verification_pending and live.verified_at.
 */
#include "service_protocol/api_records.h"
#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::wireguard_tunnel {

// Looks at the first peer only, which is enough because the configuration handed to the driver
// holds a single peer. No peers or a failed query gives nullopt.
std::optional<std::chrono::system_clock::time_point> read_last_handshake(platform::WireGuardAdapter& adapter) {
  auto peers = adapter.peers();
  if (!peers || peers->empty()) return std::nullopt;
  return platform::from_windows_file_time(peers->front().last_handshake);
}

// Passes only if the control server answers with a public IPv4 address and the adapter then shows
// a recent handshake. The two together show that the request left through a working tunnel.
Result<Ipv4> check_wireguard_egress(WireGuardBackend& b, platform::WireGuardAdapter& adapter, Ipv4 tunnel_address,
                                    const SecretText& access_token, Ipv4 control_address) {
  auto state = adapter.state();
  if (!state || *state != platform::WireGuardAdapterState::up) return fail("adapter_failed");
  // Bound to the adapter's interface as well as its address: a route of its own for the control
  // address would otherwise carry the request over the physical link, and the answer would be the
  // machine's own public address.
  if (adapter.system_name().empty()) return fail("adapter_failed");
  auto client = control_api::build_control_client(b.control_api, IpAddress{tunnel_address}, control_address,
                                                  kControlTimeout, adapter.system_name());
  if (!client) return fail("network_unavailable");
  // The body cap is the declared-length limit too: a longer answer, declared or chunked, is refused
  // without being parsed.
  auto response = client->get("public-ip", access_token, kMaxPublicIpBody,
                              {{"Cache-Control", "no-store"}, {"Connection", "close"}});
  if (!response) {
    if (response.error().code == "response_too_large") return fail("verification_failed", "answer too large");
    if (response.error().code == "read_failed") return fail("verification_failed", "answer not read");
    return fail("tunnel_unreachable", response.error().code);
  }
  if (!control_api::is_success_status(response->status)) return fail("verification_failed", "status");
  // The declared length and the bytes received are tested separately, since an answer need not
  // declare its length.
  if (response->content_length && *response->content_length > kMaxPublicIpBody) {
    return fail("verification_failed", "declared size");
  }
  if (response->body.size() > kMaxPublicIpBody) return fail("verification_failed", "answer too large");
  auto reply = service_protocol::read_public_ip_response(response->body.view());
  if (!reply) return fail("verification_failed", "answer unreadable");
  const auto egress = parse_ipv4(reply->public_ip);
  if (!egress || !is_public_egress_address(*egress)) return fail("verification_failed", "egress address");
  // Read after the request, because that traffic is what makes WireGuard perform a handshake on a
  // fresh tunnel.
  const auto handshake = read_last_handshake(adapter);
  if (!handshake) return fail("handshake_missing");
  const auto now = b.clock.system_now();
  // A handshake later than the clock is refused first, so the age below cannot be negative and
  // pass as recent.
  if (*handshake > now) return fail("handshake_invalid");
  if (now - *handshake > kMaxHandshakeAge) return fail("handshake_stale");
  return *egress;
}

// Sets verification_pending at the start and clears it only at the end, so each failure in between
// keeps the health check from reporting. The tunnel itself is left up.
Result<void> verify_wireguard_tunnel(WireGuardBackend& b, WireGuardSession& session, const CancelTest& cancelled) {
  if (!session.live) return fail("no_tunnel");
  WireGuardLive& live = *session.live;
  session.verification_pending = true;
  // Written before the checks, so it dates failed attempts too, while verified_at moves only on
  // success.
  live.verification_attempted_at = b.clock.system_now();
  if (cancelled()) return fail("operation_cancelled");
  auto physical = b.network.list_physical_interfaces();
  if (!physical || physical->empty()) return fail("network_unavailable");
  if (!b.network.scan_route_table(*physical)) return fail("physical_route_unavailable");
  const std::uint64_t luid = live.adapter->luid();
  if (luid == 0 || !b.ip_helper.luid_to_index(luid) || !b.network.is_best_route_via_interface(luid)) {
    return fail("tunnel_route_failed");
  }
  auto complete = b.firewall.is_tunnel_protection_complete();
  if (!complete || !*complete) return fail("guard_unavailable");
  if (!b.dns.interface_dns_matches(luid, live.dns_servers)) return fail("dns_unavailable");
  if (live.single_hop) {
    if (auto dns = b.dns.verify_tunnel_dns(luid, live.tunnel_address, live.dns_servers, cancelled); !dns) {
      return std::unexpected(dns.error());
    }
  }
  auto egress = check_wireguard_egress(b, *live.adapter, live.tunnel_address, live.access_token, live.control_address);
  if (!egress) return std::unexpected(egress.error());
  if (cancelled()) return fail("operation_cancelled");
  // The results are stored only after the last check, so a failed run keeps the earlier values.
  live.egress_address = *egress;
  live.verified_at = b.clock.system_now();
  // The new list becomes the reference for the health check. If it was {2} and is now {2, 3},
  // health gives no report until a run of this function accepts the change.
  live.physical_interfaces = std::move(*physical);
  session.verification_pending = false;
  return {};
}

// Changes nothing in the session, and answers nullopt for any doubt without saying which check
// failed.
std::optional<TunnelReport> check_wireguard_tunnel_health(WireGuardBackend& b, WireGuardSession& session) {
  if (!session.live) return std::nullopt;
  WireGuardLive& live = *session.live;
  // With an entry leg, the server must still be reached through the entry tunnel, or the outer
  // path is lost.
  if (live.entry_host_route && !b.network.is_route_via_entry(live.entry_host_route->entry, live.server_address)) {
    return std::nullopt;
  }
  if (session.verification_pending) return std::nullopt;
  auto complete = b.firewall.is_tunnel_protection_complete();
  if (!complete || !*complete) return std::nullopt;
  auto state = live.adapter->state();
  if (!state || *state != platform::WireGuardAdapterState::up) return std::nullopt;
  auto physical = b.network.list_physical_interfaces();
  if (!physical || *physical != live.physical_interfaces) return std::nullopt;
  auto default_routes = b.network.scan_route_table(*physical);
  if (!default_routes) return std::nullopt;
  const std::uint64_t luid = live.adapter->luid();
  if (!b.network.is_best_route_via_interface(luid)) return std::nullopt;
  if (live.single_hop && !b.dns.routes_via_interface(luid, live.dns_servers)) return std::nullopt;
  if (!b.dns.interface_dns_matches(luid, live.dns_servers)) return std::nullopt;
  const auto now = b.clock.system_now();
  // A verified_at ahead of the clock, as after the clock is set back, counts as no verification.
  // An age of exactly kMaxVerificationAge still passes.
  if (live.verified_at > now || now - live.verified_at > kMaxVerificationAge) return std::nullopt;

  TunnelReport report;
  report.connected_at_ms = live.connected_at_ms;
  report.location_id = live.location_id;
  report.egress_address = live.egress_address.to_string();
  report.physical_interfaces = live.physical_interfaces;
  report.default_routes = std::move(*default_routes);
  report.verified_at = live.verified_at;
  report.tunnel_luid = luid;
  report.server_address = live.server_address;
  return report;
}

}  // namespace vuvo::wireguard_tunnel
