#pragma once
// The speed-test grant of the account API ("speedtest/authorize"): its request body, the reply
// records, read strictly (an undeclared key is refused here, unlike the other account answers), and
// the values a grant must carry before its credential goes to the service.
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.h"
#include "support/secret.h"

namespace vuvo::gateway {

inline constexpr std::string_view kSpeedGrantBody = R"({"platform":"windows"})";

struct SpeedLimits {
  std::uint64_t max_request_bytes = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint32_t max_requests = 0;
  std::uint32_t max_concurrent_streams = 0;
};

struct SpeedGrantReply {
  SecretText grant;
  std::uint64_t expires_at = 0;  // Unix seconds
  SpeedLimits limits;
  std::uint32_t cooldown_seconds = 0;
};

// What the throughput test request carries of a usable grant.
struct UsableGrant {
  SecretText speed_credential;
  std::uint64_t speed_expires_at = 0;
};

Result<SpeedGrantReply> read_speed_grant_reply(std::string_view body);

// The grant taken over when it is usable at `now_unix` (none for a clock before 1970: pass nullopt);
// otherwise none, and the grant is wiped as the reply is dropped.
std::optional<UsableGrant> usable_grant(SpeedGrantReply reply, std::optional<std::uint64_t> now_unix);

}  // namespace vuvo::gateway
