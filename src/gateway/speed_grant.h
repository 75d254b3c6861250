#pragma once
// The speed-test grant of the account API ("speedtest/authorize"): its request body, the reply
// records, read strictly (an undeclared key is refused here, unlike the other account answers), the
// values a grant must carry before its credential goes to the service, and the exchange that asks for
// one.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop_runtime/runtime.h"
#include "platform/https.h"
#include "support/error.h"
#include "support/secret.h"

namespace vuvo::gateway {

inline constexpr std::string_view kSpeedGrantPath = "speedtest/authorize";
inline constexpr std::string_view kSpeedGrantBody = R"({"platform":"windows"})";
// A grant answer is small; anything larger is not one.
inline constexpr std::size_t kSpeedGrantBodyCap = 8192;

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

// The first `cache-control` header (names in lower case, in arrival order) is there, holds only
// printable ASCII and tabs, and one of its comma-separated parts is exactly "no-store" once the
// white space around it is gone. A credential the answer lets a cache keep is not taken.
bool forbids_storing(const std::vector<platform::HttpHeader>& headers);

// The grant in a 2xx answer whose body was read whole: the answer forbids storing, the body is at
// most kSpeedGrantBodyCap bytes, reads as the reply record and is usable at `now_unix`. Error
// "invalid_response" for every refusal; the credential is wiped before the refusal comes back.
Result<UsableGrant> accept_speed_grant(const platform::HttpsResponse& answer, std::optional<std::uint64_t> now_unix);

struct GatewayState;

// POST speedtest/authorize with the access token, through guarded_api_client. Error codes:
//   "transient"                      guarded_api_client failed, the blocking task failed, or a 2xx
//                                    body could not be read to its end
//   "speedtest_network_unavailable"  no answer came (connection, TLS, time limit)
//   "speedtest_session_rejected"     401 or 403
//   "speedtest_cooldown"             429
//   "speedtest_unavailable"          any other status outside 200-299
//   "invalid_response"               a 2xx answer that accept_speed_grant refuses (a body beyond the
//                                    cap included)
// "now" is the gateway clock's system time; a clock before 1970 takes no grant.
desktop_runtime::Task<Result<UsableGrant>> authorize_speed_test(GatewayState& state, const SecretText& access_token);

}  // namespace vuvo::gateway
