// The DNS-over-HTTPS exchange and the handling of one forwarded query.
#include <charconv>
#include <shared_mutex>

#include "filtering/filter_context.h"

namespace vuvo::filtering {
namespace {

constexpr std::size_t kMaxDohAnswer = 65'535;

// The comparison is exact, so callers pass names in lower case. The pointer is into the response
// and is valid only as long as that lives.
const platform::HttpHeader* find_header(const platform::HttpsResponse& response, std::string_view name) {
  for (const platform::HttpHeader& h : response.headers) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// The revision header as a number; a value with anything outside visible ASCII counts as absent.
std::optional<std::uint64_t> revision_header(const platform::HttpsResponse& response) {
  const platform::HttpHeader* h = find_header(response, "x-vuvo-profile-revision");
  if (h == nullptr || h->value.empty()) return std::nullopt;
  for (char c : h->value) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = h->value.data() + h->value.size();
  const auto [ptr, ec] = std::from_chars(h->value.data(), end, value);
  // Requires the whole value to be one number: "7x" stops before the end and an overflowing value
  // sets the error, so both count as absent.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool any_on(const Categories& c) {
  return c.ads || c.tracking || c.malware || c.gambling || c.adult_content || c.social_media;
}

}  // namespace

// The local checks come before the send, so a query does not leave unless the tunnel, the route
// and the credential all hold. The error code matters to the caller: "dns_unavailable" withdraws
// filtering, while "invalid_dns_message" fails just this one query.
Result<DnsBytes> query_doh(const FilterEnvironment& env, const FilterState& state,
                           std::span<const std::uint8_t> query) {
  if (!is_valid_dns_query(query)) return fail("invalid_dns_message", "not an acceptable query");
  if (!state.tunnel) return fail("dns_unavailable", "no tunnel");
  const Result<bool> complete = env.network.is_tunnel_protection_complete();
  if (!complete || !*complete) return fail("dns_unavailable", "tunnel protection incomplete");
  const std::optional<std::uint32_t> index = env.network.interface_index(state.tunnel->luid);
  if (!index || *index == 0 || env.network.best_interface(env.settings.resolver_address) != index) {
    return fail("dns_unavailable", "resolver not routed through the tunnel");
  }
  if (!state.credential_expiry || *state.credential_expiry <= env.clock.system_now()) {
    return fail("dns_unavailable", "DNS credential expired");
  }
  if (!state.dns_token || !state.client) return fail("dns_unavailable", "no DNS credential or client");

  const SecretText body(std::string_view(reinterpret_cast<const char*>(query.data()), query.size()));
  platform::HttpsRequest request;
  request.method = "POST";
  request.path = "/dns-query";
  request.bearer_token = &*state.dns_token;
  request.body = &body;
  request.content_type = "application/dns-message";
  request.headers.push_back({"Accept", "application/dns-message"});
  // One byte above the accepted size. Whether the client's cap or the size test below catches a
  // longer answer, the result is "invalid_dns_message".
  request.max_body_bytes = kMaxDohAnswer + 1;

  auto response = state.client->send(request);
  if (!response) {
    if (response.error().code == "response_too_large") return fail("invalid_dns_message", "DoH answer too large");
    return fail("dns_unavailable", "DoH exchange failed: " + response.error().code);
  }
  // A resolver that refuses this one message says nothing about the path or the credential; any
  // local program can send such a query, and it must not be able to take filtering down with it.
  if (response->status == 400 || response->status == 413 || response->status == 415) {
    return fail("invalid_dns_message", "DoH resolver refused the query: " + std::to_string(response->status));
  }
  if (response->status != 200) return fail("dns_unavailable", "DoH status " + std::to_string(response->status));
  const platform::HttpHeader* type = find_header(*response, "content-type");
  if (type == nullptr || type->value != "application/dns-message") {
    return fail("dns_unavailable", "DoH content type");
  }
  const std::optional<std::uint64_t> revision = revision_header(*response);
  // With revision 7 stored, a missing header or an 8 is refused. With none stored, the answer must
  // not carry a revision either.
  if (state.revision ? revision != state.revision : revision.has_value()) {
    return fail("dns_unavailable", "DoH profile revision differs");
  }
  const platform::HttpHeader* filtering = find_header(*response, "x-vuvo-filtering");
  // "off" is expected both before a profile has been applied and when all its categories are off.
  const std::string_view expected = state.applied && any_on(*state.applied) ? "active" : "off";
  if (filtering == nullptr || filtering->value != expected) return fail("dns_unavailable", "DoH filtering header");

  const std::span<const std::uint8_t> answer = response->body.bytes();
  // The size test stands first because the ID and the QR bit are read from the header bytes.
  if (answer.size() < kDnsHeaderBytes || answer.size() > kMaxDohAnswer || dns_id(answer) != dns_id(query) ||
      (answer[2] & 0x80) == 0) {
    return fail("invalid_dns_message", "DoH answer is not an answer to the query");
  }
  return DnsBytes(answer.begin(), answer.end());
}

// Runs on the forwarder's workers. Each query holds the state lock for reading during its whole
// exchange, so the credential and client it uses cannot be replaced under it, while other queries
// go on in parallel.
DnsBytes FilterContext::handle_dns_query(std::span<const std::uint8_t> query) {
  const std::optional<std::size_t> question_end = is_valid_dns_query(query);
  if (!question_end) return dns_error_response(query, kRcodeFormErr);
  if (is_refused_query_type(query_type(query, *question_end))) return dns_error_response(query, kRcodeRefused);
  if (!running_.load()) return dns_error_response(query, kRcodeServFail);
  // Read before waiting for the lock, so an activation or deactivation that begins during the wait
  // or the exchange shows as a changed epoch afterwards.
  const std::uint64_t epoch = epoch_.load();
  std::shared_lock lock(state_lock_);
  if (!running_.load()) return dns_error_response(query, kRcodeServFail);
  Result<DnsBytes> answer = query_doh(environment(), state_, query);
  // Both values change without the state lock. An answer fetched for a filter session that has
  // since ended is dropped here, not handed to the program that asked.
  if (!running_.load() || epoch_.load() != epoch) return dns_error_response(query, kRcodeServFail);
  if (!answer) {
    // Only a failure of the path or the credential means filtering is no longer in force.
    if (answer.error().code == "dns_unavailable") {
      verified_.store(false);
      // The state is held for reading only, so the failure is written to the snapshot, which has
      // its own lock.
      std::lock_guard snapshot(snapshot_lock_);
      snapshot_.status = Status::unavailable;
    }
    return dns_error_response(query, kRcodeServFail);
  }
  return std::move(*answer);
}

}  // namespace vuvo::filtering
