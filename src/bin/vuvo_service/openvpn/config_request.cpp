/*
 * Talks to the control API for an OpenVPN connect and turns each outcome into a short error code.
 * request_openvpn_configuration sends the request, maps the status and only then reads the body as
 * a configuration. Sending and reading are separate functions because the latency scan in
 * endpoint.cpp reuses both with its own status mapping. check_selected_port is an independent
 * exchange that needs the server port from a profile already obtained.
 */
#include "openvpn/config_request.h"

#include "openvpn/endpoint.h"
#include "support/json.h"

namespace vuvo::openvpn {

Result<platform::HttpsResponse> send_configuration_request(control_api::ControlClient& client,
                                                           std::string_view location_id, Transport transport,
                                                           const std::optional<std::string>& port_id,
                                                           const SecretText& access_token) {
  json::Reply body_value;  // sorted keys
  body_value["location_id"] = std::string(location_id);
  // The key is sent even when no port was picked, with an explicit null.
  body_value["port_id"] = port_id ? json::Reply(*port_id) : json::Reply(nullptr);
  body_value["protocol"] = std::string(transport_name(transport));
  std::string body_text = json::dump(body_value);
  const SecretText body = SecretText::take(body_text);
  auto response = client.post_json("configuration", access_token, body, kMaxOpenVpnBody);
  // Only a failed exchange ends here; an answer with an error status still counts as a response
  // and is returned. An oversized body means the server did answer, so it is reported as a bad
  // configuration and not as unreachable.
  if (!response) {
    if (response.error().code == "response_too_large") return fail("invalid_configuration");
    return fail("configuration_unreachable");
  }
  return response;
}

Result<service_protocol::Config> read_openvpn_config(const SecretBytes& body, Transport transport) {
  auto config = service_protocol::read_config(body.view());
  // The answer must match what was asked for: a UDP configuration returned for a TCP request is
  // refused, even if it is well formed.
  if (!config || config->protocol != transport_name(transport) || config->config_format != "openvpn") {
    return fail("invalid_configuration");
  }
  return config;
}

Result<service_protocol::Config> request_openvpn_configuration(control_api::ControlClient& client,
                                                               std::string_view location_id, Transport transport,
                                                               const std::optional<std::string>& port_id,
                                                               const SecretText& access_token) {
  auto response = send_configuration_request(client, location_id, transport, port_id, access_token);
  if (!response) return std::unexpected(response.error());
  // Statuses with their own meaning are mapped before the general success test. Any other failure,
  // such as 500, becomes configuration_unreachable, and the body is parsed only after a success
  // status.
  switch (response->status) {
    case 401: return fail("session_expired");
    case 400: return fail("invalid_configuration_request");
    case 403: return fail("configuration_forbidden");
    case 404: return fail("location_unavailable");
    case 409: return fail("configuration_unavailable");
    case 429: return fail("configuration_rate_limited");
    default: break;
  }
  if (!control_api::is_success_status(response->status)) return fail("configuration_unreachable");
  return read_openvpn_config(response->body, transport);
}

// Two kinds of failure are kept apart. An answer that is refused, too large or not JSON gives
// selected_port_unavailable; JSON that lacks a matching entry, or whose entry names another port,
// gives selected_port_mismatch. A picked entry with port 443 and a profile endpoint on 1194 is a
// mismatch.
Result<void> check_selected_port(control_api::ControlClient& client, std::string_view port_id, Transport transport,
                                 const SecretText& access_token, std::uint16_t endpoint_port) {
  auto response = client.get("locations", access_token, kMaxOpenVpnBody);
  if (!response) {
    if (response.error().code == "response_too_large") return fail("selected_port_unavailable");
    return fail("configuration_unreachable");
  }
  if (!control_api::is_success_status(response->status)) return fail("selected_port_unavailable");
  auto value = json::parse(response->body.view());
  if (!value) return fail("selected_port_unavailable");
  if (!value->is_object()) return fail("selected_port_mismatch");
  const auto ports = value->find("ports");
  if (ports == value->end() || !ports->is_array()) return fail("selected_port_mismatch");
  const json::Value* entry = find_port_entry(*ports, port_id, transport);
  if (entry == nullptr) return fail("selected_port_mismatch");
  const auto port = port_of_entry(*entry);
  // The listed port is compared at its full 64-bit width. Narrowed to 16 bits first, an entry of
  // 66000 would become 464 and could match a real endpoint.
  if (!port || *port != endpoint_port) return fail("selected_port_mismatch");
  return ok();
}

}  // namespace vuvo::openvpn
