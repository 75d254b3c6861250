#pragma once
// The OpenVPN backend's tunnel: bring one tunnel up to a location's server with the OpenVPN program
// beside the service, prove that traffic leaves through it, tell on every upkeep round whether it is
// still healthy, and tear it down. The connect runs on the calling worker thread and blocks; before
// it returns a code it undoes what it set up (adapter, runtime files, process, host route). The
// firewall exceptions stay for the caller: the next filter of the same kind replaces them by key.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control_api/control_client.h"
#include "control_api/egress_address.h"
#include "dns_filtering/dns_filtering.h"
#include "net_helpers/route_helpers.h"
#include "openvpn/sanitiser.h"
#include "openvpn_tunnel/launch.h"
#include "openvpn_tunnel/management_socket.h"
#include "platform/clock.h"
#include "platform/ip_helper.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/error.h"
#include "support/hex.h"
#include "support/ipv4.h"
#include "support/secret.h"
#include "transport_policy/transport_policy.h"
#include "wfp/filters.h"

namespace vuvo::openvpn_tunnel {

using openvpn::OpenVpnRole;

// The adapter each role uses (its name is what the tap tool is given and what the clean-up looks for).
using openvpn_runtime::kExitAdapterName;
using openvpn_runtime::kSingleAdapterName;
inline constexpr std::string_view kTapHardwareId = "root\\tap0901";
inline constexpr std::chrono::seconds kControlTimeout{25};
inline constexpr std::size_t kMaxPublicIpBody = 4'096;
inline constexpr std::chrono::milliseconds kStopGrace{2000};

std::string_view adapter_name_for(OpenVpnRole role);
std::string_view runtime_folder_name_for(OpenVpnRole role);

// What an exit leg is given about the live entry tunnel that carries it.
struct EntryLeg {
  std::uint64_t adapter_luid = 0;
  std::uint32_t interface_index = 0;
  Ipv4 gateway;
  Ipv4 server_address;
};

struct EntryRoute {
  EntryLeg entry;
  platform::RouteRow row;
};

using net_helpers::DefaultRoute;
using MultihopFilterRequest = wfp::MultihopRequest;

// ---- what the routine needs of its neighbours

// The firewall exceptions and probes (codes are the firewall's; the routine maps each failure).
class OpenVpnFirewall {
 public:
  virtual ~OpenVpnFirewall() = default;
  virtual Result<void> add_endpoint_dns_bootstrap_filters(const std::filesystem::path& service_program) = 0;
  virtual Result<void> remove_endpoint_dns_bootstrap_filters() = 0;
  virtual Result<void> add_openvpn_endpoint_filter(Ipv4 server, std::uint16_t port, Transport transport,
                                                   const std::filesystem::path& openvpn_program) = 0;
  virtual Result<void> add_tunnel_interface_filter(std::uint64_t luid) = 0;
  virtual Result<void> apply_multihop_filters(const MultihopFilterRequest& request) = 0;
  virtual Result<bool> is_tunnel_protection_complete() = 0;
  virtual Result<bool> is_multihop_protection_complete() = 0;
};

// The machine's network facts and the exit leg's host route through the entry.
class OpenVpnNetwork {
 public:
  virtual ~OpenVpnNetwork() = default;
  virtual std::optional<std::vector<std::uint32_t>> list_physical_interfaces() = 0;
  virtual std::optional<std::vector<DefaultRoute>> scan_route_table(
      const std::vector<std::uint32_t>& interfaces) = 0;
  virtual bool is_best_route_via_interface(std::uint64_t luid) = 0;
  virtual bool is_route_via_physical_interface(Ipv4 address, const std::vector<std::uint32_t>& physical) = 0;
  // The entry adapter is up and the best interface towards `address` is the entry's.
  virtual bool is_route_via_entry(const EntryLeg& entry, Ipv4 address) = 0;
  virtual Result<EntryRoute> add_entry_route(const EntryLeg& entry, Ipv4 destination) = 0;
  virtual void delete_entry_route(const EntryRoute& route) = 0;
  virtual Result<std::uint32_t> luid_to_index(std::uint64_t luid) = 0;
};

// DNS on the tunnel interface.
class OpenVpnDns {
 public:
  virtual ~OpenVpnDns() = default;
  virtual Result<void> set_interface_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) = 0;
  virtual Result<bool> interface_dns_matches(std::uint64_t luid, const std::vector<Ipv4>& servers) = 0;
  virtual bool routes_via_interface(std::uint64_t luid, const std::vector<Ipv4>& servers) = 0;
  // Codes "dns_unavailable", "operation_cancelled" and those of DNS filtering.
  virtual Result<void> verify_tunnel_dns(std::uint64_t luid, Ipv4 tunnel_address,
                                         const std::vector<Ipv4>& servers, const CancelTest& cancelled) = 0;
  // What the OpenVPN program does on its own adapter elsewhere: the pushed servers recorded on the
  // interface as they came (no filtering rewrite). Failures are ignored by the caller.
  virtual Result<void> record_pushed_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) = 0;
};

struct AdapterHandle {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  std::string device_name;  // the system's name of the interface
};

// Files, folders, adapters and the tap tool.
class OpenVpnHost {
 public:
  virtual ~OpenVpnHost() = default;
  // "openvpn_missing", "openvpn_hash_mismatch".
  virtual Result<void> verify_openvpn_binaries(const std::filesystem::path& service_folder) = 0;
  // "runtime_failed", "unsafe_runtime", "runtime_acl_failed".
  virtual Result<std::filesystem::path> prepare_openvpn_runtime_folder(
      const std::filesystem::path& service_folder, OpenVpnRole role) = 0;
  // One run of the tap tool (pinned) to its end, standard output captured; errors of the start.
  virtual Result<platform::ToolRun> run_tap_tool(const std::filesystem::path& tool,
                                                 const std::vector<std::string>& arguments) = 0;
  // The up adapter of that name.
  virtual std::optional<AdapterHandle> find_adapter_by_alias(std::string_view name) = 0;
  // "adapter_address_failed".
  virtual Result<Ipv4> wait_for_adapter_ipv4(std::uint32_t index) = 0;
  // "dns_interface_failed".
  virtual Result<void> set_tunnel_interface_metric(std::uint64_t luid) = 0;
  // The system's name of the interface the tap tool makes for this adapter name (openvpn is given it).
  virtual std::string device_name_for(std::string_view adapter_name) = 0;
  // The GUIDs of the adapters of that name (what the tap tool deletes by).
  virtual std::vector<std::string> adapter_identities(std::string_view adapter_name) = 0;
};

struct OpenVpnBackend {
  OpenVpnFirewall& firewall;
  OpenVpnNetwork& network;
  OpenVpnDns& dns;
  OpenVpnHost& host;
  platform::ProcessLauncher& launcher;
  PortOwnerTable& port_owners;
  platform::Clock& clock;
  platform::Random& random;
  const control_api::ControlApi& control_api;
  control_api::ResolveEndpointHost resolve_endpoint_host;
  std::function<std::optional<std::filesystem::path>()> own_program_path;
  OpenVpnPrograms programs;
  std::optional<Sha256Digest> openvpn_pin;
  platform::JobOptions job_options;
  std::chrono::milliseconds handshake_deadline = kHandshakeDeadline;
};

// ---- the session

// The runtime files and the adapter of one tunnel; released once, when it goes.
class OpenVpnRuntimeGuard {
 public:
  OpenVpnRuntimeGuard(OpenVpnHost& host, std::filesystem::path runtime_folder, std::filesystem::path tap_tool)
      : host_(&host), runtime_folder_(std::move(runtime_folder)), tap_tool_(std::move(tap_tool)) {}
  ~OpenVpnRuntimeGuard() { release(); }
  OpenVpnRuntimeGuard(const OpenVpnRuntimeGuard&) = delete;
  OpenVpnRuntimeGuard& operator=(const OpenVpnRuntimeGuard&) = delete;

  void hold_adapter(std::string guid) { adapter_guid_ = std::move(guid); }
  const std::optional<std::string>& adapter_guid() const { return adapter_guid_; }
  const std::filesystem::path& runtime_folder() const { return runtime_folder_; }
  // Both runtime files deleted, then the held adapter; every failure ignored. Runs once.
  void release();

 private:
  OpenVpnHost* host_;
  std::filesystem::path runtime_folder_;
  std::filesystem::path tap_tool_;
  std::optional<std::string> adapter_guid_;
  bool released_ = false;
};

struct OpenVpnSession {
  ~OpenVpnSession();
  std::unique_ptr<platform::Process> process;
  std::uint64_t connected_at_ms = 0;
  std::unique_ptr<OpenVpnRuntimeGuard> runtime_guard;
  std::string location_id;
  SecretText access_token;
  std::vector<Ipv4> dns_servers;
  std::vector<std::uint32_t> physical_interfaces;
  std::optional<EntryRoute> entry_host_route;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<std::atomic<bool>> stop;
  std::unique_ptr<ManagementConnection> management;
  std::unique_ptr<platform::Job> job;
  std::thread reader;
  std::uint64_t tunnel_luid = 0;
  std::string tunnel_device;  // the system's name of the tunnel's interface
  std::chrono::system_clock::time_point verified_at{};
  Ipv4 control_address;
  Ipv4 server_address;
  Ipv4 tunnel_address;
  Ipv4 egress_address;
  bool manages_dns = true;
  bool entry_gateway_known = false;
  Ipv4 entry_gateway;
  Transport transport = Transport::openvpn_udp;
  OpenVpnRole role = OpenVpnRole::Single;
  std::uint16_t management_port = 0;
  OpenVpnNetwork* network = nullptr;  // for the entry route at teardown
};

struct OpenVpnConnectRequest {
  std::string location_id;
  const SecretText* access_token = nullptr;
  Transport transport = Transport::openvpn_udp;
  std::optional<std::string> port_id;
  Ipv4 control_address;
  std::filesystem::path service_folder;
  CancelTest cancelled;
  OpenVpnRole role = OpenVpnRole::Single;
  DnsConfiguration dns;
  std::optional<EntryLeg> entry;
};

// ---- the operations

Result<std::unique_ptr<OpenVpnSession>> connect_openvpn(OpenVpnBackend& backend,
                                                        const OpenVpnConnectRequest& request);

// The tunnel's first word from the tap tool: exactly 38 characters, "{" first, only hex digits, "-",
// "{" and "}".
std::optional<std::string> read_adapter_identity(std::string_view tool_output);

// "signal SIGTERM", up to 2 s for the process to end, then forced; the reader thread joined.
void stop_openvpn_process(OpenVpnSession& session);
// Everything the session owns released, in order; never fails.
void close_openvpn_session(std::unique_ptr<OpenVpnSession> session);
void set_openvpn_access_token(OpenVpnSession& session, const SecretText& token);
// The entry description while the process runs, the network is unchanged and a gateway was pushed.
std::optional<EntryLeg> check_openvpn_session_alive(OpenVpnBackend& backend, OpenVpnSession& session);

// Codes "operation_cancelled", "process_exited", "exit_transport_not_entry", "tunnel_route_failed",
// "dns_unavailable", "openvpn_not_connected", "tunnel_unreachable", "verification_failed",
// "network_unavailable" and those of the DNS check.
Result<void> verify_openvpn_tunnel(OpenVpnBackend& backend, OpenVpnSession& session,
                                   const CancelTest& cancelled);

struct TunnelReport {
  std::uint64_t connected_at_ms = 0;
  std::string location_id;
  std::string egress_address;
  std::vector<std::uint32_t> physical_interfaces;
  std::vector<DefaultRoute> default_routes;
  std::uint32_t process_id = 0;
  std::chrono::system_clock::time_point verified_at;
  std::uint64_t tunnel_luid = 0;
  std::shared_ptr<std::atomic<bool>> connected;
  Ipv4 server_address;
  Transport transport = Transport::openvpn_udp;
};
std::optional<TunnelReport> check_openvpn_tunnel_health(OpenVpnBackend& backend, OpenVpnSession& session);

// The egress address must be public (the rule both backends share).
using control_api::is_public_egress_address;
// The public-address reply: one JSON object with an IPv4 text "public_ip" (at most 4,096 bytes).
std::optional<Ipv4> read_public_ip_reply(std::string_view body);

}  // namespace vuvo::openvpn_tunnel
