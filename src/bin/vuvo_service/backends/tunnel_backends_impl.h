/*
 * Declares the object through which worker threads connect tunnels, change filtering and run the
 * scan and the throughput measurement. `TunnelBackendParts` gathers what it needs, nearly all by
 * reference, and `ProductionTunnelBackends` keeps that bundle and forwards to it. It has no other
 * state, so whatever lasts between calls lives in the modules referred to.
 */
#pragma once
// The workers' door to the backends (`manager::TunnelBackends`) over the service's real modules: the
// WireGuard and OpenVPN connection routines behind their manager legs, the firewall's multi-hop set,
// the process-wide DNS-filtering context, the latency scan and the throughput runner.
#include <memory>

#include "control_api/control_client.h"
#include "filtering/filter_context.h"
#include "manager/tunnel_session.h"
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "platform/clock.h"
#include "platform/dns_settings.h"
#include "platform/process.h"
#include "throughput_service/runner.h"
#include "wfp/wfp.h"
#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::backends {

// Everything but `throughput` is a reference, so the referred objects must outlive the backends
// built from this struct. The references also leave no default: each has to be bound when the
// struct is made.
struct TunnelBackendParts {
  wireguard_tunnel::WireGuardBackend& wireguard;
  openvpn_tunnel::OpenVpnBackend& openvpn;
  wfp::Wfp& firewall;
  filtering::FilterContext& filtering;
  platform::DnsSettings& dns_settings;
  const control_api::ControlApi& control_api;
  platform::ProcessLauncher& launcher;
  const platform::Clock& clock;
  throughput_service::RunnerSettings throughput;
};

class ProductionTunnelBackends final : public manager::TunnelBackends {
 public:
  // The move affects only `throughput`; the references stay bound to the same objects.
  explicit ProductionTunnelBackends(TunnelBackendParts parts) : p_(std::move(parts)) {}

  // On success the caller owns the leg, and destroying it is what ends the connection for
  // WireGuard.
  Result<std::unique_ptr<manager::TunnelLeg>> connect_openvpn(const manager::LegRequest& request,
                                                              const manager::Cancellation& cancel) override;
  Result<std::unique_ptr<manager::TunnelLeg>> connect_wireguard(const manager::LegRequest& request,
                                                                const manager::Cancellation& cancel) override;
  Result<void> remove_multihop_filters() override;

  Result<void> activate_filtering(const std::optional<Intent>& intent, const SecretText& token) override;
  void store_filter_access_token(const SecretText& token) override;
  Result<void> load_filter_profile(const Intent& intent, const SecretText& token) override;
  Result<void> update_filter_profile(const Categories& categories, std::uint64_t revision,
                                     const SecretText& token) override;
  void record_filter_failure(std::string_view code) override;
  void flush_resolver_cache() override;

  // Returns nothing, as does the measurement below: both are given the manager and the run they
  // work for.
  void scan_fastest_server(manager::ConnectionManager& manager, const manager::FastestRun& run) override;
  void measure_throughput(manager::ConnectionManager& manager, const manager::ThroughputRun& run) override;

 private:
  TunnelBackendParts p_;
};

}  // namespace vuvo::backends
