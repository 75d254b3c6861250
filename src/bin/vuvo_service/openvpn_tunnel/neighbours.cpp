/*
 * Adapters between the OpenVPN connection routine and the service's firewall, route, IP and DNS
 * modules. The three classes forward calls through references they do not own, so the wrapped
 * objects must outlive them. Firewall results pass through one shared converter, while the other
 * calls hand back what the helper returned or map it on the spot. The job options stand apart from
 * the classes: they are worked out from the program's path and handed to the backend for starting
 * openvpn.
 */
#include "openvpn_tunnel/neighbours.h"

namespace vuvo::openvpn_tunnel {
namespace {

// The firewall's error number becomes part of the code text: error 5 is returned as "firewall_5".
// The void case needs its own branch because there is no value from which to build the result.
template <class T>
Result<T> from_wfp(const wfp::WfpResult<T>& r) {
  if (!r) return fail("firewall_" + std::to_string(r.error()));
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return *r;
  }
}

}  // namespace

Result<platform::JobOptions> openvpn_job_options(platform::LinuxFirewall& firewall,
                                                 const std::filesystem::path& service_folder,
                                                 const OpenVpnPrograms& programs) {
  // The cgroup is looked up by application id, and the id by path, so this path must name the same
  // file that is launched. Both lookups fail with "job_failed" and differ in the detail text.
  auto id = firewall.get_app_id(service_folder / "openvpn" / programs.openvpn);
  if (!id) return fail("job_failed", "no application id for openvpn");
  auto cgroup = firewall.program_cgroup(*id);
  if (!cgroup) return fail("job_failed", "no program cgroup for openvpn");
  return platform::JobOptions{*cgroup};
}

Result<void> WfpOpenVpnFirewall::add_endpoint_dns_bootstrap_filters(const std::filesystem::path& program) {
  return from_wfp(wfp_.add_endpoint_dns_bootstrap_filters(program));
}
Result<void> WfpOpenVpnFirewall::remove_endpoint_dns_bootstrap_filters() {
  return from_wfp(wfp_.remove_endpoint_dns_bootstrap_filters());
}
Result<void> WfpOpenVpnFirewall::add_openvpn_endpoint_filter(Ipv4 server, std::uint16_t port,
                                                             Transport transport,
                                                             const std::filesystem::path& program) {
  // Any transport other than openvpn_tcp is passed on as UDP, so a further TCP transport would
  // need its own case here.
  const auto kind =
      transport == Transport::openvpn_tcp ? wfp::OpenVpnTransport::tcp : wfp::OpenVpnTransport::udp;
  return from_wfp(wfp_.add_openvpn_endpoint_filter(server, port, kind, program));
}
Result<void> WfpOpenVpnFirewall::add_tunnel_interface_filter(std::uint64_t luid) {
  return from_wfp(wfp_.add_tunnel_interface_filter(luid));
}
Result<void> WfpOpenVpnFirewall::apply_multihop_filters(const MultihopFilterRequest& r) {
  return from_wfp(wfp_.apply_multihop_filters(r));
}
// A failed query comes back as an error and a negative answer as false, so callers must check for
// the error before reading the value.
Result<bool> WfpOpenVpnFirewall::is_tunnel_protection_complete() {
  return from_wfp(wfp_.is_tunnel_protection_complete());
}
Result<bool> WfpOpenVpnFirewall::is_multihop_protection_complete() {
  return from_wfp(wfp_.is_multihop_protection_complete());
}

std::optional<std::vector<std::uint32_t>> RouteHelperNetwork::list_physical_interfaces() {
  return routes_.list_physical_interfaces();
}
std::optional<std::vector<DefaultRoute>> RouteHelperNetwork::scan_route_table(
    const std::vector<std::uint32_t>& interfaces) {
  return routes_.scan_route_table(interfaces);
}
bool RouteHelperNetwork::is_best_route_via_interface(std::uint64_t luid) {
  return routes_.is_best_route_via_interface(luid);
}
bool RouteHelperNetwork::is_route_via_physical_interface(Ipv4 address,
                                                         const std::vector<std::uint32_t>& physical) {
  return routes_.is_route_via_physical_interface(address, physical);
}
bool RouteHelperNetwork::is_route_via_entry(const EntryLeg& entry, Ipv4 address) {
  return routes_.is_route_via_entry(entry.adapter_luid, entry.interface_index, address);
}
Result<EntryRoute> RouteHelperNetwork::add_entry_route(const EntryLeg& entry, Ipv4 destination) {
  platform::RouteRow row{destination, 32, entry.gateway, entry.interface_index, 0};
  if (!ip_.create_route(row)) return fail("entry_route_failed");
  // The row is returned with its entry because the deletion needs the same row again.
  return EntryRoute{entry, row};
}
// The result is dropped: the interface returns void, so a failed deletion is not reported to the
// caller.
void RouteHelperNetwork::delete_entry_route(const EntryRoute& route) { (void)ip_.delete_route(route.row); }
Result<std::uint32_t> RouteHelperNetwork::luid_to_index(std::uint64_t luid) {
  return ip_.luid_to_index(luid);
}

Result<void> PlatformOpenVpnDns::set_interface_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) {
  return tunnel_dns_.set_interface_dns(luid, servers);
}
Result<bool> PlatformOpenVpnDns::interface_dns_matches(std::uint64_t luid, const std::vector<Ipv4>& servers) {
  return tunnel_dns_.interface_dns_matches(luid, servers);
}
bool PlatformOpenVpnDns::routes_via_interface(std::uint64_t luid, const std::vector<Ipv4>& servers) {
  return tunnel_dns_.routes_via_interface(luid, servers);
}
Result<void> PlatformOpenVpnDns::verify_tunnel_dns(std::uint64_t luid, Ipv4 tunnel_address,
                                                   const std::vector<Ipv4>& servers,
                                                   const CancelTest& cancelled) {
  return tunnel_dns_.verify_tunnel_dns(luid, tunnel_address, servers, cancelled);
}
// The settings are keyed by GUID while callers hold a LUID, hence the lookup first; its error is
// returned unchanged and nothing is written.
Result<void> PlatformOpenVpnDns::record_pushed_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) {
  auto guid = ip_.luid_to_guid(luid);
  if (!guid) return std::unexpected(guid.error());
  std::string text;
  for (const Ipv4& s : servers) text += (text.empty() ? "" : ",") + s.to_string();
  return settings_.set_interface_dns(*guid, text);
}

}  // namespace vuvo::openvpn_tunnel
