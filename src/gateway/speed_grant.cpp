#include "gateway/speed_grant.h"

#include <array>
#include <utility>

#include "service_protocol/validation.h"
#include "support/json.h"

namespace vuvo::gateway {
namespace {

// The budget the speed-test host grants; anything else means the grant is not the one we expect.
constexpr std::uint64_t kMaxRequestBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxTotalBytes = 256ull * 1024 * 1024;
constexpr std::uint32_t kMaxRequests = 4;
constexpr std::uint32_t kMaxConcurrentStreams = 1;
constexpr std::uint32_t kCooldownSeconds = 300;
constexpr std::uint64_t kMinValidity = 90;   // exclusive
constexpr std::uint64_t kMaxValidity = 185;  // inclusive

Result<SpeedLimits> read_limits(const json::Value& value) {
  static constexpr std::array<json::Field, 4> kFields{
      {{"max_request_bytes"}, {"max_total_bytes"}, {"max_requests"}, {"max_concurrent_streams"}}};
  auto slots = json::read_record(value, kFields);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  SpeedLimits out;
  VUVO_READ_INTO(out.max_request_bytes, json::as_u64(*s[0]));
  VUVO_READ_INTO(out.max_total_bytes, json::as_u64(*s[1]));
  VUVO_READ_INTO(out.max_requests, json::as_u32(*s[2]));
  VUVO_READ_INTO(out.max_concurrent_streams, json::as_u32(*s[3]));
  return out;
}

}  // namespace

Result<SpeedGrantReply> read_speed_grant_reply(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  static constexpr std::array<json::Field, 4> kFields{{{"grant"}, {"expires_at"}, {"limits"}, {"cooldown_seconds"}}};
  auto slots = json::read_record(*doc, kFields);  // undeclared keys refused
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  SpeedGrantReply out;
  VUVO_READ_INTO(out.grant, json::as_secret(*s[0]));
  VUVO_READ_INTO(out.expires_at, json::as_u64(*s[1]));
  VUVO_READ_INTO(out.limits, read_limits(*s[2]));
  VUVO_READ_INTO(out.cooldown_seconds, json::as_u32(*s[3]));
  return out;
}

std::optional<UsableGrant> usable_grant(SpeedGrantReply reply, std::optional<std::uint64_t> now_unix) {
  if (!now_unix) return std::nullopt;
  const std::uint64_t now = *now_unix;
  // Written without sums that could wrap for a clock near the end of 64 bits.
  const bool in_window = reply.expires_at > now && reply.expires_at - now > kMinValidity &&
                         reply.expires_at - now <= kMaxValidity;
  const SpeedLimits& l = reply.limits;
  if (!in_window || l.max_request_bytes != kMaxRequestBytes || l.max_total_bytes != kMaxTotalBytes ||
      l.max_requests != kMaxRequests || l.max_concurrent_streams != kMaxConcurrentStreams ||
      reply.cooldown_seconds != kCooldownSeconds) {
    return std::nullopt;
  }
  auto credential = service_protocol::parse_speed_credential(std::move(reply.grant));
  if (!credential) return std::nullopt;
  return UsableGrant{std::move(*credential), reply.expires_at};
}

}  // namespace vuvo::gateway
