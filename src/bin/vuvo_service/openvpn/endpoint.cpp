/*
 * Finds out where a location's OpenVPN TCP server listens, and reads port entries from the
 * locations answer. The endpoint is obtained by requesting a full configuration and sanitising it
 * like a real profile, after which the profile text is discarded. find_port_entry and
 * port_of_entry serve check_selected_port, which calls them in that order.
 */
#include "openvpn/endpoint.h"

#include <chrono>

#include "openvpn/config_request.h"

namespace vuvo::openvpn {
namespace {

// The latency scan times a TCP connect to the endpoint, so it must be a public unicast IPv4 address.
bool is_scannable(Ipv4 a) {
  // First octets from 224 up are multicast or reserved, and 0 is no destination. Loopback needs no
  // test here, because the sanitiser has already refused it.
  if (a.octets[0] < 1 || a.octets[0] > 223) return false;
  return !in_prefix(a, Ipv4{{10, 0, 0, 0}}, 8) && !in_prefix(a, Ipv4{{172, 16, 0, 0}}, 12) &&
         !in_prefix(a, Ipv4{{192, 168, 0, 0}}, 16) && !in_prefix(a, Ipv4{{169, 254, 0, 0}}, 16);
}

}  // namespace

Result<Ipv4Endpoint> fetch_openvpn_configuration(const control_api::ControlApi& api, std::string_view location_id,
                                                 const SecretText& access_token, Ipv4 control_address,
                                                 const control_api::ResolveEndpointHost& resolve) {
  using namespace std::chrono_literals;
  auto client = control_api::build_control_client(api, std::nullopt, control_address, 6s);
  if (!client) return std::unexpected(client.error());
  auto response = send_configuration_request(*client, location_id, Transport::openvpn_tcp, std::nullopt, access_token);
  if (!response) return std::unexpected(response.error());
  // Fewer statuses are told apart than in a connect: 400, 404, 409 and 500 all end as
  // location_unavailable.
  switch (response->status) {
    case 401: return fail("session_expired");
    case 403: return fail("configuration_forbidden");
    case 429: return fail("configuration_rate_limited");
    default: break;
  }
  if (!control_api::is_success_status(response->status)) return fail("location_unavailable");
  auto config = read_openvpn_config(response->body, Transport::openvpn_tcp);
  if (!config) return std::unexpected(config.error());
  auto profile = sanitize_openvpn_profile(config->configuration.view(), Transport::openvpn_tcp, resolve);
  if (!profile) return std::unexpected(profile.error());
  if (!is_scannable(profile->endpoint.address)) return fail("invalid_remote");
  return profile->endpoint;
}

const json::Value* find_port_entry(const json::Value& ports, std::string_view port_id, Transport transport) {
  if (!ports.is_array()) return nullptr;
  for (const json::Value& entry : ports) {
    // A malformed element is skipped and does not end the search, so one bad entry cannot hide a
    // good one after it.
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    const auto protocol = entry.find("protocol");
    if (id == entry.end() || protocol == entry.end() || !id->is_string() || !protocol->is_string()) continue;
    // Both fields have to match, since the same id may be listed once for each protocol.
    if (std::string_view(id->get_ref<const json::SecureString&>()) == port_id &&
        std::string_view(protocol->get_ref<const json::SecureString&>()) == transport_name(transport)) {
      return &entry;
    }
  }
  return nullptr;
}

std::optional<std::uint64_t> port_of_entry(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto port = entry.find("port");
  // Only a non-negative JSON integer passes: "443" as a string, 443.5 and -1 all give nullopt. The
  // upper range is not checked here; the caller compares the value with a 16-bit port.
  if (port == entry.end() || !port->is_number_unsigned()) return std::nullopt;
  return port->get<std::uint64_t>();
}

}  // namespace vuvo::openvpn
