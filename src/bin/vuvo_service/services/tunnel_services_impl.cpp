/*
 * Puts the manager's TunnelServices interface on top of the parts held by reference in p_, so the
 * object has no state of its own and those parts must outlive it. Most calls pass straight
 * through, and firewall results go through to_result to become the service's Result type. The work
 * done here is translation: a permit becomes a firewall request, found routes become the manager's
 * route list, and a resolved host becomes an endpoint address. No call depends on an earlier one
 * within this class.
 */
#include "services/tunnel_services_impl.h"

#include <algorithm>

namespace vuvo::services {

using wfp::to_result;

// ---- firewall filters

Result<void> ProductionTunnelServices::apply_guard_filters(
    const std::optional<manager::ControlPermit>& permit) {
  // Without a permit the request stays empty and is still passed on, so the firewall gets the call
  // either way and sees "no permit" as an empty optional, not as a request with blank fields.
  std::optional<wfp::GuardRequest> request;
  if (permit) request = wfp::GuardRequest{permit->control_address, permit->executable};
  return to_result(p_.firewall.apply_guard_filters(request));
}

Result<void> ProductionTunnelServices::reset_guard_filters() {
  return to_result(p_.firewall.reset_guard_filters());
}
Result<void> ProductionTunnelServices::install_update_boot_deny() {
  return to_result(p_.firewall.install_update_boot_deny());
}
Result<void> ProductionTunnelServices::remove_update_boot_deny() {
  return to_result(p_.firewall.remove_update_boot_deny());
}
Result<void> ProductionTunnelServices::install_maximum_boot_deny() {
  return to_result(p_.firewall.install_maximum_boot_deny());
}
Result<void> ProductionTunnelServices::remove_maximum_boot_deny() {
  return to_result(p_.firewall.remove_maximum_boot_deny());
}

// ---- firewall probes

Result<bool> ProductionTunnelServices::is_guard_block_active() {
  // As in the other probes below, failure and false are separate answers: a failed query comes
  // back as an error, so a caller must test the Result before it reads the bool.
  return to_result(p_.firewall.is_guard_block_active());
}
Result<bool> ProductionTunnelServices::is_guard_base_installed() {
  return to_result(p_.firewall.is_guard_base_installed());
}
Result<bool> ProductionTunnelServices::is_tunnel_protection_complete() {
  return to_result(p_.firewall.is_tunnel_protection_complete());
}
Result<bool> ProductionTunnelServices::is_multihop_protection_complete() {
  return to_result(p_.firewall.is_multihop_protection_complete());
}
Result<bool> ProductionTunnelServices::is_maximum_boot_deny_installed() {
  return to_result(p_.firewall.is_maximum_boot_deny_installed());
}
Result<bool> ProductionTunnelServices::is_update_boot_deny_installed() {
  return to_result(p_.firewall.is_update_boot_deny_installed());
}
Result<bool> ProductionTunnelServices::probe_multihop_filters() {
  return to_result(p_.firewall.probe_multihop_filters());
}

// ---- user-session address

std::optional<Ipv4> ProductionTunnelServices::read_user_session_address() {
  return p_.firewall.read_user_session_address();
}
// Passes on the address alone. Nothing in this class ties it to replace_user_session_filter, which
// is a separate call with its own Result, while this one has no way to report a failure.
void ProductionTunnelServices::store_user_session_address(std::optional<Ipv4> address) {
  p_.firewall.store_user_session_address(address);
}
Result<void> ProductionTunnelServices::replace_user_session_filter(std::optional<Ipv4> address) {
  return to_result(p_.firewall.replace_user_session_filter(address));
}

// ---- tables

std::optional<std::vector<std::uint32_t>> ProductionTunnelServices::list_physical_interfaces() {
  return p_.routes.list_physical_interfaces();
}

std::optional<std::vector<manager::DefaultRoute>> ProductionTunnelServices::scan_route_table(
    const std::vector<std::uint32_t>& interfaces) {
  auto found = p_.routes.scan_route_table(interfaces);
  if (!found) {
    // The helpers fold "no default route" into their failure, which the tunnel routines want; the
    // manager compares lists and must tell a readable table without such routes (an empty list)
    // from one it could not read.
    const auto table = p_.ip.ipv4_route_table();
    // A table above the row limit counts as unreadable, not as empty; one with exactly
    // kMaxRouteRows rows still passes.
    if (!table || table->size() > net_helpers::kMaxRouteRows) return std::nullopt;
    return std::vector<manager::DefaultRoute>{};
  }
  // Keeps the order in which the helpers found the routes. The throughput watch compares whole
  // lists, so the same routes in another order would look like a change. Of each route only the
  // interface index and metric are carried over.
  std::vector<manager::DefaultRoute> routes;
  routes.reserve(found->size());
  for (const auto& r : *found) routes.push_back({r.interface_index, r.metric});
  return routes;
}

// The plain bool leaves no room for an error, here and in the two checks below: a caller cannot
// tell a lookup that failed from a real answer.
bool ProductionTunnelServices::is_best_route_via_interface(std::uint64_t luid) {
  return p_.routes.is_best_route_via_interface(luid);
}

bool ProductionTunnelServices::is_route_via_entry(std::uint64_t entry_luid, std::uint32_t entry_index,
                                                  Ipv4 address) {
  return p_.routes.is_route_via_entry(entry_luid, entry_index, address);
}

bool ProductionTunnelServices::is_process_alive(std::uint32_t pid) {
  return p_.processes.is_process_alive(pid);
}

// ---- DNS

bool ProductionTunnelServices::check_dns_protection(std::uint64_t luid, const DnsConfiguration& config) {
  return p_.tunnel_dns.check_dns_protection(luid, config);
}

Result<EndpointAddress> ProductionTunnelServices::resolve_endpoint_host(std::string_view host_and_port) {
  auto resolved = p_.resolver.resolve_endpoint_host(host_and_port);
  // The resolver's value type differs from the one returned here, so its result cannot be returned
  // as it is: the error is wrapped again unchanged and the value is converted.
  if (!resolved) return std::unexpected(resolved.error());
  return endpoint_dns::to_endpoint_address(*resolved);
}

// ---- DNS filtering and OpenVPN leftovers

Snapshot ProductionTunnelServices::describe_filter_state(bool protected_path) {
  return p_.filtering.describe_filter_state(protected_path);
}
void ProductionTunnelServices::deactivate_filtering() { p_.filtering.deactivate_filtering(); }

Result<void> ProductionTunnelServices::clean_stale_adapters(const std::filesystem::path& service_dir) {
  return p_.openvpn.clean_stale_adapters(service_dir);
}

}  // namespace vuvo::services
