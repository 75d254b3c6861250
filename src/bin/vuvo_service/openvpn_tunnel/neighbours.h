#pragma once
// The backend's neighbours as the service builds them: the firewall module, the route helpers and
// tunnel DNS behind the small interfaces the connection routine asks.
#include "dns/tunnel_dns.h"
#include "net_helpers/route_helpers.h"
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "platform/dns_settings.h"
#include "platform/firewall.h"
#include "platform/ip_helper.h"
#include "platform/process.h"
#include "wfp/wfp.h"

namespace vuvo::openvpn_tunnel {

// The job of every openvpn the backend starts is made beneath the firewall's cgroup of the program
// file, so its sockets carry the identity the endpoint filter permits. Error "job_failed".
Result<platform::JobOptions> openvpn_job_options(platform::LinuxFirewall& firewall,
                                                 const std::filesystem::path& service_folder,
                                                 const OpenVpnPrograms& programs = {});

class WfpOpenVpnFirewall final : public OpenVpnFirewall {
 public:
  explicit WfpOpenVpnFirewall(wfp::Wfp& wfp) : wfp_(wfp) {}
  Result<void> add_endpoint_dns_bootstrap_filters(const std::filesystem::path& service_program) override;
  Result<void> remove_endpoint_dns_bootstrap_filters() override;
  Result<void> add_openvpn_endpoint_filter(Ipv4 server, std::uint16_t port, Transport transport,
                                           const std::filesystem::path& openvpn_program) override;
  Result<void> add_tunnel_interface_filter(std::uint64_t luid) override;
  Result<void> apply_multihop_filters(const MultihopFilterRequest& request) override;
  Result<bool> is_tunnel_protection_complete() override;
  Result<bool> is_multihop_protection_complete() override;

 private:
  wfp::Wfp& wfp_;
};

class RouteHelperNetwork final : public OpenVpnNetwork {
 public:
  RouteHelperNetwork(net_helpers::RouteHelpers& routes, platform::IpHelper& ip) : routes_(routes), ip_(ip) {}
  std::optional<std::vector<std::uint32_t>> list_physical_interfaces() override;
  std::optional<std::vector<DefaultRoute>> scan_route_table(
      const std::vector<std::uint32_t>& interfaces) override;
  bool is_best_route_via_interface(std::uint64_t luid) override;
  bool is_route_via_physical_interface(Ipv4 address, const std::vector<std::uint32_t>& physical) override;
  bool is_route_via_entry(const EntryLeg& entry, Ipv4 address) override;
  // A host route to the exit server through the entry's pushed gateway. Error "entry_route_failed".
  Result<EntryRoute> add_entry_route(const EntryLeg& entry, Ipv4 destination) override;
  void delete_entry_route(const EntryRoute& route) override;
  Result<std::uint32_t> luid_to_index(std::uint64_t luid) override;

 private:
  net_helpers::RouteHelpers& routes_;
  platform::IpHelper& ip_;
};

class PlatformOpenVpnDns final : public OpenVpnDns {
 public:
  PlatformOpenVpnDns(dns::TunnelDns& tunnel_dns, platform::DnsSettings& settings, platform::IpHelper& ip)
      : tunnel_dns_(tunnel_dns), settings_(settings), ip_(ip) {}
  Result<void> set_interface_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) override;
  Result<bool> interface_dns_matches(std::uint64_t luid, const std::vector<Ipv4>& servers) override;
  bool routes_via_interface(std::uint64_t luid, const std::vector<Ipv4>& servers) override;
  Result<void> verify_tunnel_dns(std::uint64_t luid, Ipv4 tunnel_address, const std::vector<Ipv4>& servers,
                                 const CancelTest& cancelled) override;
  Result<void> record_pushed_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) override;

 private:
  dns::TunnelDns& tunnel_dns_;
  platform::DnsSettings& settings_;
  platform::IpHelper& ip_;
};

}  // namespace vuvo::openvpn_tunnel
