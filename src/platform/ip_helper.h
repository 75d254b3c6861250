#pragma once
// The machine's IPv4 networking as the service sees it: the interface table, the route table, the
// best interface towards an address, unicast addresses, the per-interface metric and MTU, and the
// system's DNS server list.
//
// Interfaces are named three ways: the index (which the system may hand out again once an interface
// is gone), the LUID (64 bits: the interface type in the top 16 bits, the index in the 24 bits below
// them; what callers keep between calls) and the GUID (16 bytes the platform keeps for the
// interface, under which its DNS settings are stored).
//
// On Linux everything is read and written through rtnetlink in the network namespace of the calling
// thread (docs/network.md). Windows adds the interface metric to the metric of every route; Linux has
// no interface metric, so the platform keeps one per interface and adds it to the routes it creates.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firewall.h"  // Guid
#include "support/error.h"
#include "support/ipv4.h"

namespace vuvo::platform {

// Interface types as the IP Helper numbers them.
namespace iftype {
inline constexpr std::uint32_t kOther = 1;
inline constexpr std::uint32_t kEthernet = 6;
inline constexpr std::uint32_t kPpp = 23;
inline constexpr std::uint32_t kLoopback = 24;
inline constexpr std::uint32_t kPropVirtual = 53;
inline constexpr std::uint32_t kIeee80211 = 71;
inline constexpr std::uint32_t kTunnel = 131;
}  // namespace iftype

enum class OperStatus : std::uint32_t { up = 1, down = 2 };

// The low 24 bits carry a digest of the system name, so that a LUID kept from an interface that is
// gone does not name a new interface that got the same index.
std::uint64_t make_luid(std::uint32_t type, std::uint32_t index, std::string_view name);
std::uint32_t luid_type(std::uint64_t luid);
std::uint32_t luid_index(std::uint64_t luid);

struct InterfaceRow {
  std::uint32_t index = 0;
  std::uint64_t luid = 0;
  std::optional<Guid> guid;  // known once the platform has kept one for the interface
  std::string name;          // the system's own name (15 characters at most on Linux)
  std::string alias;         // the friendly name; the system name when none is set
  std::uint32_t type = iftype::kOther;
  OperStatus oper_status = OperStatus::down;
  bool hardware_interface = false;
  std::uint32_t mtu = 0;
};

struct RouteRow {
  Ipv4 destination;
  std::uint8_t prefix_length = 0;
  Ipv4 next_hop;  // 0.0.0.0: on-link
  std::uint32_t interface_index = 0;
  // The route's own metric, without the interface metric (as the IP Helper reports it).
  std::uint32_t metric = 0;
  bool operator==(const RouteRow&) const = default;
};

enum class AddressState { tentative, preferred };

struct UnicastAddressRow {
  std::uint32_t interface_index = 0;
  Ipv4 address;
  std::uint8_t prefix_length = 0;
  AddressState state = AddressState::preferred;
};

// The IPv4 interface entry: how the interface metric is chosen, its value, the MTU.
struct IpInterfaceEntry {
  bool use_automatic_metric = true;
  std::uint32_t metric = 0;
  std::uint32_t mtu = 0;
};

// Error codes: "invalid_parameter", "not_found" (no such interface or route), "already_exists",
// "netlink_failed" (the system refused or could not be asked).
class IpHelper {
 public:
  virtual ~IpHelper() = default;

  virtual Result<std::vector<InterfaceRow>> interface_table() = 0;
  virtual Result<InterfaceRow> interface_entry(std::uint64_t luid) = 0;
  // "not_found" once the interface behind the LUID is gone, even when its index is in use again.
  virtual Result<std::uint32_t> luid_to_index(std::uint64_t luid) = 0;
  virtual Result<std::uint64_t> index_to_luid(std::uint32_t index) = 0;
  // Keeps a GUID for the interface the first time one is asked for.
  virtual Result<Guid> luid_to_guid(std::uint64_t luid) = 0;
  virtual Result<std::uint64_t> alias_to_luid(const std::string& alias) = 0;

  virtual Result<std::vector<RouteRow>> ipv4_route_table() = 0;
  // The interface the system would send a packet to `destination` through.
  virtual Result<std::uint32_t> best_interface(Ipv4 destination) = 0;
  // Created with metric = route metric + the interface's metric; "already_exists" for a route that is
  // there already.
  virtual Result<void> create_route(const RouteRow& route) = 0;
  virtual Result<void> delete_route(const RouteRow& route) = 0;

  virtual Result<std::vector<UnicastAddressRow>> unicast_address_table() = 0;
  virtual Result<void> create_unicast_address(std::uint64_t luid, Ipv4 address, std::uint8_t prefix_length) = 0;

  virtual Result<IpInterfaceEntry> get_ip_interface(std::uint64_t luid) = 0;
  // A changed metric moves the routes created on the interface to their new metric.
  virtual Result<void> set_ip_interface(std::uint64_t luid, const IpInterfaceEntry& entry) = 0;

  // The system's DNS servers in its order, as address texts (anything the configuration holds).
  virtual Result<std::vector<std::string>> dns_servers() = 0;
};

struct IpHelperSettings {
  std::filesystem::path root = "/";  // system root: interface metrics and GUIDs live under it
  // System interface names that count as hardware although no device stands behind them (test links).
  std::vector<std::string> extra_hardware_interfaces;
};

// The system root and the names listed one a line in $root/etc/vuvo/physical-interfaces (if any).
IpHelperSettings ip_helper_settings_for(const std::filesystem::path& root);

}  // namespace vuvo::platform

namespace vuvo::platform {

// The rtnetlink implementation.
std::unique_ptr<IpHelper> make_ip_helper(IpHelperSettings settings);

}  // namespace vuvo::platform
