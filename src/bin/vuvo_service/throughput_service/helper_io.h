#pragma once
// The two pure pieces of the service's exchange with the throughput helper: the input line it writes
// to the helper's standard input and the check of each result the helper prints. Nothing the helper
// prints reaches the desktop program unchecked: the speeds are computed here, numbers pass limits and
// texts are copied only when they match a fixed value or form.
#include <optional>
#include <string_view>

#include "support/error.h"
#include "support/json.h"
#include "support/secret.h"
#include "wireguard/config_fetch.h"

namespace vuvo::throughput_service {

// The helper's input record: the grant's tunnel fields plus `token`, `grant_expires_at` and
// `deny_outer`, which the runner fills from the request.
using HelperInput = wireguard::HelperTunnelFields;

inline constexpr std::uint64_t kMaxHelperBytes = 134'217'728;  // 128 MiB
inline constexpr double kMaxHelperSeconds = 30.0;
inline constexpr double kMinCompletedSeconds = 2.0;

// Appends the compact object {private_key, public_key, preshared_key, endpoint, address, dns, token,
// grant_expires_at, deny_outer} in that order. The caller adds the line feed and wipes the buffer
// after writing it (it is secret storage, so every copy made while growing is wiped too).
Result<void> write_helper_input(const HelperInput& input, SecretText& out);

// The phase text when it is one of the four the runner passes on.
std::optional<std::string_view> accepted_helper_phase(std::string_view phase);

// Exactly three ASCII capital letters.
bool is_location_code(std::optional<std::string_view> text);

// Checks one non-progress value from the helper and builds the sanitised result object (keys in byte
// order). The only error is "invalid_helper_result".
Result<json::Reply> parse_helper_result(const json::Value& value);

// What one line the helper printed means. A line that is not JSON, and a progress line whose phase
// is not one of the four, mean nothing; a progress line gives its phase; any other value goes
// through parse_helper_result, whose refusal is the error.
struct HelperLine {
  std::optional<std::string_view> phase;  // one of the accepted phase texts (static storage)
  std::optional<json::Reply> result;
};
Result<HelperLine> read_helper_line(std::string_view line);

}  // namespace vuvo::throughput_service
