#pragma once
// The answers of the provider's control API (tunnel configuration, public address) and DNS filter API
// (filter profile), and their readers.
//
// The readers are lenient only where the provider may grow its answers: an unknown top-level key is
// skipped (its value must still be well-formed JSON), while a repeated key, a wrong type, a missing
// member, nesting deeper than 127 or invalid UTF-8 refuse the whole body. Nested `Categories` keep
// their own strict rules. The array form holds exactly one element per member.
//
// Callers map every read error onto their own code and never show the message. Secret members are
// SecretText; the callers still wipe the body buffer they read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dns_filtering/dns_filtering.h"
#include "support/error.h"
#include "support/secret.h"

namespace vuvo::service_protocol {

struct Credentials {
  SecretText username;
  SecretText password;
};

// The configuration endpoint's answer for an OpenVPN transport.
struct Config {
  std::string protocol;
  std::string config_format;
  SecretText configuration;
  Credentials credentials;
};

// The configuration endpoint's answer for WireGuard.
struct ConfigResponse {
  std::string protocol;
  std::string config_format;
  SecretText configuration;
};

struct PublicIpResponse {
  std::string public_ip;
};

struct FilterProfileReply {
  std::string profile_id;
  Categories categories;
  std::uint64_t revision = 0;
  std::string doh_url;
  std::string expires_at;
  bool filters_available = false;
  bool credential_active = false;
  std::optional<SecretText> dns_token;  // absent when missing or null
};

Result<Config> read_config(std::string_view body);
Result<ConfigResponse> read_config_response(std::string_view body);
Result<PublicIpResponse> read_public_ip_response(std::string_view body);
Result<FilterProfileReply> read_filter_profile_reply(std::string_view body);

}  // namespace vuvo::service_protocol
