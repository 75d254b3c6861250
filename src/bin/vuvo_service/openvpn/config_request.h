#pragma once
// The OpenVPN backend's two control-API exchanges: the configuration request (profile and tunnel
// credentials for one location and transport) and, when the user picked a port, the check that the
// picked port is the port of the server the profile names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control_api/control_client.h"
#include "platform/https.h"
#include "service_protocol/api_records.h"
#include "support/error.h"
#include "support/secret.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::openvpn {

inline constexpr std::size_t kMaxOpenVpnBody = 131'072;

// The POST of "configuration" with {"location_id","port_id","protocol"} (sorted keys; port_id null
// when none). Errors: "configuration_unreachable" (not sent, or the body could not be read),
// "invalid_configuration" (a 2xx body over the cap). Any status comes back for the caller to map.
Result<platform::HttpsResponse> send_configuration_request(control_api::ControlClient& client,
                                                           std::string_view location_id, Transport transport,
                                                           const std::optional<std::string>& port_id,
                                                           const SecretText& access_token);

// A 2xx body as the `Config` for `transport`: one JSON value, `protocol` the transport's name and
// `config_format` "openvpn"; otherwise "invalid_configuration".
Result<service_protocol::Config> read_openvpn_config(const SecretBytes& body, Transport transport);

// The connect's configuration request. Codes: "configuration_unreachable", "session_expired",
// "invalid_configuration_request", "configuration_forbidden", "location_unavailable",
// "configuration_unavailable", "configuration_rate_limited", "invalid_configuration".
Result<service_protocol::Config> request_openvpn_configuration(control_api::ControlClient& client,
                                                               std::string_view location_id, Transport transport,
                                                               const std::optional<std::string>& port_id,
                                                               const SecretText& access_token);

// GET "locations" and compare the picked port's entry with the profile's server port. Codes:
// "configuration_unreachable", "selected_port_unavailable", "selected_port_mismatch".
Result<void> check_selected_port(control_api::ControlClient& client, std::string_view port_id, Transport transport,
                                 const SecretText& access_token, std::uint16_t endpoint_port);

}  // namespace vuvo::openvpn
