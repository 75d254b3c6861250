#pragma once
// The service's client of the provider's control API: the control host pinned to a known address on
// the API port, no proxy, no redirects, one overall time-out, optionally bound to a local address
// (checks made through a tunnel bind to the tunnel's address). The configuration, public-address and
// locations requests of both tunnel backends go through it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https.h"
#include "support/endpoint_address.h"
#include "support/error.h"
#include "support/ipv4.h"
#include "support/secret.h"

namespace vuvo::control_api {

// Built-in settings of the control API. Tests replace the port and the authority file; the name is
// always the one the certificate is checked against.
struct ControlApiSettings {
  std::string host = "api.vuvo.example";
  std::string base_path = "/api/vpn-client/v1/";
  std::uint16_t port = 443;
  std::filesystem::path ca_file;  // empty: the system's roots
};

// What every control-API caller is handed: the settings and the way to build HTTPS clients.
struct ControlApi {
  platform::HttpsConnector& https;
  ControlApiSettings settings;
};

// "host:port" -> one socket address, by the service's own name resolution. Error codes
// "invalid_configuration", "endpoint_resolution_unavailable".
using ResolveEndpointHost = std::function<Result<EndpointAddress>(std::string_view host_and_port)>;

class ControlClient {
 public:
  ControlClient(std::unique_ptr<platform::HttpsClient> client, std::string base_path);

  // POST base path + segment with "Authorization: Bearer <token>" and a JSON body.
  Result<platform::HttpsResponse> post_json(std::string_view segment, const SecretText& access_token,
                                            const SecretText& body, std::size_t max_body_bytes,
                                            std::optional<std::chrono::milliseconds> timeout = {});
  // GET base path + segment with the bearer header and any further (non-secret) headers.
  Result<platform::HttpsResponse> get(std::string_view segment, const SecretText& access_token,
                                      std::size_t max_body_bytes,
                                      std::vector<platform::HttpHeader> headers = {},
                                      std::optional<std::chrono::milliseconds> timeout = {});

 private:
  std::unique_ptr<platform::HttpsClient> client_;
  std::string base_path_;
};

// Error code "network_unavailable" when the client cannot be built. A check that must go through a
// tunnel names the tunnel's interface too: its address alone does not keep the request off a more
// specific route over the physical link.
Result<ControlClient> build_control_client(const ControlApi& api, std::optional<IpAddress> local_address,
                                           Ipv4 control_address, std::chrono::nanoseconds timeout,
                                           std::optional<std::string> interface_name = std::nullopt);

// Status classes the callers' tables are written in.
inline bool is_success_status(int status) { return status >= 200 && status <= 299; }

}  // namespace vuvo::control_api
