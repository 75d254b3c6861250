/*
 * Adds and removes the one-address route that sends an exit leg's traffic into the entry tunnel.
 * Both backend classes repack their own entry type into an `EntryRouteTarget` and go through
 * `add_entry_host_route`, which checks the input, looks for an equal route, creates the row and
 * then tests its effect. The row that comes back is kept in the `EntryRoute`, because the delete
 * methods need that same row to remove the route again.
 */
#include "backends/entry_routes.h"

namespace vuvo::backends {
namespace {

constexpr std::uint32_t kEntryRouteMetric = 1;

bool is_loopback_or_multicast_or_zero(Ipv4 a) {
  const auto first = a.octets[0];
  return a == Ipv4{} || first == 127 || (first >= 224 && first <= 239);
}

}  // namespace

Result<platform::RouteRow> add_entry_host_route(platform::IpHelper& ip, manager::TunnelServices& routes,
                                                const EntryRouteTarget& t) {
  // The entry's own server is refused as a destination, since its packets carry the tunnel and
  // would be routed back into it.
  if (t.entry_luid == 0 || t.entry_index == 0 || t.destination == t.entry_server ||
      is_loopback_or_multicast_or_zero(t.destination) || is_loopback_or_multicast_or_zero(t.gateway)) {
    return fail("invalid_multihop_route");
  }
  const platform::RouteRow row{t.destination, 32, t.gateway, t.entry_index, kEntryRouteMetric};
  // The system's own identity of a route includes the metric; an equal route under another metric
  // is still the same path, so the table is compared by hand.
  auto table = ip.ipv4_route_table();
  if (!table) return fail("entry_route_failed");
  for (const platform::RouteRow& existing : *table) {
    if (existing.interface_index == row.interface_index && existing.destination == row.destination &&
        existing.prefix_length == row.prefix_length && existing.next_hop == row.next_hop) {
      return fail("entry_route_collision");
    }
  }
  if (!ip.create_route(row)) return fail("entry_route_failed");
  // A created route can still lose to another one in the system's choice, so the test has to
  // follow the creation. The caller gets no row on failure and could not remove it later, hence
  // the removal here.
  if (!routes.is_route_via_entry(t.entry_luid, t.entry_index, t.destination)) {
    (void)ip.delete_route(row);
    return fail("exit_transport_not_entry");
  }
  return row;
}

Result<wireguard_tunnel::EntryRoute> IpHelperEntryRoutes::add_entry_route(
    const wireguard_tunnel::EntryLeg& entry, Ipv4 destination) {
  auto row = add_entry_host_route(
      ip_, routes_,
      {entry.adapter_luid, entry.interface_index, entry.gateway, entry.server_address, destination});
  if (!row) return std::unexpected(row.error());
  return wireguard_tunnel::EntryRoute{entry, *row, destination};
}

void IpHelperEntryRoutes::delete_entry_route(const wireguard_tunnel::EntryRoute& route) {
  (void)ip_.delete_route(route.row);
}

Result<openvpn_tunnel::EntryRoute> ChainRouteOpenVpnNetwork::add_entry_route(
    const openvpn_tunnel::EntryLeg& entry, Ipv4 destination) {
  auto row = add_entry_host_route(
      ip_, routes_,
      {entry.adapter_luid, entry.interface_index, entry.gateway, entry.server_address, destination});
  if (!row) return std::unexpected(row.error());
  return openvpn_tunnel::EntryRoute{entry, *row};
}

}  // namespace vuvo::backends
