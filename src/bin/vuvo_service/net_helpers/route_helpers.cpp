/*
 * Answers questions about the machine's adapters and IPv4 routes from tables read afresh on each
 * call. Adapter indexes from list_physical_interfaces feed scan_route_table and
 * is_route_via_physical_interface, so a caller normally lists the adapters first. The yes-or-no
 * checks turn a failed lookup into false, while the two list methods return nullopt for a table
 * that is unreadable or too large.
 */
#include "net_helpers/route_helpers.h"

#include <algorithm>

namespace vuvo::net_helpers {

namespace {
// Serves only as a destination for the best-interface lookup, standing for the internet at large.
const Ipv4 kBestRouteProbe{{1, 1, 1, 1}};
constexpr std::uint16_t kControlPort = 443;

template <class T>
void sort_unique(std::vector<T>& v) {
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}
}  // namespace

RouteHelpers::RouteHelpers(platform::IpHelper& ip, HostResolver resolve, std::string control_host)
    : ip_(ip), resolve_(std::move(resolve)), control_host_(std::move(control_host)) {}

std::optional<std::vector<std::uint32_t>> RouteHelpers::list_physical_interfaces() {
  const auto table = ip_.interface_table();
  if (!table || table->size() > kMaxInterfaceRows) return std::nullopt;
  std::vector<std::uint32_t> indexes;
  for (const auto& row : *table) {
    // Type alone is not enough, since a virtual adapter can report itself as Ethernet; the
    // hardware flag keeps such adapters out.
    const bool wanted_type = row.type == platform::iftype::kEthernet || row.type == platform::iftype::kIeee80211;
    if (wanted_type && row.oper_status == platform::OperStatus::up && row.hardware_interface)
      indexes.push_back(row.index);
  }
  sort_unique(indexes);
  return indexes;
}

std::optional<std::vector<DefaultRoute>> RouteHelpers::scan_route_table(const std::vector<std::uint32_t>& interfaces) {
  const auto table = ip_.ipv4_route_table();
  if (!table || table->size() > kMaxRouteRows) return std::nullopt;
  std::vector<DefaultRoute> routes;
  for (const auto& row : *table) {
    // Prefix length 0 marks a default route. Routes on other adapters, such as a tunnel, are
    // skipped, and if nothing is left the result is nullopt, not an empty list.
    if (row.prefix_length == 0 &&
        std::find(interfaces.begin(), interfaces.end(), row.interface_index) != interfaces.end())
      routes.push_back({row.interface_index, row.metric});
  }
  sort_unique(routes);
  if (routes.empty()) return std::nullopt;
  return routes;
}

bool RouteHelpers::is_best_route_via_interface(std::uint64_t luid) {
  if (luid == 0) return false;
  // The best-interface lookup answers with an index, so the LUID is translated before the two are
  // compared.
  const auto index = ip_.luid_to_index(luid);
  if (!index) return false;
  const auto best = ip_.best_interface(kBestRouteProbe);
  return best && *best == *index;
}

bool RouteHelpers::is_route_via_physical_interface(Ipv4 address, const std::vector<std::uint32_t>& physical) {
  const auto best = ip_.best_interface(address);
  return best && std::find(physical.begin(), physical.end(), *best) != physical.end();
}

bool RouteHelpers::is_route_via_entry(std::uint64_t entry_luid, std::uint32_t entry_index, Ipv4 address) {
  const auto row = ip_.interface_entry(entry_luid);
  if (!row || row->oper_status != platform::OperStatus::up) return false;
  const auto best = ip_.best_interface(address);
  return best && *best == entry_index;
}

Result<Ipv4> RouteHelpers::resolve_control_address() {
  const auto answer = resolve_(control_host_ + ":" + std::to_string(kControlPort));
  if (!answer) return fail("control_unavailable", answer.error().code);
  const auto* address = std::get_if<Ipv4>(&answer->address);
  // An IPv6 answer is refused as well as a private or loopback one, so a local resolver cannot
  // steer control traffic to a machine on the LAN.
  if (address == nullptr || is_refused_control_address(*address)) return fail("control_unavailable", "address refused");
  return *address;
}

bool is_refused_control_address(Ipv4 a) {
  return in_prefix(a, Ipv4{{10, 0, 0, 0}}, 8) || in_prefix(a, Ipv4{{127, 0, 0, 0}}, 8) ||
         in_prefix(a, Ipv4{{172, 16, 0, 0}}, 12) || in_prefix(a, Ipv4{{192, 168, 0, 0}}, 16);
}

}  // namespace vuvo::net_helpers
