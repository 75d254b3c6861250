#pragma once
// The filtering state behind the state lock, and the profile API call that reads it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dns_filtering/dns_filtering.h"
#include "filtering/filter_api.h"
#include "service_protocol/api_records.h"
#include "support/secret.h"

namespace vuvo::filtering {

struct FilterTunnel {
  std::uint64_t luid = 0;
  Ipv4 address;
};

struct FilterState {
  std::optional<FilterTunnel> tunnel;
  std::optional<std::uint64_t> revision;
  std::optional<std::string> profile_id;
  std::optional<std::string> expires_at;
  std::optional<std::string> error;
  std::uint64_t rotations = 0;
  Categories desired;
  std::optional<Categories> applied;
  bool active = false;  // computed when a reply is described; never set here
  bool available = false;
  std::optional<Qualification> qualification;  // never set by the service
  Status status = Status::off;
  std::optional<Intent> intent;
  std::optional<SecretText> access_token;
  std::optional<SecretText> dns_token;  // 64 lowercase hex digits
  std::chrono::system_clock::time_point last_renewal_attempt;
  std::optional<std::chrono::system_clock::time_point> credential_expiry;
  std::unique_ptr<FilterApiClient> client;
  std::chrono::seconds renewal_backoff{1};
};

enum class ApiMethod { get, post, put };

inline constexpr std::string_view kEnsurePath = "/profile/ensure";
inline constexpr std::string_view kRotatePath = "/profile/rotate-dns-token";
inline constexpr std::string_view kProfilePath = "/profile";
inline constexpr std::size_t kMaxProfileReplyBytes = 16'384;

// One call of the DNS filter API with the stored intent, access token and client. Errors:
// "profile_unavailable" (no intent; transport failure; a status without its own code),
// "session_unavailable", "dns_unavailable" (preconditions), "session_rejected" (401, 403),
// "profile_conflict" (412), "profile_rate_limited" (429), "invalid_profile" (200 with a body that is
// too large or not an acceptable reply). The state is not changed.
Result<service_protocol::FilterProfileReply> call_filter_profile_api(const FilterState& state,
                                                                      const FilterSettings& settings,
                                                                      std::string_view path, ApiMethod method,
                                                                      const std::optional<Categories>& body,
                                                                      std::optional<std::uint64_t> revision);

}  // namespace vuvo::filtering
