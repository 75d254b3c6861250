#pragma once
// The host route that carries a chain's exit leg through its entry tunnel, one rule for both
// backends: the entry, the destination and the gateway must be usable, an equal route already there
// is a collision (left alone), and a route that does not make the destination leave through the
// entry is taken back.
#include <cstdint>

#include "manager/tunnel_services.h"
#include "openvpn_tunnel/neighbours.h"
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "platform/ip_helper.h"
#include "support/error.h"
#include "support/ipv4.h"
#include "wireguard_tunnel/service_parts.h"

namespace vuvo::backends {

struct EntryRouteTarget {
  std::uint64_t entry_luid = 0;
  std::uint32_t entry_index = 0;
  Ipv4 gateway;
  Ipv4 entry_server;
  Ipv4 destination;
};

// Codes "invalid_multihop_route", "entry_route_collision", "entry_route_failed",
// "exit_transport_not_entry". The created row is returned for its later removal. `routes` answers
// whether the destination then leaves through the entry (the manager's own test).
Result<platform::RouteRow> add_entry_host_route(platform::IpHelper& ip, manager::TunnelServices& routes,
                                                const EntryRouteTarget& target);

// WireGuard exit legs.
class IpHelperEntryRoutes final : public wireguard_tunnel::EntryRoutes {
 public:
  IpHelperEntryRoutes(platform::IpHelper& ip, manager::TunnelServices& routes) : ip_(ip), routes_(routes) {}
  Result<wireguard_tunnel::EntryRoute> add_entry_route(const wireguard_tunnel::EntryLeg& entry,
                                                       Ipv4 destination) override;
  void delete_entry_route(const wireguard_tunnel::EntryRoute& route) override;

 private:
  platform::IpHelper& ip_;
  manager::TunnelServices& routes_;
};

// OpenVPN's network facts as its module gives them, with the exit leg's host route by the rule above.
class ChainRouteOpenVpnNetwork final : public openvpn_tunnel::OpenVpnNetwork {
 public:
  ChainRouteOpenVpnNetwork(net_helpers::RouteHelpers& helpers, platform::IpHelper& ip,
                           manager::TunnelServices& routes)
      : base_(helpers, ip), ip_(ip), routes_(routes) {}

  std::optional<std::vector<std::uint32_t>> list_physical_interfaces() override {
    return base_.list_physical_interfaces();
  }
  std::optional<std::vector<openvpn_tunnel::DefaultRoute>> scan_route_table(
      const std::vector<std::uint32_t>& interfaces) override {
    return base_.scan_route_table(interfaces);
  }
  bool is_best_route_via_interface(std::uint64_t luid) override {
    return base_.is_best_route_via_interface(luid);
  }
  bool is_route_via_physical_interface(Ipv4 address, const std::vector<std::uint32_t>& physical) override {
    return base_.is_route_via_physical_interface(address, physical);
  }
  bool is_route_via_entry(const openvpn_tunnel::EntryLeg& entry, Ipv4 address) override {
    return base_.is_route_via_entry(entry, address);
  }
  Result<openvpn_tunnel::EntryRoute> add_entry_route(const openvpn_tunnel::EntryLeg& entry,
                                                     Ipv4 destination) override;
  void delete_entry_route(const openvpn_tunnel::EntryRoute& route) override {
    (void)ip_.delete_route(route.row);
  }
  Result<std::uint32_t> luid_to_index(std::uint64_t luid) override { return base_.luid_to_index(luid); }

 private:
  openvpn_tunnel::RouteHelperNetwork base_;
  platform::IpHelper& ip_;
  manager::TunnelServices& routes_;
};

}  // namespace vuvo::backends
