#include "gateway/account_api.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vuvo::gateway {

platform::HttpsClientSettings account_client_settings(const AccountApiSettings& api,
                                                      std::optional<std::string> pinned_address) {
  platform::HttpsClientSettings s;
  s.host = api.host;
  s.port = api.port;
  s.pinned_address = pinned_address ? std::move(pinned_address) : api.resolve_address;
  s.ca_file = api.ca_file;
  s.reuse_connections = false;
  // The 20 s cover the whole exchange; connecting may take all of it.
  s.total_timeout = std::chrono::seconds(20);
  s.connect_timeout = std::chrono::seconds(20);
  return s;
}

Result<std::shared_ptr<platform::HttpsClient>> build_account_client(platform::HttpsConnector& connector,
                                                                    const AccountApiSettings& api,
                                                                    std::optional<std::string> pinned_address) {
  auto client = connector.open(account_client_settings(api, std::move(pinned_address)));
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<platform::HttpsClient>(std::move(*client));
}

std::string api_path(std::string_view relative) {
  std::string path(kApiBasePath);
  path.append(relative);
  return path;
}

Result<SecretBytes> authorised_get(platform::HttpsClient& client, std::string_view relative,
                                   const SecretText& access_token, std::size_t cap) {
  platform::HttpsRequest request;
  request.path = api_path(relative);
  request.bearer_token = &access_token;
  request.max_body_bytes = cap;
  auto response = client.send(request);
  if (!response) {
    const std::string& code = response.error().code;
    // A 2xx status arrived and its body did not (or came too large): the answer is unreadable.
    if (code == "read_failed" || code == "response_too_large") {
      return fail("invalid_response", response.error().message);
    }
    return fail("transient", response.error().message);
  }
  if (response->status == 401) return fail("rejected", "the account API refused the access token");
  if (response->status < 200 || response->status > 299) {
    return fail("transient", "the account API answered status " + std::to_string(response->status));
  }
  return std::move(response->body);
}

desktop_runtime::Task<Result<Result<platform::HttpsResponse>>> send_on_pool(desktop_runtime::BlockingPool& pool,
                                                                            PooledSend send) {
  // Shared, not moved into the job: the request points into this very object.
  auto owned = std::make_shared<PooledSend>(std::move(send));
  owned->request.bearer_token = owned->bearer_token ? &*owned->bearer_token : nullptr;
  owned->request.body = owned->body ? &*owned->body : nullptr;
  auto job = [owned]() -> Result<platform::HttpsResponse> {
    if (owned->deadline) {
      const auto left = *owned->deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return fail("send_failed", "the time limit ran out before the request");
      }
      // The client's own limit reaches a little past the deadline. The client counts in whole
      // milliseconds on a clock of its own and gives up up to a millisecond before its limit, so a
      // limit of exactly what was left ended a stalled exchange just before the deadline, and the
      // failure read as an ordinary one instead of the time-out it was. Past it, the deadline ends
      // the run first and the abandoned exchange follows within the grace.
      const auto limit = std::chrono::ceil<std::chrono::milliseconds>(left) + kDeadlineGrace;
      owned->request.timeout = owned->request.timeout ? std::min(*owned->request.timeout, limit) : limit;
    }
    return owned->client->send(owned->request);
  };
  auto task = pool.run(std::move(job));
  co_return co_await std::move(task);
}

}  // namespace vuvo::gateway
