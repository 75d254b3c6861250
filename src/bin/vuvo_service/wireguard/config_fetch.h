#pragma once
// The WireGuard backend's configuration: one POST to the control API per connection attempt, the
// parser of the configuration text it answers with, the preparation step that parses while the
// firewall lets the service's own DNS query out, and the throughput helper's tunnel fields.
//
// Everything blocks the calling worker thread. Keys are wiped when a WireGuardConfig is released;
// answer bodies and configuration texts are wiped on every path.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_api/control_client.h"
#include "service_protocol/api_records.h"
#include "support/endpoint_address.h"
#include "support/error.h"
#include "support/ipv4.h"
#include "support/secret.h"

namespace vuvo::wireguard {

// A Curve25519 key (or preshared key); every copy wipes itself when it goes.
struct WireGuardKey {
  std::array<std::uint8_t, 32> bytes{};
  WireGuardKey() = default;
  WireGuardKey(const WireGuardKey&) = default;
  WireGuardKey& operator=(const WireGuardKey&) = default;
  ~WireGuardKey() { secure_wipe(bytes.data(), bytes.size()); }
};

struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix_length = 0;
  bool operator==(const IpNetwork&) const = default;
};

struct WireGuardPeerConfig {
  WireGuardKey public_key;
  std::optional<WireGuardKey> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
  EndpointAddress endpoint;
  std::vector<IpNetwork> allowed_ips;
};

struct WireGuardConfig {
  WireGuardKey private_key;
  std::optional<std::uint16_t> listen_port;  // never set by the parser; the connection routine sets it
  std::vector<IpNetwork> addresses;
  std::vector<Ipv4> dns_servers;
  Ipv4 tunnel_ipv4;
  WireGuardPeerConfig peer;
};

// The tunnel fields of the throughput helper's input line.
struct HelperTunnelFields {
  SecretText private_key;    // 64 lower-case hex digits
  SecretText public_key;     // 64 lower-case hex digits
  SecretText preshared_key;  // 64 lower-case hex digits, or empty
  std::string endpoint;      // "1.2.3.4:51820" or "[::1]:51820"
  std::string address;       // tunnel_ipv4, dotted decimal
  std::vector<std::string> dns;
  SecretText token;                   // empty: the throughput test fills it
  std::uint64_t grant_expires_at = 0;  // the throughput test fills it
  bool deny_outer = false;
};

// The firewall's narrow exception for the service's own DNS query (the kill switch stays in force).
struct BootstrapFilters {
  std::function<Result<void>(const std::filesystem::path& service_program)> add;
  std::function<Result<void>()> remove;

  // The names the shared bracket (endpoint_dns::with_bootstrap_filters) calls.
  Result<void> add_endpoint_dns_bootstrap_filters(const std::filesystem::path& service_program) const {
    return add(service_program);
  }
  Result<void> remove_endpoint_dns_bootstrap_filters() const { return remove(); }
};

inline constexpr std::size_t kMaxConfigurationBody = 65'536;
inline constexpr std::size_t kMaxConfigurationText = 32'768;
inline constexpr std::size_t kMaxEndpointText = 255;

// POST "configuration" {"location_id":…,"protocol":"wireguard"}. A rejected request (any status but
// 2xx and 401) appends {"event":"configuration_http_rejected","status":N} to service-events.jsonl in
// service_dir before its status is mapped. Codes: "network_unavailable", "session_expired",
// "configuration_http_400/403/404/409/429", "configuration_http_5xx", "configuration_unavailable",
// "invalid_configuration".
Result<service_protocol::ConfigResponse> fetch_wireguard_configuration(
    const control_api::ControlApi& api, const std::filesystem::path& service_dir, std::string_view location_id,
    const SecretText& access_token, Ipv4 control_address, std::chrono::seconds request_timeout);

// The configuration text's grammar and final checks. Codes: "invalid_configuration", or the
// resolver's own codes for the endpoint.
Result<WireGuardConfig> parse_wireguard_config(std::string_view text,
                                               const control_api::ResolveEndpointHost& resolve);

// Fetch (25 s), open the DNS bootstrap exception, parse (the endpoint is resolved under it), close the
// exception. Codes: the fetch's and the parser's, "endpoint_resolution_unavailable" when the exception
// cannot be opened, "guard_unavailable" when it cannot be closed (after a second try, whatever that
// second try gives).
Result<WireGuardConfig> prepare_wireguard_configuration(const control_api::ControlApi& api,
                                                        const std::filesystem::path& service_dir,
                                                        std::string_view location_id,
                                                        const SecretText& access_token, Ipv4 control_address,
                                                        const std::filesystem::path& service_program,
                                                        const BootstrapFilters& bootstrap,
                                                        const control_api::ResolveEndpointHost& resolve);

// The helper's tunnel fields of a parsed configuration (keys as hex; token and expiry left for the
// throughput test to fill).
HelperTunnelFields helper_tunnel_fields(const WireGuardConfig& config);

// For the throughput test, which runs only without tunnel and kill switch: refuses while the guard's
// block filters are in force or cannot be probed ("disconnect_required"), resolves the control host
// itself ("control_unavailable" unless a public-looking IPv4 comes back), fetches with 8 s and converts.
Result<HelperTunnelFields> fetch_helper_tunnel_config(const control_api::ControlApi& api,
                                                      const std::filesystem::path& service_dir,
                                                      std::string_view location_id, const SecretText& access_token,
                                                      const std::function<Result<bool>()>& is_guard_block_active,
                                                      const control_api::ResolveEndpointHost& resolve);

}  // namespace vuvo::wireguard
