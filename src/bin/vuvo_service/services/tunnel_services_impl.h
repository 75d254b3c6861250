#pragma once
// The connection manager's door to the tunnels and network protection, over the service's real
// modules: the firewall (wfp), the interface and route helpers, tunnel DNS, the service's own name
// resolution, DNS filtering, the process table and the clean-up of OpenVPN leftovers.
//
// The last three are reached through the small interfaces below so that the modules that own them
// can be bound in by the program entry; nothing here reaches a global.
#include <cstdint>
#include <filesystem>

#include "dns/tunnel_dns.h"
#include "endpoint_dns/endpoint_dns.h"
#include "manager/tunnel_services.h"
#include "net_helpers/route_helpers.h"
#include "platform/ip_helper.h"
#include "wfp/wfp.h"

namespace vuvo::services {

// The process-wide DNS-filtering state as the manager sees it.
class FilteringAccess {
 public:
  virtual ~FilteringAccess() = default;
  virtual Snapshot describe_filter_state(bool protected_path) = 0;
  virtual void deactivate_filtering() = 0;
};

// Whether a process (an OpenVPN child of this service) still runs.
class ProcessQuery {
 public:
  virtual ~ProcessQuery() = default;
  virtual bool is_process_alive(std::uint32_t pid) = 0;
};

// Removes what an earlier run's OpenVPN tunnels left behind (processes, adapters, runtime files).
class OpenVpnLeftovers {
 public:
  virtual ~OpenVpnLeftovers() = default;
  virtual Result<void> clean_stale_adapters(const std::filesystem::path& service_dir) = 0;
};

struct TunnelServiceParts {
  wfp::Wfp& firewall;
  platform::IpHelper& ip;
  net_helpers::RouteHelpers& routes;
  dns::TunnelDns& tunnel_dns;
  endpoint_dns::EndpointResolver& resolver;
  FilteringAccess& filtering;
  ProcessQuery& processes;
  OpenVpnLeftovers& openvpn;
};

class ProductionTunnelServices final : public manager::TunnelServices {
 public:
  explicit ProductionTunnelServices(TunnelServiceParts parts) : p_(parts) {}

  Result<void> apply_guard_filters(const std::optional<manager::ControlPermit>& permit) override;
  Result<void> reset_guard_filters() override;
  Result<void> install_update_boot_deny() override;
  Result<void> remove_update_boot_deny() override;
  Result<void> install_maximum_boot_deny() override;
  Result<void> remove_maximum_boot_deny() override;

  Result<bool> is_guard_block_active() override;
  Result<bool> is_guard_base_installed() override;
  Result<bool> is_tunnel_protection_complete() override;
  Result<bool> is_multihop_protection_complete() override;
  Result<bool> is_maximum_boot_deny_installed() override;
  Result<bool> is_update_boot_deny_installed() override;
  Result<bool> probe_multihop_filters() override;

  std::optional<Ipv4> read_user_session_address() override;
  void store_user_session_address(std::optional<Ipv4> address) override;
  Result<void> replace_user_session_filter(std::optional<Ipv4> address) override;

  std::optional<std::vector<std::uint32_t>> list_physical_interfaces() override;
  std::optional<std::vector<manager::DefaultRoute>> scan_route_table(
      const std::vector<std::uint32_t>& interfaces) override;
  bool is_best_route_via_interface(std::uint64_t luid) override;
  bool is_route_via_entry(std::uint64_t entry_luid, std::uint32_t entry_index, Ipv4 address) override;
  bool is_process_alive(std::uint32_t pid) override;

  bool check_dns_protection(std::uint64_t luid, const DnsConfiguration& config) override;
  Result<EndpointAddress> resolve_endpoint_host(std::string_view host_and_port) override;

  Snapshot describe_filter_state(bool protected_path) override;
  void deactivate_filtering() override;

  Result<void> clean_stale_adapters(const std::filesystem::path& service_dir) override;

 private:
  TunnelServiceParts p_;
};

}  // namespace vuvo::services
