#pragma once
// The last accepted transport policy: transport-policy-v1.json in the data folder and the gateway's
// in-memory cache, with the merge of a freshly fetched policy by revision.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/state_files.h"
#include "support/error.h"
#include "support/json.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::desktop {

inline constexpr std::string_view kTransportPolicyFile = "transport-policy-v1.json";
inline constexpr std::size_t kTransportPolicyMaxBytes = 16384;

struct CachedPolicy {
  TransportPolicy policy;
  std::uint64_t fetched_at = 0;  // Unix seconds of the last fetch that confirmed it
  bool operator==(const CachedPolicy&) const = default;
};

struct PolicyCacheState {
  std::optional<std::uint64_t> last_fetch_attempt;
  std::optional<CachedPolicy> cached;
  std::string_view last_fetch_result;  // static text: "fetched", "timeout", "invalid_response", ...
  bool loaded = false;
};

// Fresh while fetched_at is not later than now and younger than the policy's cache_ttl_seconds.
// Staleness never takes a policy out of use; it only asks for a fetch.
bool is_fresh_cached_policy(const CachedPolicy& cached, std::uint64_t now);

// A fetched body: at most 16384 bytes, one strict TransportPolicy, valid; generated_at is checked
// and then dropped. Error "invalid_transport_policy".
Result<TransportPolicy> parse_transport_policy(std::string_view body);
// Both keys required, any other key refused at any depth; generated_at dropped.
Result<CachedPolicy> read_cached_policy(const json::Value& v);
// Compact, policy then fetched_at; generated_at never written.
std::string cached_policy_json_text(const CachedPolicy& cached);

// Every problem (missing, unreadable, above 16384 bytes, malformed, invalid, fetched_at after now)
// gives nullopt, silently.
std::optional<CachedPolicy> load_cached_transport_policy(platform::StateFiles& files,
                                                         const std::filesystem::path& path,
                                                         std::uint64_t now);
// Written whole through <path with extension "tmp">; the file layer's error on failure
// ("invalid_input" for a path without a folder).
Result<void> store_cached_transport_policy(platform::StateFiles& files, const CachedPolicy& cached,
                                           const std::filesystem::path& path);
// Merges a fetched policy: true when it replaced the cached one (a new revision or nothing cached),
// false when the same revision came again unchanged (only fetched_at renewed). Errors
// "invalid_transport_policy", "inconsistent_transport_revision" (the same revision with other
// content); on an error the state is untouched.
Result<bool> check_policy_revision(PolicyCacheState& state, TransportPolicy fetched, std::uint64_t now);
// The cached policy whatever its age, else the built-in one.
TransportPolicy effective_transport_policy(const std::optional<CachedPolicy>& cached);

}  // namespace vuvo::desktop
