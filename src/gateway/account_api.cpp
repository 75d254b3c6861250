#include "gateway/account_api.h"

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

}  // namespace vuvo::gateway
