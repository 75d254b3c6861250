#pragma once
// The gate between a decoded envelope and the connection manager. The service answers every class
// other than `valid` with `invalid_request`; the desktop program runs the same checks before it sends.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "service_protocol/request.h"

namespace vuvo::service_protocol {

enum class ValidationClass : std::uint8_t {
  unsupported_version = 0,
  invalid_target = 1,  // location ids and lists, DNS, connect's filter intent, update, deny_outer
  invalid_transport_policy = 2,
  invalid_credentials = 3,  // tokens, account key, filter intent and revision, speed credential
  invalid_port = 4,
  invalid_rotation = 5,
  valid = 255,
};

// The first failing check decides the class; the clock is read only for start_throughput_test.
ValidationClass validate_request(const RequestEnvelope& envelope, const platform::Clock& clock);

// `prefix` followed by exactly 24 characters of A-Z a-z 0-9 _ -.
bool is_prefixed_id(std::string_view text, std::string_view prefix);
bool is_location_id(std::string_view text);
bool is_port_id(std::string_view text);
// Exactly 43 id characters (access and refresh tokens).
bool is_access_token(std::string_view text);
bool has_invalid_location_id(std::span<const std::string> ids);
bool has_invalid_or_repeated_location_id(std::span<const std::string> ids);

// 64 hexadecimal characters in either case.
bool is_installer_digest(std::string_view text);
// At most 64 bytes and a Semantic Versioning 2.0.0 version.
bool is_update_version(std::string_view text);
// Not empty once Unicode white space is trimmed from both ends; at most 4096 bytes as received; no C0
// control, DEL or C1 control anywhere; well-formed UTF-8.
bool is_account_key(std::string_view text);
// The text without the Unicode white space at both ends (a view into it). Stops at the first byte
// that is not well-formed UTF-8, which is kept.
std::string_view trim_unicode_white_space(std::string_view text);
// 16 to 1024 bytes of printable ASCII without the space.
bool is_speed_credential(std::string_view text);

// The desktop program's gates for untrusted secret text (the account API's tokens, the account key
// the user typed, the speed-test credential): the same rules as above, but they take the text over
// and, when they refuse it, wipe it before it is released. A refusal says nothing of why.
std::optional<SecretText> parse_session_token(SecretText text);
// The key is kept as given, white space around it included.
std::optional<SecretText> parse_account_key(SecretText text);
std::optional<SecretText> parse_speed_credential(SecretText text);

}  // namespace vuvo::service_protocol
