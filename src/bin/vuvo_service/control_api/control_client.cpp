/*
 * Turns calls to the control API into HTTPS requests and sends them through one owned client.
 * build_control_client fills the connector's settings from the API settings, the pinned address
 * and the time-out, and wraps the client it gets back; post_json and get then put a path segment
 * behind the base path. Both hand the response back as it came, so judging status and body is left
 * to the caller.
 */
#include "control_api/control_client.h"

#include <utility>

namespace vuvo::control_api {

ControlClient::ControlClient(std::unique_ptr<platform::HttpsClient> client, std::string base_path)
    : client_(std::move(client)), base_path_(std::move(base_path)) {}

Result<platform::HttpsResponse> ControlClient::post_json(std::string_view segment, const SecretText& access_token,
                                                         const SecretText& body, std::size_t max_body_bytes,
                                                         std::optional<std::chrono::milliseconds> timeout) {
  platform::HttpsRequest request;
  request.method = "POST";
  request.path = base_path_ + std::string(segment);
  // The request points at the caller's token and body instead of copying them; both outlive it
  // because send runs before this method returns.
  request.bearer_token = &access_token;
  request.body = &body;
  request.content_type = "application/json";
  request.max_body_bytes = max_body_bytes;
  request.timeout = timeout;
  return client_->send(request);
}

Result<platform::HttpsResponse> ControlClient::get(std::string_view segment, const SecretText& access_token,
                                                   std::size_t max_body_bytes,
                                                   std::vector<platform::HttpHeader> headers,
                                                   std::optional<std::chrono::milliseconds> timeout) {
  platform::HttpsRequest request;
  request.method = "GET";
  request.path = base_path_ + std::string(segment);
  request.headers = std::move(headers);
  request.bearer_token = &access_token;
  request.max_body_bytes = max_body_bytes;
  request.timeout = timeout;
  return client_->send(request);
}

Result<ControlClient> build_control_client(const ControlApi& api, std::optional<IpAddress> local_address,
                                           Ipv4 control_address, std::chrono::nanoseconds timeout,
                                           std::optional<std::string> interface_name) {
  platform::HttpsClientSettings settings;
  settings.host = api.settings.host;
  settings.port = api.settings.port;
  settings.pinned_address = control_address.to_string();
  if (local_address) settings.local_address = ip_address_to_string(*local_address);
  settings.interface_name = std::move(interface_name);
  settings.ca_file = api.settings.ca_file;
  // Rounded up, so a time-out below a millisecond is not turned into none at all.
  settings.total_timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  // Connecting may use up the whole allowance but not extend it: a time-out of 1.5 ms becomes 2 ms
  // for both limits.
  settings.connect_timeout = settings.total_timeout;
  auto client = api.https.open(settings);
  // The connector's own error code is replaced and just its message kept, so callers have one code
  // to handle here.
  if (!client) return fail("network_unavailable", client.error().message);
  return ControlClient(std::move(*client), api.settings.base_path);
}

}  // namespace vuvo::control_api
