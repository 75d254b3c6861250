/*
 * Passes calls on to the firewall and the IP helper and converts their results. Firewall errors
 * travel on through to_result, while a failed interface lookup becomes an empty optional.
 */
#include "services/firewall_bindings.h"

namespace vuvo::services {

using wfp::to_result;

Result<Ipv4> WfpBootstrapFirewall::first_system_resolver() {
  return to_result(firewall_.first_system_resolver());
}

Result<void> WfpBootstrapFirewall::add_endpoint_dns_bootstrap_filters(
    const std::filesystem::path& service_program) {
  return to_result(firewall_.add_endpoint_dns_bootstrap_filters(service_program));
}

Result<void> WfpBootstrapFirewall::remove_endpoint_dns_bootstrap_filters() {
  return to_result(firewall_.remove_endpoint_dns_bootstrap_filters());
}

Result<bool> WfpFilterNetwork::is_tunnel_protection_complete() {
  return to_result(firewall_.is_tunnel_protection_complete());
}

// The cause of a failed lookup is dropped here, so callers cannot tell an unknown LUID from a
// failed query.
std::optional<std::uint32_t> WfpFilterNetwork::interface_index(std::uint64_t luid) {
  auto index = ip_.luid_to_index(luid);
  if (!index) return std::nullopt;
  return *index;
}

std::optional<std::uint32_t> WfpFilterNetwork::best_interface(Ipv4 destination) {
  auto index = ip_.best_interface(destination);
  if (!index) return std::nullopt;
  return *index;
}

}  // namespace vuvo::services
