#pragma once
// wireguard-go's text control protocol: the "set=1" request built from an adapter configuration, the
// "get=1" answer read back into peer states, and one exchange over the control socket. Requests and
// answers carry keys, so they only ever live in secret storage.
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/wireguard_driver.h"
#include "support/error.h"
#include "support/secret.h"

namespace vuvo::platform::wg_uapi {

inline constexpr std::size_t kMaxAnswerBytes = 256 * 1024;

// The whole "set=1" request, blank line included. Error "invalid_parameter" for a key of the wrong
// length.
Result<SecretText> set_request(const WireGuardConfiguration& configuration);

// The answer's "errno=" value (0 on success). Error "protocol_error" when there is none.
Result<int> answer_errno(std::string_view answer);

// The peers of a "get=1" answer in their order. Error "protocol_error".
Result<std::vector<WireGuardPeerStatus>> parse_peers(std::string_view answer);

// Sends the request and reads the answer up to its closing blank line. Errors "not_found" (no socket),
// "timeout", "io_error", "too_large".
Result<SecretText> exchange(const std::filesystem::path& socket, std::string_view request,
                            std::chrono::milliseconds timeout);

}  // namespace vuvo::platform::wg_uapi
