/*
 * Parses transport policies, caches the latest with its fetch time, and decides which one is in
 * force. A fetched body goes through parse_transport_policy and then check_policy_revision, which
 * updates the state in memory; writing it to disk is a separate call to
 * store_cached_transport_policy. On the way back, load_cached_transport_policy treats any unusable
 * file as no cache, and effective_transport_policy then supplies the default.
 */
#include "desktop_state/transport_policy_cache.h"

#include <array>

namespace vuvo::desktop {
namespace fs = std::filesystem;

bool is_fresh_cached_policy(const CachedPolicy& cached, std::uint64_t now) {
  // The first test keeps the unsigned subtraction from wrapping when the clock has gone back.
  // Fetched at 1000 with a lifetime of 300, a policy is fresh from 1000 to 1299 and stale at 1300;
  // a lifetime of 0 is never fresh.
  return cached.fetched_at <= now && now - cached.fetched_at < cached.policy.cache_ttl_seconds;
}

Result<TransportPolicy> parse_transport_policy(std::string_view body) {
  if (body.size() > kTransportPolicyMaxBytes) return fail("invalid_transport_policy", "body too large");
  auto doc = json::parse(body);
  if (!doc) return fail("invalid_transport_policy", doc.error().code);
  auto policy = read_transport_policy(*doc, /*empty_object_is_null=*/false);
  if (!policy) return fail("invalid_transport_policy", policy.error().code);
  if (!is_valid_transport_policy(*policy)) return fail("invalid_transport_policy", "policy rules");
  policy->generated_at.reset();
  return policy;
}

Result<CachedPolicy> read_cached_policy(const json::Value& v) {
  // Both slots are dereferenced below without a null test, so both fields must stay required.
  static constexpr std::array<json::Field, 2> kFields = {{{"policy"}, {"fetched_at"}}};
  auto slots = json::read_record(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  auto policy = read_transport_policy(*(*slots)[0], /*empty_object_is_null=*/false);
  if (!policy) return std::unexpected(policy.error());
  auto fetched_at = json::as_u64(*(*slots)[1]);
  if (!fetched_at) return std::unexpected(fetched_at.error());
  // Never kept, as for a fetched policy: a cached generated_at would make every later fetch of the
  // same revision (which arrives without one) compare unequal and be refused.
  policy->generated_at.reset();
  return CachedPolicy{std::move(*policy), *fetched_at};
}

// The member names must match kFields in read_cached_policy, which reads this text back.
std::string cached_policy_json_text(const CachedPolicy& cached) {
  std::string text;
  text.reserve(128);
  text += "{\"policy\":";
  transport_policy_json_text(cached.policy, text);
  text += ",\"fetched_at\":";
  text += std::to_string(cached.fetched_at);
  text += '}';
  return text;
}

// Expiry is not tested: a policy past its lifetime is still returned, and is_fresh_cached_policy
// tells whether to fetch again.
std::optional<CachedPolicy> load_cached_transport_policy(platform::StateFiles& files, const fs::path& path,
                                                         std::uint64_t now) {
  auto size = files.file_size(path);
  if (!size || *size > kTransportPolicyMaxBytes) return std::nullopt;
  auto text = files.read(path, kTransportPolicyMaxBytes);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  auto cached = read_cached_policy(*doc);
  if (!cached || !is_valid_transport_policy(cached->policy)) return std::nullopt;
  // A fetch time in the future gives no usable age, so the entry is dropped.
  if (cached->fetched_at > now) return std::nullopt;
  return std::move(*cached);
}

Result<void> store_cached_transport_policy(platform::StateFiles& files, const CachedPolicy& cached,
                                           const fs::path& path) {
  if (path.parent_path().empty()) return fail("invalid_input", "no folder in " + path.string());
  fs::path temp = path;
  temp.replace_extension("tmp");
  return platform::replace_whole_file(files, path, temp, cached_policy_json_text(cached));
}

// Returns true when the policy in force changes, including the first one, and false when the same
// revision is confirmed. On either error the state stays untouched.
Result<bool> check_policy_revision(PolicyCacheState& state, TransportPolicy fetched, std::uint64_t now) {
  if (!is_valid_transport_policy(fetched)) return fail("invalid_transport_policy");
  if (state.cached && state.cached->policy.policy_revision == fetched.policy_revision) {
    // One revision names one policy: the same name with other content is a server fault, and the
    // policy in force stays as it was.
    if (!(state.cached->policy == fetched)) return fail("inconsistent_transport_revision");
    // The content is equal, but the new time restarts the policy's lifetime.
    state.cached = CachedPolicy{std::move(fetched), now};
    state.last_fetch_result = "fetched";
    return false;
  }
  state.cached = CachedPolicy{std::move(fetched), now};
  state.last_fetch_result = "fetched";
  return true;
}

TransportPolicy effective_transport_policy(const std::optional<CachedPolicy>& cached) {
  // A stale policy still applies; the default serves only when nothing is cached.
  return cached ? cached->policy : default_transport_policy();
}

}  // namespace vuvo::desktop
