#pragma once
// Two small readers of the control API for the OpenVPN backend: the server endpoint of a location for
// the latency scan (nothing is installed or kept), and the port entries of the locations answer.
#include <cstdint>
#include <optional>
#include <string_view>

#include "control_api/control_client.h"
#include "openvpn/sanitiser.h"
#include "support/error.h"
#include "support/json.h"
#include "support/secret.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::openvpn {

// An OpenVPN TCP configuration for the location, sanitised for its endpoint (6 s client). Codes:
// "network_unavailable", "configuration_unreachable", "session_expired", "configuration_forbidden",
// "configuration_rate_limited", "location_unavailable", "invalid_configuration", "invalid_remote",
// and the sanitiser's.
Result<Ipv4Endpoint> fetch_openvpn_configuration(const control_api::ControlApi& api, std::string_view location_id,
                                                 const SecretText& access_token, Ipv4 control_address,
                                                 const control_api::ResolveEndpointHost& resolve);

// The first element of the "ports" array whose "id" is the port id and whose "protocol" is the
// transport's name (both strings); nullptr when none. Elements of any other shape never match.
const json::Value* find_port_entry(const json::Value& ports, std::string_view port_id, Transport transport);

// The entry's "port" when it is a JSON number holding a non-negative integer.
std::optional<std::uint64_t> port_of_entry(const json::Value& entry);

}  // namespace vuvo::openvpn
