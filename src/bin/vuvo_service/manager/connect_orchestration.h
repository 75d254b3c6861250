#pragma once
// Turning a request to connect to a location into a live, verified tunnel: the policy and multi-hop
// checks, the kill switch with its control exception, the old tunnel closed, then the transports
// tried in order (single hop) or a chain built (multi-hop). Called with the `connection` lock held.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel_session.h"

namespace vuvo::manager {

// Told the transport about to be tried; the rebuild users pass none.
using ProgressReport = std::function<void(Transport)>;

// A failure of one of these ends the fallback at once; any other moves on to the next transport.
bool is_fallback_stopping_code(std::string_view code);

// The fresh form. Errors: see docs/workers.md; the backends' and builders' codes pass through.
Result<TunnelReport> connect_with_fallback(ConnectionManager& manager, TunnelBackends& backends, TunnelSlot& slot,
                                           std::string_view location_id, const SecretText& access_token,
                                           const std::optional<std::string>& port_id, ConnectionMode mode,
                                           const Cancellation& cancel, const ProgressReport& progress);

// The rebuild form from the saved parameters; "no_tunnel" when there are none.
Result<TunnelReport> rebuild_last_connection(ConnectionManager& manager, TunnelBackends& backends, TunnelSlot& slot,
                                             const Cancellation& cancel);

}  // namespace vuvo::manager
