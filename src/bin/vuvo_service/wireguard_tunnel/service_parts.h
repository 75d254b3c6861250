#pragma once
// The routine's neighbours as the service builds them: network facts from the route helpers, DNS on
// the tunnel from the tunnel DNS module, and the configuration fetched from the control API and
// parsed while the firewall lets the service's own DNS query out.
#include <filesystem>

#include "dns/tunnel_dns.h"
#include "endpoint_dns/endpoint_dns.h"
#include "net_helpers/route_helpers.h"
#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::wireguard_tunnel {

// The host route of an exit leg through its entry tunnel, kept by the manager's slot helpers.
class EntryRoutes {
 public:
  virtual ~EntryRoutes() = default;
  // Codes "invalid_multihop_route", "entry_route_collision", "entry_route_failed",
  // "exit_transport_not_entry".
  virtual Result<EntryRoute> add_entry_route(const EntryLeg& entry, Ipv4 destination) = 0;
  virtual void delete_entry_route(const EntryRoute& route) = 0;
};

class RouteHelperFacts final : public NetworkFacts {
 public:
  RouteHelperFacts(net_helpers::RouteHelpers& routes, platform::IpHelper& ip, EntryRoutes& entry_routes)
      : routes_(routes), ip_(ip), entry_routes_(entry_routes) {}

  Result<Ipv4> resolve_control_address() override { return routes_.resolve_control_address(); }
  std::optional<std::vector<std::uint32_t>> list_physical_interfaces() override {
    return routes_.list_physical_interfaces();
  }
  std::optional<std::vector<DefaultRoute>> scan_route_table(const std::vector<std::uint32_t>& interfaces) override {
    return routes_.scan_route_table(interfaces);
  }
  bool is_best_route_via_interface(std::uint64_t luid) override { return routes_.is_best_route_via_interface(luid); }
  bool is_route_via_physical_interface(Ipv4 address, const std::vector<std::uint32_t>& interfaces) override {
    return routes_.is_route_via_physical_interface(address, interfaces);
  }
  // The entry adapter is up and the server is still reached through it.
  bool is_route_via_entry(const EntryLeg& entry, Ipv4 address) override;
  Result<EntryRoute> add_entry_route(const EntryLeg& entry, Ipv4 destination) override {
    return entry_routes_.add_entry_route(entry, destination);
  }
  void delete_entry_route(const EntryRoute& route) override { entry_routes_.delete_entry_route(route); }

 private:
  net_helpers::RouteHelpers& routes_;
  platform::IpHelper& ip_;
  EntryRoutes& entry_routes_;
};

class ServiceTunnelDns final : public TunnelDns {
 public:
  explicit ServiceTunnelDns(dns::TunnelDns& dns) : dns_(dns) {}
  Result<void> set_interface_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) override {
    return dns_.set_interface_dns(luid, servers);
  }
  bool interface_dns_matches(std::uint64_t luid, const std::vector<Ipv4>& servers) override {
    const auto matches = dns_.interface_dns_matches(luid, servers);
    return matches && *matches;
  }
  Result<void> verify_tunnel_dns(std::uint64_t luid, Ipv4 tunnel_address, const std::vector<Ipv4>& servers,
                                 const CancelTest& cancelled) override {
    return dns_.verify_tunnel_dns(luid, tunnel_address, servers, cancelled);
  }
  bool routes_via_interface(std::uint64_t luid, const std::vector<Ipv4>& servers) override {
    return dns_.routes_via_interface(luid, servers);
  }

 private:
  dns::TunnelDns& dns_;
};

// The service's own resolver in the form the configuration parser takes.
control_api::ResolveEndpointHost endpoint_resolver_for(endpoint_dns::EndpointResolver& resolver);

// prepare_wireguard_configuration with the firewall's bootstrap exception around the parse (the
// endpoint is resolved under it) and the service folder for its event lines.
PrepareConfiguration make_prepare_configuration(const control_api::ControlApi& api,
                                                endpoint_dns::BootstrapFirewall& bootstrap,
                                                endpoint_dns::EndpointResolver& resolver,
                                                std::filesystem::path service_folder);

}  // namespace vuvo::wireguard_tunnel
