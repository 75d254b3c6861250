#pragma once
// The HTTPS client of the DNS filter API and its DNS-over-HTTPS resolver.
//
// The platform client serves one request at a time on one kept-open connection. The forwarder's
// workers query in parallel, so this client keeps a small pool of platform clients: a request takes
// an idle one (or opens another) and gives it back afterwards, up to four idle ones per host, so
// every worker reuses a warm TLS connection.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "filtering/filter_settings.h"
#include "platform/https.h"
#include "support/error.h"
#include "support/ipv4.h"

namespace vuvo::filtering {

inline constexpr std::size_t kMaxIdleConnections = 4;

class FilterApiClient {
 public:
  FilterApiClient(platform::HttpsConnector& connector, platform::HttpsClientSettings settings,
                  std::unique_ptr<platform::HttpsClient> first);
  FilterApiClient(const FilterApiClient&) = delete;
  FilterApiClient& operator=(const FilterApiClient&) = delete;

  // The platform client's codes ("send_failed", "read_failed", "response_too_large",
  // "invalid_request"), or "https_unavailable" when no further connection could be opened.
  Result<platform::HttpsResponse> send(const platform::HttpsRequest& request);

  const platform::HttpsClientSettings& settings() const { return settings_; }

 private:
  platform::HttpsConnector& connector_;
  const platform::HttpsClientSettings settings_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<platform::HttpsClient>> idle_;
};

// The API host pinned to the product resolver address (no name lookup), the certificate checked for
// the API host's name, 5 s per request; bound to the tunnel address when one is given.
// Error: "dns_unavailable".
Result<std::unique_ptr<FilterApiClient>> build_filter_api_client(platform::HttpsConnector& connector,
                                                                 const FilterSettings& settings,
                                                                 std::optional<Ipv4> tunnel_address);

}  // namespace vuvo::filtering
