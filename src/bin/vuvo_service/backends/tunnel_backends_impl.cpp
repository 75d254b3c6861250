/*
 * Passes each call of a worker on to the module that does the work, using the references in `p_`.
 * Connecting yields a leg that the caller owns, firewall and filtering calls return their outcome
 * directly, and the scan and the measurement run over a small services object made for that one
 * call.
 */
#include "backends/tunnel_backends_impl.h"

#include "backends/wireguard_leg.h"
#include "fastest_service/scan.h"
#include "openvpn_tunnel/openvpn_leg.h"
#include "throughput_service/manager_services.h"

namespace vuvo::backends {

Result<std::unique_ptr<manager::TunnelLeg>> ProductionTunnelBackends::connect_openvpn(
    const manager::LegRequest& request, const manager::Cancellation& cancel) {
  // The request and the cancellation go through unchanged; the leg routine does the checks and any
  // undoing.
  return openvpn_tunnel::connect_openvpn_leg(p_.openvpn, request, cancel);
}

Result<std::unique_ptr<manager::TunnelLeg>> ProductionTunnelBackends::connect_wireguard(
    const manager::LegRequest& request, const manager::Cancellation& cancel) {
  return connect_wireguard_leg(p_.wireguard, request, cancel);
}

Result<void> ProductionTunnelBackends::remove_multihop_filters() {
  // The firewall reports in its own form, which `to_result` turns into the `Result` that workers
  // expect.
  return wfp::to_result(p_.firewall.remove_multihop_filters());
}

Result<void> ProductionTunnelBackends::activate_filtering(const std::optional<Intent>& intent,
                                                          const SecretText& token) {
  return p_.filtering.activate_filtering(intent, token);
}

void ProductionTunnelBackends::store_filter_access_token(const SecretText& token) {
  p_.filtering.store_filter_access_token(token);
}

// The workers record a failure themselves, so the context's own flows are called, not its job forms.
Result<void> ProductionTunnelBackends::load_filter_profile(const Intent& intent, const SecretText& token) {
  return p_.filtering.load_filter_profile(intent, token);
}

Result<void> ProductionTunnelBackends::update_filter_profile(const Categories& categories,
                                                             std::uint64_t revision,
                                                             const SecretText& token) {
  return p_.filtering.update_filter_profile(categories, revision, token);
}

// The other half of the rule above: a worker whose profile load or update failed reports the code
// through this call.
void ProductionTunnelBackends::record_filter_failure(std::string_view code) {
  p_.filtering.record_filter_failure(code);
}

void ProductionTunnelBackends::flush_resolver_cache() { p_.dns_settings.flush_resolver_cache(); }

void ProductionTunnelBackends::scan_fastest_server(manager::ConnectionManager& manager,
                                                   const manager::FastestRun& run) {
  // Lives on the stack, so the scan must be finished with it on return. The scan's state is the
  // manager's own `fastest`, not anything kept here.
  fastest_service::ManagerScanServices services(manager, p_.control_api);
  fastest_service::scan_fastest_server(manager.fastest, run, services, p_.clock);
}

void ProductionTunnelBackends::measure_throughput(manager::ConnectionManager& manager,
                                                  const manager::ThroughputRun& run) {
  // Local to this call as well. The runner settings come from `p_`, so each measurement uses the
  // helper pin given at construction.
  throughput_service::ManagerThroughputServices services(manager, p_.control_api);
  throughput_service::measure_throughput(run, services, p_.launcher, p_.clock, p_.throughput);
}

}  // namespace vuvo::backends
