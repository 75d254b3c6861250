/*
 * Sends one blocking POST that revokes the DNS-filter token over a connection opened for this call
 * alone, and folds a failed open, a failed send and a status outside 200-299 into the same false.
 */
#include "gateway/sign_out.h"

#include <utility>

#include "dns_filtering/dns_filtering.h"

namespace vuvo::gateway {

bool revoke_dns_filter_token(platform::HttpsConnector& connector, const DnsFilterApiSettings& settings,
                             const SecretText& access_token, std::string_view installation_id) {
  platform::HttpsClientSettings client;
  client.host = settings.host;
  client.port = settings.port;
  client.pinned_address =
      settings.pinned_address.empty() ? provider_resolver_address().to_string() : settings.pinned_address;
  client.ca_file = settings.ca_file;
  client.reuse_connections = false;
  client.connect_timeout = kRevokeTimeout;
  client.total_timeout = kRevokeTimeout;
  auto built = connector.open(client);
  if (!built) return false;
  platform::HttpsRequest request;
  request.method = "POST";
  request.path = settings.base_path + "/profile/revoke-dns-token";
  // Only the address is stored, so access_token must stay alive until the blocking send below has
  // returned.
  request.bearer_token = &access_token;
  request.headers.push_back({"X-Vuvo-Installation-ID", std::string(installation_id)});
  auto answer = (*built)->send(request);
  return answer && answer->status >= 200 && answer->status <= 299;
}

}  // namespace vuvo::gateway
