#pragma once
// The WireGuard backend's tunnel: bring one tunnel up to a location's server through the driver
// library, verify that traffic really leaves through it, and tell on every upkeep round whether it is
// still healthy. The routine runs on the calling worker thread and blocks until the tunnel is up and
// verified; whatever it created is undone before it returns an error (the kill switch and the
// exception filters stay, the next connect replaces them by their keys).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_api/control_client.h"
#include "control_api/egress_address.h"
#include "dns_filtering/dns_filtering.h"
#include "net_helpers/route_helpers.h"
#include "platform/clock.h"
#include "platform/ip_helper.h"
#include "platform/wireguard_driver.h"
#include "support/error.h"
#include "support/hex.h"
#include "support/ipv4.h"
#include "support/secret.h"
#include "wireguard/config_fetch.h"

namespace vuvo::wireguard_tunnel {

// The product's adapter: its name (what the recovery tool opens, and the system shows as the alias of
// the Linux interface) and the second label the driver keeps with it.
inline constexpr std::string_view kAdapterName = platform::kWireGuardAdapterName;
inline constexpr std::string_view kAdapterTunnelType = "VUVO";
// The library file in the service folder (docs/wireguard.md).
inline constexpr std::string_view kLibraryFile = platform::kWireGuardLibraryFile;
inline constexpr std::uint32_t kTunnelMtu = 1420;
inline constexpr std::uint32_t kNestedTunnelMtu = 1280;
inline constexpr std::uint32_t kAllowedIpRouteMetric = 5;
inline constexpr std::chrono::seconds kControlTimeout{25};
inline constexpr std::size_t kMaxPublicIpBody = 4096;
inline constexpr std::chrono::seconds kMaxHandshakeAge{180};
inline constexpr std::chrono::seconds kMaxVerificationAge{300};

using CancelTest = std::function<bool()>;

// What an exit leg is given about the live entry tunnel that carries it.
struct EntryLeg {
  std::uint64_t adapter_luid = 0;
  std::uint32_t interface_index = 0;
  Ipv4 gateway;         // the gateway the entry server pushed
  Ipv4 server_address;  // the entry server
};

// The host route to the exit server through the entry.
struct EntryRoute {
  EntryLeg entry;
  platform::RouteRow row;
  Ipv4 destination;
};

// One IPv4 default route on a physical interface: (interface index, route metric).
using DefaultRoute = net_helpers::DefaultRoute;

// The health report of a live tunnel. The fields that describe a tunnel process, the chain's metrics
// and the backend and transport labels are the caller's to fill.
struct TunnelReport {
  std::uint64_t connected_at_ms = 0;
  std::string location_id;
  std::string egress_address;
  std::vector<std::uint32_t> physical_interfaces;
  std::vector<DefaultRoute> default_routes;
  std::optional<std::uint32_t> process_id;
  std::chrono::system_clock::time_point verified_at;
  std::uint64_t tunnel_luid = 0;
  Ipv4 server_address;
};

// ---- what the routine needs of its neighbours

struct ControlException {
  Ipv4 control_address;
  std::filesystem::path service_program;
};

struct MultihopFilterRequest {
  std::uint64_t entry_luid = 0;
  std::uint32_t entry_index = 0;
  Ipv4 exit_address;
  std::uint16_t exit_port = 0;
  std::uint16_t local_port = 0;
  std::filesystem::path program;
};

// The kill switch, the tunnel's exception filters and the probes. Errors carry the caller's codes
// only through the routine, which maps every failure to its own.
class TunnelFirewall {
 public:
  virtual ~TunnelFirewall() = default;
  virtual Result<bool> is_guard_block_active() = 0;
  virtual Result<void> apply_guard_filters(const std::optional<ControlException>& exception) = 0;
  virtual Result<void> add_wireguard_endpoint_filter(Ipv4 server, std::uint16_t server_port,
                                                     std::uint16_t listen_port) = 0;
  virtual Result<void> add_tunnel_interface_filter(std::uint64_t luid) = 0;
  virtual Result<bool> is_tunnel_protection_complete() = 0;
  virtual Result<void> apply_multihop_filters(const MultihopFilterRequest& request) = 0;
};

// The machine's network facts and the entry route of a chain.
class NetworkFacts {
 public:
  virtual ~NetworkFacts() = default;
  // The control host's address by the service's own resolver; private ranges refused
  // ("control_unavailable").
  virtual Result<Ipv4> resolve_control_address() = 0;
  virtual std::optional<std::vector<std::uint32_t>> list_physical_interfaces() = 0;
  virtual std::optional<std::vector<DefaultRoute>> scan_route_table(const std::vector<std::uint32_t>& interfaces) = 0;
  virtual bool is_best_route_via_interface(std::uint64_t luid) = 0;
  virtual bool is_route_via_physical_interface(Ipv4 address, const std::vector<std::uint32_t>& interfaces) = 0;
  virtual bool is_route_via_entry(const EntryLeg& entry, Ipv4 address) = 0;
  // Codes "invalid_multihop_route", "entry_route_collision", "entry_route_failed",
  // "exit_transport_not_entry".
  virtual Result<EntryRoute> add_entry_route(const EntryLeg& entry, Ipv4 destination) = 0;
  virtual void delete_entry_route(const EntryRoute& route) = 0;
};

// DNS on the tunnel interface.
class TunnelDns {
 public:
  virtual ~TunnelDns() = default;
  virtual Result<void> set_interface_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) = 0;
  virtual bool interface_dns_matches(std::uint64_t luid, const std::vector<Ipv4>& servers) = 0;
  // Codes "dns_unavailable", "operation_cancelled" and those of DNS filtering.
  virtual Result<void> verify_tunnel_dns(std::uint64_t luid, Ipv4 tunnel_address, const std::vector<Ipv4>& servers,
                                         const CancelTest& cancelled) = 0;
  virtual bool routes_via_interface(std::uint64_t luid, const std::vector<Ipv4>& servers) = 0;
};

using PrepareConfiguration = std::function<Result<wireguard::WireGuardConfig>(
    std::string_view location_id, const SecretText& access_token, Ipv4 control_address,
    const std::filesystem::path& service_program)>;

struct WireGuardBackend {
  TunnelFirewall& firewall;
  NetworkFacts& network;
  TunnelDns& dns;
  platform::IpHelper& ip_helper;
  platform::WireGuardDriver& driver;
  platform::Clock& clock;
  platform::Random& random;
  const control_api::ControlApi& control_api;
  PrepareConfiguration prepare_configuration;
  std::function<std::optional<std::filesystem::path>()> own_program_path;
  Sha256Digest library_pin;
};

// ---- the session record

// The live part of a session.
struct WireGuardLive {
  std::shared_ptr<platform::WireGuardLibrary> library;
  std::unique_ptr<platform::WireGuardAdapter> adapter;
  std::uint64_t connected_at_ms = 0;
  std::string location_id;
  std::vector<Ipv4> dns_servers;
  SecretText access_token;
  std::vector<std::uint32_t> physical_interfaces;
  std::optional<EntryRoute> entry_host_route;
  std::chrono::system_clock::time_point verified_at;
  std::chrono::system_clock::time_point verification_attempted_at;
  Ipv4 egress_address;
  Ipv4 tunnel_address;
  Ipv4 control_address;
  Ipv4 server_address;
  bool single_hop = true;
};

struct WireGuardSession {
  std::optional<EntryLeg> entry_leg;
  std::unique_ptr<WireGuardLive> live;
  DnsConfiguration dns_configuration;
  std::optional<Ipv4> control_address;
  bool verification_pending = false;
};

// ---- the operations

Result<TunnelReport> connect_wireguard(WireGuardBackend& backend, WireGuardSession& session,
                                       std::string_view location_id, const SecretText& access_token,
                                       const std::filesystem::path& service_folder, const CancelTest& cancelled);

// "backend_missing", "backend_hash_mismatch".
Result<void> verify_wireguard_library(const std::filesystem::path& path, const Sha256Digest& pin);

void take_and_close_wireguard_tunnel(NetworkFacts& network, WireGuardSession& session);
void close_wireguard_tunnel(NetworkFacts& network, std::unique_ptr<WireGuardLive> live);
void set_wireguard_access_token(WireGuardSession& session, const SecretText& token);

Result<Ipv4> check_wireguard_egress(WireGuardBackend& backend, platform::WireGuardAdapter& adapter,
                                    Ipv4 tunnel_address, const SecretText& access_token, Ipv4 control_address);
std::optional<std::chrono::system_clock::time_point> read_last_handshake(platform::WireGuardAdapter& adapter);
Result<void> verify_wireguard_tunnel(WireGuardBackend& backend, WireGuardSession& session,
                                     const CancelTest& cancelled);
std::optional<TunnelReport> check_wireguard_tunnel_health(WireGuardBackend& backend, WireGuardSession& session);

// The egress address must be public (the rule both backends share).
using control_api::is_public_egress_address;

}  // namespace vuvo::wireguard_tunnel
