#pragma once
// The live tunnel in the manager's `connection` slot and everything done to it outside the connect
// orchestration: the session kinds (a single leg or a multi-hop chain), the report a healthy tunnel
// gives, the cancellation test the workers hand down, the backends' door (`TunnelBackends`), the slot
// operations (all called with the `connection` lock held) and the state operations (called with the
// `state` lock held).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection_manager.h"
#include "record_operations.h"
#include "dns_filtering/dns_filtering.h"
#include "service_protocol/records.h"
#include "support/error.h"
#include "support/ipv4.h"
#include "support/secret.h"
#include "test_records.h"
#include "transport_policy/transport_policy.h"
#include "worker_launcher.h"

namespace vuvo::manager {

// What an entry leg offers the exit leg that travels through it.
struct EntryLeg {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  Ipv4 gateway;
  Ipv4 server;
};

enum class LegRole { single, entry, exit };

// The health of a live tunnel. `mark_protected` copies it into the state.
struct TunnelReport {
  std::uint64_t connected_at_ms = 0;
  std::string location_id;
  std::string egress_address;
  std::vector<std::uint32_t> physical_interfaces;
  std::vector<DefaultRoute> default_routes;
  std::optional<service_protocol::MultihopMetrics> multihop;
  // The parts of the chain metrics that are never written out (entry LUID and index, exit server).
  std::optional<MultihopRoute> multihop_route;
  std::optional<std::uint32_t> process_id;
  std::chrono::system_clock::time_point verified_at{};
  std::uint64_t tunnel_luid = 0;
  std::shared_ptr<std::atomic<bool>> connected_flag;
  std::optional<Ipv4> server_address;
  std::optional<Transport> backend_type;
  ConnectionMode transport_mode = ConnectionMode::automatic;
};

// The test every long routine asks between its steps. Any change of the generation cancels; work
// done for a recovery may also stop once auto-reconnect has been switched off.
class Cancellation {
 public:
  enum class Form {
    generation,                // connect, rotation, rollback, update-cancel
    recovery,                  // the recovery rebuild: also while auto-reconnect is off
    recovery_from_reconnecting // the recovery re-verification begun in reconnecting
  };
  Cancellation(const ConnectionManager& manager, std::uint64_t generation, Form form = Form::generation)
      : manager_(&manager), generation_(generation), form_(form) {}

  bool cancelled() const {
    if (manager_->generation.load() != generation_) return true;
    if (form_ != Form::generation) return !manager_->live_auto_reconnect.load();
    return false;
  }
  std::uint64_t generation() const { return generation_; }
  bool current() const { return manager_->generation.load() == generation_; }

 private:
  const ConnectionManager* manager_;
  std::uint64_t generation_;
  Form form_;
};

// One tunnel brought up by a backend: a WireGuard session or an OpenVPN session (single, entry or
// exit role). Destroying a leg closes it: adapter, process, job, runtime files, its host route and
// its copy of the access token all go.
class TunnelLeg : public TunnelSession {
 public:
  virtual Transport transport() const = 0;
  virtual const std::string& location_id() const = 0;
  // The backend's health check without traffic; nothing when any test fails.
  virtual std::optional<TunnelReport> check_health() = 0;
  // The backend's full verification with traffic.
  virtual Result<void> verify(const Cancellation& cancel) = 0;
  virtual void set_access_token(const SecretText& token) = 0;
  // OpenVPN only: the entry description while its process runs and its adapter exists.
  virtual std::optional<EntryLeg> entry_leg() = 0;
  // The OpenVPN process and its shared connected flag (none for WireGuard).
  virtual std::optional<std::uint32_t> process_id() const = 0;
  virtual std::shared_ptr<std::atomic<bool>> connected_flag() const = 0;
};

// A multi-hop chain: an OpenVPN UDP entry leg and, once built, an exit leg that runs through it.
class MultihopChain final : public TunnelSession {
 public:
  ~MultihopChain() override;

  std::unique_ptr<TunnelLeg> entry;
  std::unique_ptr<TunnelLeg> exit;
  std::string entry_location;
  std::optional<std::string> exit_location;
  std::uint64_t entry_setup_ms = 0;
  std::uint64_t exit_setup_ms = 0;
  std::optional<Ipv4> control_address;
};

// What a backend is asked to bring up. The token is borrowed for the call.
struct LegRequest {
  std::string location_id;
  const SecretText* access_token = nullptr;
  Transport transport = Transport::wireguard;
  std::optional<std::string> port_id;
  std::optional<Ipv4> control_address;
  std::filesystem::path data_folder;
  LegRole role = LegRole::single;
  DnsConfiguration dns;
  std::optional<EntryLeg> entry;
};

// The tunnel routines and the few services of the network layer that the workers call beyond
// `TunnelServices`. A backend undoes its own set-up before it returns a code, and tests the
// cancellation between its steps.
class TunnelBackends {
 public:
  virtual ~TunnelBackends() = default;

  virtual Result<std::unique_ptr<TunnelLeg>> connect_openvpn(const LegRequest& request, const Cancellation& cancel) = 0;
  virtual Result<std::unique_ptr<TunnelLeg>> connect_wireguard(const LegRequest& request,
                                                               const Cancellation& cancel) = 0;
  // The six multi-hop filters go; "not found" counts as done.
  virtual Result<void> remove_multihop_filters() = 0;

  // DNS filtering (process-wide).
  virtual Result<void> activate_filtering(const std::optional<Intent>& intent, const SecretText& token) = 0;
  virtual void store_filter_access_token(const SecretText& token) = 0;
  virtual Result<void> load_filter_profile(const Intent& intent, const SecretText& token) = 0;
  virtual Result<void> update_filter_profile(const Categories& categories, std::uint64_t revision,
                                             const SecretText& token) = 0;
  virtual void record_filter_failure(std::string_view code) = 0;
  virtual void flush_resolver_cache() = 0;

  // The two tests that run outside the tunnel.
  virtual void scan_fastest_server(ConnectionManager& manager, const FastestRun& run) = 0;
  virtual void measure_throughput(ConnectionManager& manager, const ThroughputRun& run) = 0;
};

// Milliseconds of a monotonic duration: whole seconds x 1000 plus the nanoseconds / 1e6, truncated.
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration d);

// --- Slot operations (the caller holds the `connection` lock) ------------------------------------
void close_tunnel_session(std::unique_ptr<TunnelSession> session);
std::optional<TunnelReport> check_tunnel_health(TunnelSlot& slot, TunnelServices& services);
Result<void> verify_tunnel_chain(TunnelSlot& slot, TunnelServices& services, const Cancellation& cancel);
void update_session_access_token(TunnelSlot& slot, const SecretText& token);
// Sets the transition mark and closes the live tunnel, only while a multi-hop entry is selected.
void close_chain_for_recovery(TunnelSlot& slot);
// Error "guard_cleanup_failed" (the tunnel is closed and the parameters released all the same).
Result<void> guard_cleanup(TunnelSlot& slot, TunnelServices& services, std::string_view control_host);
// The control address learned by name while nothing blocks the lookup; nullopt otherwise.
std::optional<Ipv4> learn_control_address(TunnelServices& services, std::string_view control_host);

// --- State operations (the caller holds the `state` lock) -----------------------------------------
void mark_protected(ManagerState& state, const TunnelReport& report, std::uint64_t generation);
void report_connect_progress(ConnectionManager& manager, const Cancellation& cancel, Transport transport,
                             ConnectionMode mode);
void report_rotation_progress(ConnectionManager& manager, const Cancellation& cancel, Transport transport);

}  // namespace vuvo::manager
