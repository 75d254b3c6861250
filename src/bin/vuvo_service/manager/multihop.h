#pragma once
// Multi-hop chains: an OpenVPN UDP entry leg to the selected entry location and an exit leg (WireGuard
// or OpenVPN UDP) whose outer packets travel inside the entry. The builders run under the
// `connection` lock on the orchestration's thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel_session.h"

namespace vuvo::manager {

// Mode automatic, no port, two different well-formed location ids.
bool is_supported_multihop_intent(std::string_view entry_location, std::string_view exit_location,
                                  ConnectionMode mode, const std::optional<std::string>& port_id);

// The chain's entry is the selected one and its OpenVPN process and adapter are still there.
bool is_same_live_entry(MultihopChain& chain, std::string_view entry_location);

// A chain holding only the entry leg. Errors "invalid_multihop_route", "entry_unhealthy" and the
// backend's own codes.
Result<std::unique_ptr<MultihopChain>> build_multihop_openvpn_leg(TunnelBackends& backends, const platform::Clock& clock,
                                                                   std::string_view entry_location,
                                                                   std::string_view exit_location,
                                                                   const SecretText& access_token,
                                                                   std::optional<Ipv4> control_address,
                                                                   const std::filesystem::path& data_folder,
                                                                   const Cancellation& cancel);

// Builds the exit leg on `chain` (the old exit goes first) and checks the whole chain. Whatever the
// outcome, the chain keeps the legs it holds at the end. Errors "invalid_multihop_route",
// "operation_cancelled", "entry_unhealthy", "multihop_requires_app_update",
// "chain_verification_failed" and the backend's own codes.
Result<TunnelReport> build_multihop_chain(TunnelBackends& backends, TunnelServices& services,
                                          const platform::Clock& clock, MultihopChain& chain,
                                          std::string_view exit_location, const SecretText& access_token,
                                          const std::filesystem::path& data_folder, Transport exit_transport,
                                          const Cancellation& cancel);

// The exit leg's own health, the exit server routed through a live entry adapter and the multi-hop
// filters complete; nothing otherwise.
std::optional<TunnelReport> check_chain_health(MultihopChain& chain, TunnelServices& services);

}  // namespace vuvo::manager
