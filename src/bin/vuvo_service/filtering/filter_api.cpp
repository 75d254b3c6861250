/*
 * Sends HTTPS requests to the filter API over pooled connections and turns profile calls into
 * checked replies. A pool starts with one client, pinned to the resolver address, and opens others
 * with the same settings when no idle one is left. A profile call takes the intent, access token
 * and client from the filter state, so these must be set first. It maps transport and status
 * failures to its own error codes and passes a reply on only after its fields have been checked.
 */
#include "filtering/filter_api.h"

#include "filtering/filter_state.h"
#include "support/json.h"

namespace vuvo::filtering {

FilterApiClient::FilterApiClient(platform::HttpsConnector& connector, platform::HttpsClientSettings settings,
                                 std::unique_ptr<platform::HttpsClient> first)
    : connector_(connector), settings_(std::move(settings)) {
  if (first) idle_.push_back(std::move(first));
}

// The mutex is held only while a client is taken out or put back. In between, this call alone owns
// the client, so several requests can run at once.
Result<platform::HttpsResponse> FilterApiClient::send(const platform::HttpsRequest& request) {
  std::unique_ptr<platform::HttpsClient> client;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!client) {
    auto opened = connector_.open(settings_);
    if (!opened) return std::unexpected(opened.error());
    client = std::move(*opened);
  }
  auto result = client->send(request);
  // A client whose exchange failed may hold a broken connection; a fresh one is opened next time.
  if (result) {
    std::lock_guard lock(mutex_);
    // With four idle clients already kept, this one is destroyed when the call returns.
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(client));
  }
  return result;
}

Result<std::unique_ptr<FilterApiClient>> build_filter_api_client(platform::HttpsConnector& connector,
                                                                 const FilterSettings& settings,
                                                                 std::optional<Ipv4> tunnel_address) {
  platform::HttpsClientSettings s;
  s.host = settings.api_host;
  s.port = settings.api_port;
  s.pinned_address = settings.resolver_address.to_string();
  if (tunnel_address) s.local_address = tunnel_address->to_string();
  s.ca_file = settings.ca_file;
  s.connect_timeout = settings.request_limit;
  s.total_timeout = settings.request_limit;
  // Opening the first client here lets a failure show while building, before the caller stores
  // anything.
  auto first = connector.open(s);
  if (!first) return fail("dns_unavailable", "filter API client: " + first.error().code);
  return std::make_unique<FilterApiClient>(connector, std::move(s), std::move(*first));
}

namespace {

std::string_view method_name(ApiMethod m) {
  switch (m) {
    case ApiMethod::get:
      return "GET";
    case ApiMethod::post:
      return "POST";
    case ApiMethod::put:
      return "PUT";
  }
  return "GET";
}

// The base path of the API; the host part of the base URL is the client's own.
std::string api_path(std::string_view path) { return "/api/v1" + std::string(path); }

}  // namespace

Result<service_protocol::FilterProfileReply> call_filter_profile_api(const FilterState& state,
                                                                      const FilterSettings& settings,
                                                                      std::string_view path, ApiMethod method,
                                                                      const std::optional<Categories>& body,
                                                                      std::optional<std::uint64_t> revision) {
  // Three missing prerequisites give three different codes, so the caller can tell a missing
  // intent, session or client apart without any request being sent.
  if (!state.intent) return fail("profile_unavailable", "no filter intent stored");
  if (!state.access_token) return fail("session_unavailable", "no access token stored");
  if (!state.client) return fail("dns_unavailable", "no filter API client");

  platform::HttpsRequest request;
  request.method = std::string(method_name(method));
  request.path = api_path(path);
  request.bearer_token = &*state.access_token;
  request.headers.push_back({"X-Vuvo-Installation-ID", state.intent->installation_id});
  request.headers.push_back({"Accept", "application/json"});
  // Declared outside the block because the request keeps only a pointer to it; it must live until
  // the send has returned.
  SecretText body_text;
  if (body) {
    body_text = SecretText(json::dump(categories_to_record(*body)));
    request.body = &body_text;
    request.content_type = "application/json";
  }
  // The revision goes out as a quoted entity tag, 7 as "7" with its quotes. Status 412, the failed
  // precondition, is reported below as a conflict.
  if (revision) request.headers.push_back({"If-Match", "\"" + std::to_string(*revision) + "\""});
  request.max_body_bytes = kMaxProfileReplyBytes;

  auto response = state.client->send(request);
  if (!response) {
    // Only a 2xx answer is read against the cap, and only 200 has a body we read.
    if (response.error().code == "response_too_large") return fail("invalid_profile", "reply above 16384 bytes");
    return fail("profile_unavailable", "filter API exchange failed: " + response.error().code);
  }
  switch (response->status) {
    case 200:
      break;
    case 401:
    // Both statuses concern the session and not the profile, so they get a code of their own.
    case 403:
      return fail("session_rejected", "filter API status " + std::to_string(response->status));
    case 412:
      return fail("profile_conflict", "filter API status 412");
    case 429:
      return fail("profile_rate_limited", "filter API status 429");
    default:
      return fail("profile_unavailable", "filter API status " + std::to_string(response->status));
  }
  auto reply = service_protocol::read_filter_profile_reply(response->body.view());
  if (!reply) return fail("invalid_profile", "filter profile reply: " + reply.error().code);
  if (reply->doh_url != settings.doh_url()) return fail("invalid_profile", "unexpected DoH URL");
  // The prefix takes 8 characters, so 32 more must follow it.
  if (reply->profile_id.size() != 40 || !reply->profile_id.starts_with("profile_")) {
    return fail("invalid_profile", "profile id form");
  }
  if (reply->revision == 0) return fail("invalid_profile", "revision 0");
  return reply;
}

}  // namespace vuvo::filtering
