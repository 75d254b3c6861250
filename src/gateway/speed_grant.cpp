/*
 * Asks the account API for a speed-test grant and turns the answer into a credential with its
 * expiry, or into one error code. authorize_speed_test runs the exchange on the pool and sorts out
 * transport failures and statuses. A 2xx answer then goes to accept_speed_grant, which checks
 * headers and size before read_speed_grant_reply parses the body and usable_grant compares its
 * values. The current time is passed in as a number, so these checks can run without a clock or a
 * connection.
 */
#include "gateway/speed_grant.h"

#include <array>
#include <utility>

#include "gateway/account_api.h"
#include "gateway/session.h"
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
  // The order here decides which slot each index below reads, so an entry moved in the table needs
  // its index moved too.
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

bool is_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // An empty or all-blank text ends here; otherwise first would be npos and substr would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Whole seconds since 1970; none for a clock set before it.
std::optional<std::uint64_t> unix_now(const platform::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // Tested before the cast, which rounds toward zero: half a second before 1970 would come out as
  // 0, and earlier times would wrap to huge numbers.
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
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

// With now at 1000, an expires_at of 1090 is refused, 1091 to 1185 is accepted and 1186 is
// refused. The limits and the cooldown must equal the constants exactly, so a smaller budget is
// refused just like a larger one.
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
  // The move takes only the grant out of reply: expires_at can still be read below, reply.grant
  // cannot.
  auto credential = service_protocol::parse_speed_credential(std::move(reply.grant));
  if (!credential) return std::nullopt;
  return UsableGrant{std::move(*credential), reply.expires_at};
}

bool forbids_storing(const std::vector<platform::HttpHeader>& headers) {
  for (const platform::HttpHeader& header : headers) {
    if (header.name != "cache-control") continue;
    // Only the first one counts: a later header cannot make up for the first.
    if (!is_header_text(header.value)) return false;
    std::string_view rest = header.value;
    while (true) {
      const auto comma = rest.find(',');
      // For "max-age=0, no-store" the first pass compares "max-age=0", the second " no-store"
      // without its blank, which matches. "No-Store" or "no-store=1" would not. Without a comma,
      // substr runs to the end, so the last part is compared before the loop gives up.
      if (trim_blanks(rest.substr(0, comma)) == "no-store") return true;
      if (comma == std::string_view::npos) return false;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<UsableGrant> accept_speed_grant(const platform::HttpsResponse& answer, std::optional<std::uint64_t> now_unix) {
  // Comes before parsing, so an answer that may be cached is refused without its credential being
  // read out.
  if (!forbids_storing(answer.headers)) return fail("invalid_response", "the grant answer lets a cache keep it");
  // authorize_speed_test sets the same cap on its request, but this function checks whatever
  // answer it is given. Exactly 8192 bytes still pass.
  if (!answer.body_complete || answer.body.size() > kSpeedGrantBodyCap) {
    return fail("invalid_response", "the grant answer is too large");
  }
  auto reply = read_speed_grant_reply(answer.body.view());
  if (!reply) return fail("invalid_response", "the grant answer is unreadable");
  auto usable = usable_grant(std::move(*reply), now_unix);
  if (!usable) return fail("invalid_response", "the grant is not usable");
  return std::move(*usable);
}

desktop_runtime::Task<Result<UsableGrant>> authorize_speed_test(GatewayState& state, const SecretText& access_token) {
  auto client_task = guarded_api_client(state);
  auto client = co_await std::move(client_task);
  if (!client) co_return std::unexpected(client.error());
  PooledSend send;
  send.client = std::move(*client);
  send.request.method = "POST";
  send.request.path = api_path(kSpeedGrantPath);
  send.request.content_type = "application/json";
  send.request.max_body_bytes = kSpeedGrantBodyCap;
  // access_token is a reference first read after a co_await, so the caller must keep it alive
  // while this coroutine is suspended.
  send.bearer_token = access_token;
  send.body = SecretText(kSpeedGrantBody);
  auto task = send_on_pool(state.deps.pipe.pool, std::move(send));
  auto sent = co_await std::move(task);
  // The result has two layers: the outer one fails when the job could not be run, the inner one
  // when the exchange itself failed.
  if (!sent) co_return fail("transient", "the authorisation request could not be run");
  if (!*sent) {
    const std::string& code = sent->error().code;
    if (code == "read_failed") co_return fail("transient", "the grant answer could not be read");
    if (code == "response_too_large") co_return fail("invalid_response", "the grant answer is too large");
    co_return fail("speedtest_network_unavailable", sent->error().message);
  }
  const platform::HttpsResponse& answer = **sent;
  if (answer.status < 200 || answer.status > 299) {
    if (answer.status == 401 || answer.status == 403) co_return fail("speedtest_session_rejected", "authorisation refused");
    if (answer.status == 429) co_return fail("speedtest_cooldown", "authorisation refused for now");
    co_return fail("speedtest_unavailable", "authorisation answered status " + std::to_string(answer.status));
  }
  // The clock is read after the answer has arrived, so time spent waiting for it counts against
  // the grant's remaining validity.
  co_return accept_speed_grant(answer, unix_now(state.deps.clock));
}

}  // namespace vuvo::gateway
