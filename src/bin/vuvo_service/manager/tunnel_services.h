#pragma once
// Everything the connection manager asks of the tunnels and network protection: the firewall filters
// and their probes, the interface and route tables, tunnel DNS, the service's own name resolution,
// the DNS-filtering state and the clean-up of OpenVPN leftovers. The manager holds one implementation
// for its whole life; tests pass a scripted fake.
//
// Answer forms:
//  - an operation that changes the system returns Result<void>; its error code passes on unchanged;
//  - a probe returns Ok(true), Ok(false) or an error (the engine could not be asked). The caller
//    counts an error as the answer that keeps traffic blocked, never as "not there";
//  - a table read returns nullopt when the table cannot be read or is larger than its cap.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns_filtering/dns_filtering.h"
#include "support/endpoint_address.h"
#include "support/error.h"
#include "support/ipv4.h"

namespace vuvo::manager {

// The service's own HTTPS permit inside the guard set: its executable may reach this address on 443.
struct ControlPermit {
  Ipv4 control_address;
  std::filesystem::path executable;
};

// One IPv4 default route: (interface index, route metric). Lists of them are ascending and
// without repeats, so two lists compare equal exactly when the network is unchanged.
struct DefaultRoute {
  std::uint32_t interface_index = 0;
  std::uint32_t metric = 0;
  auto operator<=>(const DefaultRoute&) const = default;
};

// The resolver's answers carry the service's one socket-address type.
using vuvo::EndpointAddress;
using vuvo::Ipv6Address;

class TunnelServices {
 public:
  virtual ~TunnelServices() = default;

  // --- Firewall filters ------------------------------------------------------------------------
  // In one transaction: provider and sublayer ensured, the 17 keys of the guard family deleted, then
  // the guard set added (with a permit: the service's HTTPS exception; with a stored user-session
  // address: the desktop program's exception; loopback, DHCP, the guarded outbound block).
  virtual Result<void> apply_guard_filters(const std::optional<ControlPermit>& permit) = 0;
  // Guard off, or back to the user-session exception alone when one is stored.
  virtual Result<void> reset_guard_filters() = 0;
  // The persistent boot-time block pairs (outbound IPv4 and IPv6). Removal counts "not found" as done.
  virtual Result<void> install_update_boot_deny() = 0;
  virtual Result<void> remove_update_boot_deny() = 0;
  virtual Result<void> install_maximum_boot_deny() = 0;
  virtual Result<void> remove_maximum_boot_deny() = 0;

  // --- Firewall probes -------------------------------------------------------------------------
  // Both guarded-outbound block filters exist.
  virtual Result<bool> is_guard_block_active() = 0;
  // Block, loopback, control HTTPS and DHCP filters all exist.
  virtual Result<bool> is_guard_base_installed() = 0;
  // Guard base plus the current-endpoint and tunnel-interface filters.
  virtual Result<bool> is_tunnel_protection_complete() = 0;
  // The six multi-hop filters plus is_tunnel_protection_complete.
  virtual Result<bool> is_multihop_protection_complete() = 0;
  // Both boot-deny filters of the pair and both guarded-outbound blocks, with the expected layers.
  virtual Result<bool> is_maximum_boot_deny_installed() = 0;
  virtual Result<bool> is_update_boot_deny_installed() = 0;
  // Ok(true) as soon as one of the six multi-hop filters exists.
  virtual Result<bool> probe_multihop_filters() = 0;

  // --- The process-wide user-session address (the desktop program's permit) --------------------
  virtual std::optional<Ipv4> read_user_session_address() = 0;
  virtual void store_user_session_address(std::optional<Ipv4> address) = 0;
  virtual Result<void> replace_user_session_filter(std::optional<Ipv4> address) = 0;

  // --- Interface and route tables --------------------------------------------------------------
  // Indexes of the up, hardware Ethernet and Wi-Fi interfaces, ascending, no repeats.
  virtual std::optional<std::vector<std::uint32_t>> list_physical_interfaces() = 0;
  // The IPv4 default routes through those interfaces, ascending, no repeats.
  virtual std::optional<std::vector<DefaultRoute>> scan_route_table(const std::vector<std::uint32_t>& interfaces) = 0;
  // The best route to 1.1.1.1 leaves through this interface (false for LUID 0).
  virtual bool is_best_route_via_interface(std::uint64_t luid) = 0;
  // The entry adapter's row reads as up and the best interface towards `address` is its index.
  virtual bool is_route_via_entry(std::uint64_t entry_luid, std::uint32_t entry_index, Ipv4 address) = 0;
  // The process can be opened for a limited query and is still running.
  virtual bool is_process_alive(std::uint32_t pid) = 0;

  // --- DNS -------------------------------------------------------------------------------------
  // The tunnel interface carries the expected servers and they are reached through it.
  virtual bool check_dns_protection(std::uint64_t luid, const DnsConfiguration& config) = 0;
  // "host:port" resolved by the service's own query. Errors "invalid_configuration",
  // "endpoint_resolution_unavailable".
  virtual Result<EndpointAddress> resolve_endpoint_host(std::string_view host_and_port) = 0;

  // --- DNS filtering (process-wide; it keeps its own reader-writer lock) -----------------------
  virtual Snapshot describe_filter_state(bool protected_path) = 0;
  virtual void deactivate_filtering() = 0;

  // --- OpenVPN leftovers of an earlier run -----------------------------------------------------
  // Errors "cleanup_artifact_missing", "cleanup_hash_mismatch", "cleanup_query_failed",
  // "cleanup_identity_failed", "cleanup_adapter_failed", "cleanup_runtime_failed", "unsafe_runtime".
  virtual Result<void> clean_stale_adapters(const std::filesystem::path& service_dir) = 0;
};

}  // namespace vuvo::manager
