/*
 * Fetches a WireGuard configuration from the control API, parses its text strictly and hands it on
 * either as a typed config or as the text fields of the throughput helper. Both entry paths share
 * the same fetch and the same parser, and differ in what surrounds them: one parses inside a
 * temporary DNS exception of the firewall, the other first makes sure that the guard is not
 * blocking. The endpoint is resolved in the middle of parsing, so the parser may wait on the
 * network and must run while DNS can get out. Failures travel as short text codes, and the fetched
 * text is cleared as soon as it has been parsed.
 */
#include "wireguard/config_fetch.h"

#include <algorithm>
#include <utility>

#include "endpoint_dns/endpoint_dns.h"
#include "service_protocol/event_log.h"
#include "service_protocol/records.h"
#include "support/json.h"
#include "support/text_lines.h"

namespace vuvo::wireguard {
namespace {

using namespace std::chrono_literals;

// Given to the client on each fetch, whatever the request's own timeout is:
// prepare_wireguard_configuration passes this same value, the throughput path 8 s.
constexpr auto kClientTimeout = 25s;


// One code for every malformed answer or text, so the caller learns that the configuration is
// unusable but not which line broke it.
auto invalid() { return fail("invalid_configuration"); }

// 404 keeps its own code, 503 becomes the 5xx one, and 418 falls through to
// configuration_unavailable. 401 is handled by the caller before it gets here. The views point at
// literals and stay valid after the return.
std::string_view rejected_code(int status) {
  switch (status) {
    case 400: return "configuration_http_400";
    case 403: return "configuration_http_403";
    case 404: return "configuration_http_404";
    case 409: return "configuration_http_409";
    case 429: return "configuration_http_429";
    default: break;
  }
  if (status >= 500 && status <= 599) return "configuration_http_5xx";
  return "configuration_unavailable";
}

// Gives -1 for anything outside the alphabet, '=' included, so parse_key refuses padding that
// comes too early.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Exactly 44 characters of standard Base64 with canonical padding, decoding to 32 bytes.
std::optional<WireGuardKey> parse_key(std::string_view text) {
  // 32 bytes are 256 bits, which take 43 characters of 6 bits and one '=' to fill the last group
  // of four.
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  WireGuardKey key;
  // Holds the bits not yet written out. At most 6 are left after a step, so it never exceeds 12
  // bits and cannot overflow.
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) {
      // The accumulator carries bits of the key, so it is zeroed on this way out too.
      acc = 0;
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      key.bytes[out++] = static_cast<std::uint8_t>(acc >> bits);
      // Keeps only the bits not yet written; without it the final zero check would also see bits
      // of finished bytes.
      acc &= (1u << bits) - 1;
    }
  }
  // 43 characters carry 258 bits: the two left over must be zero in the canonical form.
  const bool canonical = out == 32 && bits == 2 && acc == 0;
  // Without the check above, several texts would decode to the same key. A last character 'E' (4)
  // has two zero low bits and passes, while 'B' (1) is refused.
  acc = 0;
  if (!canonical) return std::nullopt;
  return key;
}

std::optional<unsigned> parse_decimal(std::string_view text, unsigned max, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  // Five digits cap the value at 99,999, so the sum below cannot overflow; max then does the real
  // limiting. The length is taken after the sign is gone, so "+65535" still fits, while a lone "+"
  // is empty and refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Yields at least one item, even for an empty value, and keeps empty ones: "a,,b" gives three. The
// list parsers thus see a stray comma as a bad item instead of skipping it.
std::vector<std::string_view> split_items(std::string_view value) {
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = value.find(',');
    // Without a comma the position is npos, and substr then takes the whole remainder as the last
    // item.
    items.push_back(trim_line_space(value.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::vector<IpNetwork>> parse_network_list(std::string_view value) {
  std::vector<IpNetwork> out;
  for (std::string_view item : split_items(value)) {
    const std::size_t slash = item.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = parse_ip_address(item.substr(0, slash));
    if (!address) return std::nullopt;
    // The limit follows the address family, and as it is at most 128 the cast to eight bits below
    // loses nothing.
    const unsigned max = std::holds_alternative<Ipv4>(*address) ? 32 : 128;
    const auto prefix = parse_decimal(item.substr(slash + 1), max, false);
    if (!prefix) return std::nullopt;
    out.push_back(IpNetwork{*address, static_cast<std::uint8_t>(*prefix)});
  }
  return out;
}

std::optional<std::vector<Ipv4>> parse_ipv4_list(std::string_view value) {
  std::vector<Ipv4> out;
  for (std::string_view item : split_items(value)) {
    const auto address = parse_ipv4(item);
    if (!address) return std::nullopt;
    out.push_back(*address);
  }
  return out;
}

// Refuses port 0, the unspecified address and loopback in both families. Private ranges pass here,
// unlike in is_usable_control_address.
bool is_usable_endpoint(const EndpointAddress& endpoint) {
  if (endpoint.port == 0) return false;
  if (const auto* v4 = std::get_if<Ipv4>(&endpoint.address)) {
    return v4->to_u32() != 0 && v4->octets[0] != 127;
  }
  const Ipv6Address& v6 = std::get<Ipv6Address>(endpoint.address);
  Ipv6Address loopback{};
  loopback[15] = 1;
  return v6 != Ipv6Address{} && v6 != loopback;
}

// The control address the throughput test may use: IPv4 and not in the private or loopback ranges.
bool is_usable_control_address(const EndpointAddress& endpoint) {
  const auto* v4 = std::get_if<Ipv4>(&endpoint.address);
  if (v4 == nullptr) return false;
  return !in_prefix(*v4, Ipv4{{10, 0, 0, 0}}, 8) && !in_prefix(*v4, Ipv4{{127, 0, 0, 0}}, 8) &&
         !in_prefix(*v4, Ipv4{{172, 16, 0, 0}}, 12) && !in_prefix(*v4, Ipv4{{192, 168, 0, 0}}, 16);
}

SecretText hex_of(const WireGuardKey& key) {
  WireGuardKey copy = key;  // key_to_hex zeroes what it is given
  return service_protocol::key_to_hex(std::span<std::uint8_t, 32>(copy.bytes));
}

}  // namespace

Result<service_protocol::ConfigResponse> fetch_wireguard_configuration(
    const control_api::ControlApi& api, const std::filesystem::path& service_dir, std::string_view location_id,
    const SecretText& access_token, Ipv4 control_address, std::chrono::seconds request_timeout) {
  auto client = control_api::build_control_client(api, std::nullopt, control_address, kClientTimeout);
  if (!client) return fail("network_unavailable");

  json::Record body_record;
  body_record["location_id"] = std::string(location_id);
  body_record["protocol"] = "wireguard";
  std::string body_text = json::dump(body_record);
  const SecretText body = SecretText::take(body_text);

  auto response = client->post_json("configuration", access_token, body, kMaxConfigurationBody,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout));
  if (!response) {
    // An answer beyond kMaxConfigurationBody did arrive, so it counts as a bad configuration and
    // not as a network failure.
    if (response.error().code == "response_too_large") return invalid();
    return fail("network_unavailable");
  }
  const int status = response->status;
  // Tested before the general status check, so an expired session is not written to the event log
  // as a rejected request.
  if (status == 401) return fail("session_expired");
  if (!control_api::is_success_status(status)) {
    service_protocol::append_configuration_http_rejected(service_dir, static_cast<std::uint16_t>(status));
    return fail(std::string(rejected_code(status)));
  }
  // The body buffer (SecretBytes) wipes itself whichever way this returns.
  auto record = service_protocol::read_config_response(response->body.view());
  if (!record) return invalid();
  // A well-formed record can still describe another protocol or format; both fields must match
  // before its text goes to the WireGuard parser.
  if (record->protocol != "wireguard" || record->config_format != "wireguard") return invalid();
  return std::move(*record);
}

// Reads line by line and refuses unknown sections and keys. Whether required entries are there at
// all is settled after the loop, so their order inside a section is free, and a text that fails
// only those last checks may already have cost a resolver call.
Result<WireGuardConfig> parse_wireguard_config(std::string_view text,
                                               const control_api::ResolveEndpointHost& resolve) {
  if (text.size() > kMaxConfigurationText) return invalid();

  enum class Section { none, interface, peer };
  Section section = Section::none;
  bool peer_seen = false;
  WireGuardConfig config;
  bool have_private = false, have_public = false, have_psk = false, have_keepalive = false;
  bool have_address = false, have_dns = false, have_allowed = false, have_endpoint = false;

  std::string_view rest = text;
  std::string_view line;
  while (next_line(rest, line)) {
    // Cuts at '#' anywhere in the line, not just at its start; the Base64 alphabet has no '#', so
    // a key is never shortened.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_line_space(line);
    if (line.empty()) continue;

    if (line.front() == '[') {
      if (line == "[Interface]") {
        // [Interface] may come again and simply switches back, while a second [Peer] is refused.
        // The have_ flags span the whole text, so repeating the section cannot repeat a key.
        section = Section::interface;
      } else if (line == "[Peer]" && !peer_seen) {
        section = Section::peer;
        peer_seen = true;
      } else {
        return invalid();
      }
      continue;
    }
    // Splits at the first '=', which leaves the padding '=' of a Base64 key in the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || section == Section::none) return invalid();
    const std::string_view key = trim_line_space(line.substr(0, eq));
    const std::string_view value = trim_line_space(line.substr(eq + 1));

    // Marks a key as seen and fails on the second time, so a duplicate is an error and not a
    // silent override.
    auto once = [](bool& seen) {
      if (seen) return false;
      seen = true;
      return true;
    };
    if (section == Section::interface) {
      if (key == "PrivateKey") {
        auto k = parse_key(value);
        if (!once(have_private) || !k) return invalid();
        config.private_key = *k;
      } else if (key == "Address") {
        auto list = parse_network_list(value);
        if (!once(have_address) || !list) return invalid();
        config.addresses = std::move(*list);
      } else if (key == "DNS") {
        auto list = parse_ipv4_list(value);
        if (!once(have_dns) || !list) return invalid();
        // These two are accepted and dropped: their values are not checked and may even repeat.
        config.dns_servers = std::move(*list);
      } else if (key != "MTU" && key != "ListenPort") {
        return invalid();
      }
    } else {
      if (key == "PublicKey") {
        auto k = parse_key(value);
        if (!once(have_public) || !k) return invalid();
        config.peer.public_key = *k;
      } else if (key == "PresharedKey") {
        auto k = parse_key(value);
        if (!once(have_psk) || !k) return invalid();
        config.peer.preshared_key = *k;
      } else if (key == "AllowedIPs") {
        auto list = parse_network_list(value);
        if (!once(have_allowed) || !list) return invalid();
        config.peer.allowed_ips = std::move(*list);
      } else if (key == "Endpoint") {
        // Both tests come before the resolver, so neither a duplicate nor an overlong value sets
        // off a query.
        if (!once(have_endpoint) || value.size() > kMaxEndpointText) return invalid();
        auto endpoint = resolve(value);
        // The resolver's own code is passed on, which lets callers tell a failed lookup from a
        // malformed text.
        if (!endpoint) return std::unexpected(endpoint.error());
        config.peer.endpoint = *endpoint;
      } else if (key == "PersistentKeepalive") {
        // A leading '+' is allowed here only: "+25" gives 25. 0 is stored as 0, which differs from
        // a missing line, and words such as "off" are refused.
        auto seconds = parse_decimal(value, 65'535, true);
        if (!once(have_keepalive) || !seconds) return invalid();
        config.peer.persistent_keepalive = static_cast<std::uint16_t>(*seconds);
      } else {
        return invalid();
      }
    }
  }

  if (!have_private) return invalid();
  const auto first_v4 = std::find_if(config.addresses.begin(), config.addresses.end(),
                                     [](const IpNetwork& n) { return std::holds_alternative<Ipv4>(n.address); });
  if (first_v4 == config.addresses.end()) return invalid();
  // A missing DNS line leaves the list empty and is caught here, so have_dns serves only to detect
  // duplicates; Address and AllowedIPs work the same way.
  if (config.dns_servers.empty() || config.dns_servers.size() > 4) return invalid();
  if (config.addresses.size() > 4) return invalid();
  if (config.peer.allowed_ips.empty() || config.peer.allowed_ips.size() > 8) return invalid();
  const bool default_v4 = std::any_of(config.peer.allowed_ips.begin(), config.peer.allowed_ips.end(),
                                      [](const IpNetwork& n) {
                                        return std::holds_alternative<Ipv4>(n.address) && n.prefix_length == 0;
                                      });
  if (!default_v4) return invalid();
  if (!have_endpoint || !is_usable_endpoint(config.peer.endpoint)) return invalid();
  if (!have_public) return invalid();
  config.tunnel_ipv4 = std::get<Ipv4>(first_v4->address);
  return config;
}

Result<WireGuardConfig> prepare_wireguard_configuration(const control_api::ControlApi& api,
                                                        const std::filesystem::path& service_dir,
                                                        std::string_view location_id,
                                                        const SecretText& access_token, Ipv4 control_address,
                                                        const std::filesystem::path& service_program,
                                                        const BootstrapFilters& bootstrap,
                                                        const control_api::ResolveEndpointHost& resolve) {
  // Fetched before the bracket opens, so the DNS exception stands only while the text is parsed
  // and not during the HTTP request.
  auto fetched = fetch_wireguard_configuration(api, service_dir, location_id, access_token, control_address,
                                               kClientTimeout);
  if (!fetched) return std::unexpected(fetched.error());
  // A parse result that the bracket drops (filters not removed) wipes its keys as it goes.
  return endpoint_dns::with_bootstrap_filters<WireGuardConfig>(
      bootstrap, service_program, [&]() -> Result<WireGuardConfig> {
        auto parsed = parse_wireguard_config(fetched->configuration.view(), resolve);
        // Cleared whether or not parsing succeeded. The parsed config holds values of its own, no
        // views into this text.
        fetched->configuration.clear();
        return parsed;
      });
}

Result<HelperTunnelFields> fetch_helper_tunnel_config(const control_api::ControlApi& api,
                                                      const std::filesystem::path& service_dir,
                                                      std::string_view location_id, const SecretText& access_token,
                                                      const std::function<Result<bool>()>& is_guard_block_active,
                                                      const control_api::ResolveEndpointHost& resolve) {
  const auto blocked = is_guard_block_active();
  // A probe that fails counts as blocking, so an unknown guard state stops the test here.
  if (!blocked || *blocked) return fail("disconnect_required");
  const auto control = resolve(api.settings.host + ":" + std::to_string(api.settings.port));
  if (!control || !is_usable_control_address(*control)) return fail("control_unavailable");

  // The std::get cannot throw, because the check above lets only IPv4 through.
  auto fetched = fetch_wireguard_configuration(api, service_dir, location_id, access_token,
                                               std::get<Ipv4>(control->address), 8s);
  if (!fetched) return std::unexpected(fetched.error());
  // Resolves the endpoint without the DNS exception, which the guard check at the top makes
  // unnecessary.
  auto config = parse_wireguard_config(fetched->configuration.view(), resolve);
  fetched->configuration.clear();
  if (!config) return std::unexpected(config.error());
  return helper_tunnel_fields(*config);
}

// Carries over only what the helper's line has room for: of the addresses just the first IPv4 one
// without its prefix, and neither allowed IPs nor keepalive. Without a preshared key that field
// stays empty.
HelperTunnelFields helper_tunnel_fields(const WireGuardConfig& config) {
  HelperTunnelFields fields;
  fields.private_key = hex_of(config.private_key);
  fields.public_key = hex_of(config.peer.public_key);
  if (config.peer.preshared_key) fields.preshared_key = hex_of(*config.peer.preshared_key);
  fields.endpoint = endpoint_to_string(config.peer.endpoint);
  fields.address = config.tunnel_ipv4.to_string();
  for (const Ipv4& server : config.dns_servers) fields.dns.push_back(server.to_string());
  return fields;
}

}  // namespace vuvo::wireguard
