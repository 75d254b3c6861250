/*
 * Answers the throughput runner's questions from the connection manager and fetches the helper's
 * tunnel fields through the control API. It holds only two references. During a test the watch
 * thread polls the tables, idle state and marker while the runner's thread may be fetching a
 * grant, so calls can overlap.
 */
#include "throughput_service/manager_services.h"

#include "service_protocol/update_guard_intent.h"

namespace vuvo::throughput_service {

ManagerThroughputServices::ManagerThroughputServices(manager::ConnectionManager& manager,
                                                     const control_api::ControlApi& api)
    : manager_(manager), api_(api) {}

Result<HelperInput> ManagerThroughputServices::fetch_helper_tunnel_config(std::string_view location_id,
                                                                          const SecretText& access_token) {
  // A local reference lets both callbacks capture the services without capturing this. The guard
  // state is passed as a callback, so it is read when the fetch asks for it, not beforehand.
  manager::TunnelServices& services = manager_.services;
  return wireguard::fetch_helper_tunnel_config(
      api_, manager_.service_dir, location_id, access_token, [&services] { return services.is_guard_block_active(); },
      [&services](std::string_view host_and_port) -> Result<EndpointAddress> {
        auto resolved = services.resolve_endpoint_host(host_and_port);
        if (!resolved) return std::unexpected(resolved.error());
        return EndpointAddress{resolved->address, resolved->port};
      });
}

std::optional<std::vector<std::uint32_t>> ManagerThroughputServices::list_physical_interfaces() {
  return manager_.services.list_physical_interfaces();
}

std::optional<std::vector<manager::DefaultRoute>> ManagerThroughputServices::scan_route_table(
    const std::vector<std::uint32_t>& interfaces) {
  return manager_.services.scan_route_table(interfaces);
}

// The namespace is needed: the bare name would find this member instead of the free function. The
// same holds for has_update_guard_intent below.
bool ManagerThroughputServices::is_idle_without_protection() { return manager::is_idle_without_protection(manager_); }

bool ManagerThroughputServices::has_update_guard_intent() {
  return service_protocol::has_update_guard_intent(manager_.service_dir);
}

}  // namespace vuvo::throughput_service
