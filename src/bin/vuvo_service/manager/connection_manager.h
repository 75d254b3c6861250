#pragma once
// The connection manager: the service's single owner of state. One record, created once at service
// start and shared by reference count between the pipe server, the tick thread and every worker.
//
// Lock order, outer first: operation_lock, then state, then rotation, recovery_ticket and
// recovery_not_before. Connection workers take `connection` first (with transport_policy nested
// briefly) and operation_lock only after it, so request arms only ever try `connection`. `policy`
// is never held together with `state`. `fastest` is taken alone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "locked.h"
#include "platform/clock.h"
#include "service_policy.h"
#include "service_protocol/records.h"
#include "support/ipv4.h"
#include "support/json.h"
#include "support/secret.h"
#include "test_records.h"
#include "transport_policy/transport_policy.h"
#include "tunnel_services.h"
#include "worker_launcher.h"

namespace vuvo::manager {

using service_protocol::ConnectionState;
using service_protocol::Phase;

// A live tunnel (a WireGuard session, an OpenVPN session or a multi-hop chain). Releasing it deletes
// its host route and closes its process, job, thread and socket handles.
class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
};

// What produced the last successful connect; the token is wiped when released.
struct ConnectParameters {
  std::string location_id;
  SecretText access_token;
  std::optional<std::string> port_id;
  ConnectionMode mode = ConnectionMode::automatic;
};

// The live connection record behind the `connection` lock.
struct TunnelSlot {
  std::unique_ptr<TunnelSession> tunnel;
  std::optional<ConnectParameters> connect_target;
  TransportPolicy connection_policy;
  std::optional<std::string> multihop_entry;
  DnsConfiguration tunnel_dns;
  std::optional<Ipv4> control_address;
  bool tunnel_transition = false;
};

// How a multi-hop chain's exit is reached through its entry adapter.
struct MultihopRoute {
  std::uint64_t entry_luid = 0;
  std::uint32_t entry_index = 0;
  Ipv4 exit_address;
};

// The connection state with the bookkeeping the upkeep round compares against; only `record` is
// ever written to JSON. "The snapshot holds multi-hop details" means `multihop_route` is present.
struct ManagerState {
  ConnectionState record;
  std::optional<std::uint64_t> tunnel_luid;
  std::vector<std::uint32_t> physical_interfaces;
  std::vector<DefaultRoute> default_routes;
  std::optional<MultihopRoute> multihop_route;
  std::optional<std::uint32_t> openvpn_pid;
  // Shared with the tunnel; present and false once the tunnel reported itself down.
  std::shared_ptr<std::atomic<bool>> tunnel_liveness;
  std::optional<Ipv4> server_address;
};

struct RecoveryTicket {
  std::uint64_t generation = 0;
  std::uint8_t attempts_left = 0;
};

struct RotationSchedule {
  std::vector<std::string> location_ids;
  std::vector<std::string> queue;
  std::optional<std::string> current;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t attempts = 0;
  std::uint16_t interval_minutes = 0;
  bool enabled = false;
  bool failed = false;
};

// Fixed facts of the installation that start-up needs.
struct ManagerSettings {
  std::filesystem::path service_dir;
  // The control API host name, resolved at start-up when nothing blocks.
  std::string control_host;
  // The running service's own file, for its HTTPS permit; nullopt when it cannot be had.
  std::optional<std::filesystem::path> executable_path;
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  // Use start_connection_manager; the services, launcher and clock must outlive every holder.
  ConnectionManager(ManagerSettings settings, TunnelServices& services, WorkerLauncher& launcher,
                    const platform::Clock& clock);

  TunnelServices& services;
  WorkerLauncher& launcher;
  const platform::Clock& clock;
  const std::string control_host;
  const std::optional<std::filesystem::path> executable_path;

  // Members in the order of the record.
  const std::filesystem::path service_dir;
  Locked<TransportPolicy> transport_policy;
  Locked<TunnelSlot> connection;
  FastestTest fastest;
  Locked<ManagerState> state;
  Locked<std::optional<RecoveryTicket>> recovery_ticket;
  Locked<RotationSchedule> rotation;
  std::shared_ptr<ThroughputTest> throughput;
  std::atomic<std::uint64_t> generation{0};
  Locked<std::optional<std::chrono::steady_clock::time_point>> recovery_not_before;
  Locked<ServicePolicy> policy;
  std::atomic<bool> worker_busy{false};
  std::atomic<bool> filter_busy{false};
  std::mutex operation_lock;
  std::atomic<bool> update_pending{false};
  std::atomic<bool> restart_disconnect_pending{false};
  std::atomic<bool> live_auto_reconnect{true};
  bool payload_valid = false;  // written once by start-up, before any other thread sees the record
  std::atomic<bool> network_changed{false};

  // Adds 1 with one atomic read-modify-write and returns the new value.
  std::uint64_t next_generation() { return generation.fetch_add(1) + 1; }
};

// Start-up and crash recovery. Never fails: every problem is recorded in the first phase or a flag.
std::shared_ptr<ConnectionManager> start_connection_manager(ManagerSettings settings, TunnelServices& services,
                                                            WorkerLauncher& launcher, const platform::Clock& clock);

// An address that may serve as the control address learned by name: refuses 0.0.0.0/8, 10/8,
// 127/8, 172.16/12, 192.168/16, 224/4 and 255.255.255.255, so that every accepted address is also a
// valid control_ip of the everyday policy and of the update-guard intent.
bool is_acceptable_control_address(Ipv4 address);

EverydayBehavior describe_everyday_behavior(ConnectionManager& manager);
bool is_idle_without_protection(ConnectionManager& manager);
// Called by the connect and recovery workers with the state they hold under the `state` lock.
void settle_update_guard(ConnectionManager& manager, ConnectionState& state);

// --- ConnectionState operations (the caller holds the `state` lock) --------------------------------
void set_phase_unverified(ConnectionState& state, Phase phase);
bool has_recent_verified_protection(const ConnectionState& state, const platform::Clock& clock);

// --- The upkeep round ------------------------------------------------------------------------------
void tick_connection_manager(ConnectionManager& manager);
// The round's verdict is about the state it copied: each marking does nothing once the state's
// generation differs from `seen_generation` (a switch, loss, disconnect or new connection replaced
// it meanwhile, and the next round judges the new state).
void mark_connection_lost(ConnectionManager& manager, bool guard_intact, std::uint64_t seen_generation);
void mark_protection_failed(ConnectionManager& manager, std::uint64_t seen_generation);
void launch_recovery(ConnectionManager& manager);

// The status reply of get_connection_state and the other arms that answer with it. The only
// failure is a connected_since that does not fit 64 bits ("connected_since_out_of_range").
Result<json::Reply> build_service_status(ConnectionManager& manager);

}  // namespace vuvo::manager
