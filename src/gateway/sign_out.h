#pragma once
// Signing out's first exchange: the best-effort revocation of the DNS-filter token at the DNS filter
// API (the account API session is ended by revoke_server_session).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace vuvo::gateway
