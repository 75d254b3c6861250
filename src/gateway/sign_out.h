#pragma once
// The two exchanges of signing out: the best-effort revocation of the DNS-filter token at the DNS
// filter API, and the DELETE of the account API session.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop_runtime/runtime.h"
#include "gateway/session.h"
#include "platform/https.h"
#include "support/secret.h"

namespace vuvo::gateway {

// Where the DNS filter API is. Its host is always reached at the product's resolver address (the
// connection is pinned there), while TLS checks the certificate for `host`: the request carries the
// account's access token, so whom we talk to is decided by the certificate, never by the address.
struct DnsFilterApiSettings {
  std::string host = "filter.vuvo-dns.net";
  std::uint16_t port = 443;
  std::string base_path = "/api/v1";
  // Empty: the product's resolver address (dns_filtering). Tests lead it to loopback.
  std::string pinned_address;
  // Trusted authorities (PEM). Empty: the system's roots.
  std::filesystem::path ca_file;
};

inline constexpr std::chrono::seconds kRevokeTimeout{5};

// Blocking. POST <base>/profile/revoke-dns-token without a body, with the bearer token and
// X-Vuvo-Installation-ID, on a client of its own with a 5 s limit. Its outcome changes nothing, so it
// is not reported: true only says an answer with a 2xx status came (for tests and diagnostics).
bool revoke_dns_filter_token(platform::HttpsConnector& connector, const DnsFilterApiSettings& settings,
                             const SecretText& access_token, std::string_view installation_id);

// DELETE "session" with the session's access token on `client` (from guarded_api_client), on the
// blocking pool. True when the API no longer holds the session: a 2xx status, or 401 (it did not know
// it). False for any other status, a failed exchange or a task that could not be joined.
desktop_runtime::Task<bool> delete_api_session(GatewayState& state, std::shared_ptr<platform::HttpsClient> client,
                                               const SecretText& access_token);

}  // namespace vuvo::gateway
