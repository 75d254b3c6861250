#pragma once
// The few facts about the machine's network that the backends, the upkeep round, recovery and the
// throughput test decide from: the physical interfaces that are up, the default routes through them,
// where the best route to the internet or to a server leaves, and the control host's address.
// Stateless; every call reads its table once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint_dns/endpoint_dns.h"
#include "platform/ip_helper.h"
#include "support/error.h"
#include "support/ipv4.h"

namespace vuvo::net_helpers {

inline constexpr std::size_t kMaxInterfaceRows = 512;
inline constexpr std::size_t kMaxRouteRows = 4096;

// One IPv4 default route; lists are ascending without repeats, so equal lists mean an unchanged
// network.
struct DefaultRoute {
  std::uint32_t interface_index = 0;
  std::uint32_t metric = 0;
  auto operator<=>(const DefaultRoute&) const = default;
};

using HostResolver = std::function<Result<endpoint_dns::SocketAddress>(std::string_view host_and_port)>;

class RouteHelpers {
 public:
  // `resolve` is the service's own resolver (EndpointResolver::resolve_endpoint_host).
  RouteHelpers(platform::IpHelper& ip, HostResolver resolve, std::string control_host);

  // Up, hardware Ethernet and Wi-Fi interfaces, ascending; nullopt when the table cannot be read or
  // has more than 512 rows.
  std::optional<std::vector<std::uint32_t>> list_physical_interfaces();
  // Default routes on the given interfaces; nullopt when the table cannot be read, has more than
  // 4,096 rows, or holds none.
  std::optional<std::vector<DefaultRoute>> scan_route_table(const std::vector<std::uint32_t>& interfaces);
  bool is_best_route_via_interface(std::uint64_t luid);
  bool is_route_via_physical_interface(Ipv4 address, const std::vector<std::uint32_t>& physical);
  // The entry adapter reads as up and the best interface towards `address` is the entry's index: an
  // exit leg's traffic still goes through its entry.
  bool is_route_via_entry(std::uint64_t entry_luid, std::uint32_t entry_index, Ipv4 address);
  // Error "control_unavailable".
  Result<Ipv4> resolve_control_address();

 private:
  platform::IpHelper& ip_;
  HostResolver resolve_;
  std::string control_host_;
};

// 10.0.0.0/8, 127.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16: never the control host's address.
bool is_refused_control_address(Ipv4 address);

}  // namespace vuvo::net_helpers
