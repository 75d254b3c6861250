#pragma once
// The runner's services as the running service provides them: the connection manager's tables, idle
// test and marker file, and the WireGuard grant through the control API.
#include "control_api/control_client.h"
#include "manager/connection_manager.h"
#include "throughput_service/runner.h"

namespace vuvo::throughput_service {

class ManagerThroughputServices final : public ThroughputServices {
 public:
  // Both must outlive the object.
  ManagerThroughputServices(manager::ConnectionManager& manager, const control_api::ControlApi& api);

  Result<HelperInput> fetch_helper_tunnel_config(std::string_view location_id, const SecretText& access_token) override;
  std::optional<std::vector<std::uint32_t>> list_physical_interfaces() override;
  std::optional<std::vector<manager::DefaultRoute>> scan_route_table(const std::vector<std::uint32_t>& interfaces) override;
  bool is_idle_without_protection() override;
  bool has_update_guard_intent() override;

 private:
  manager::ConnectionManager& manager_;
  const control_api::ControlApi& api_;
};

}  // namespace vuvo::throughput_service
