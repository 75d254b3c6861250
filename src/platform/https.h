#pragma once
// The HTTPS client every program uses for the provider's services.
//
// A client talks to one host. Its settings can pin that host name to one address (no name lookup is
// made), and the TLS server name and the certificate check still use the host name: the pin decides
// where the connection goes, never whom we accept. Which certificate authorities are trusted is a
// setting (tests hand in the authority they made); there is no way to turn the check off.
// Proxies are never used and redirects never followed: a 3xx answer comes back as it is.
//
// Blocking: send() returns when the answer has been read or a time limit ended it. Callers that must
// not block (the desktop program's task pool) call it from a pool thread. By default one client keeps
// its connection open between requests, so a caller that sends many requests to the same host (the
// DNS-over-HTTPS forwarder) reuses it, and serves one request at a time. A client built with
// `reuse_connections` false opens a fresh connection for every request, keeps nothing between them
// and serves several requests at once (the desktop program's account client).
//
// The only headers sent are the ones the request names, Host, the body's length and type, and the
// bearer token: no User-Agent, no Accept, no Expect.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/secret.h"

namespace vuvo::platform {

struct HttpsClientSettings {
  std::string host;          // the name in the URL, the TLS server name and the certificate's name
  std::uint16_t port = 443;  // the port of the host
  // When set, `host` is pinned to this address (IPv4 or IPv6 literal) and the system resolver is not
  // asked. When unset, the name is resolved normally.
  std::optional<std::string> pinned_address;
  // When set, outgoing connections are bound to this local address (an IP literal). The address alone
  // does not choose the way out: the system still routes by the destination, so a more specific route
  // can take the packets over another interface with this source address.
  std::optional<std::string> local_address;
  // When set, outgoing connections are bound to this interface (its system name) and leave through it
  // or not at all, whatever the routing table says. A request that must prove it went through a
  // tunnel names the tunnel's interface here.
  std::optional<std::string> interface_name;
  // The file of trusted certificate authorities (PEM). Empty: the system's bundle.
  std::filesystem::path ca_file;
  // False: every request opens its own connection and closes it afterwards.
  bool reuse_connections = true;
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole exchange, from connecting to the last body byte.
  std::chrono::milliseconds total_timeout{25'000};
};

struct HttpHeader {
  std::string name;
  std::string value;  // never a secret: the bearer token has its own member
};

struct HttpsRequest {
  std::string method = "GET";  // "GET", "POST", "PUT" or "DELETE" (no body)
  std::string path = "/";      // absolute path with optional query, e.g. "/api/vpn-client/v1/locations"
  std::vector<HttpHeader> headers;
  // Sent as "Authorization: Bearer <token>" when set. Borrowed for the call.
  const SecretText* bearer_token = nullptr;
  // The request body (POST, PUT). Borrowed for the call; it is sent from this buffer without a copy.
  const SecretText* body = nullptr;
  std::string content_type;  // sent with a body, e.g. "application/json"
  // The largest answer body accepted for a 2xx status (see HttpsResponse).
  std::size_t max_body_bytes = 65'536;
  // A shorter limit for this request than the client's total time-out; the shorter one holds.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpsResponse {
  int status = 0;
  // The declared Content-Length, when the answer carried one.
  std::optional<std::uint64_t> content_length;
  // Header names in lower case, in arrival order.
  std::vector<HttpHeader> headers;
  // For a 2xx status: the whole body (never more than max_body_bytes). For any other status: at most
  // max_body_bytes of it, read as far as it came; body_complete tells whether it is all there.
  SecretBytes body;
  bool body_complete = true;
};

// Error codes of send():
//   "send_failed"         no answer status arrived: no connection, TLS or certificate failure, the
//                         time limit, or the request could not be written
//   "read_failed"         a 2xx status arrived but its body could not be read to the end (the time
//                         limit included)
//   "response_too_large"  a 2xx answer declared or delivered more than max_body_bytes; reading stops
//                         at the first byte beyond the cap (or before any byte, for a declared length)
//   "invalid_request"     the request itself is malformed (method, path, header characters)
// Messages never carry the token or a body.
class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  virtual Result<HttpsResponse> send(const HttpsRequest& request) = 0;
};

// Builds clients. Error code "https_unavailable" when a client cannot be made from the settings (an
// empty host, an address that is not an IP literal, a library failure).
class HttpsConnector {
 public:
  virtual ~HttpsConnector() = default;
  virtual Result<std::unique_ptr<HttpsClient>> open(const HttpsClientSettings& settings) = 0;
};

// The real one (libcurl on Linux).
std::unique_ptr<HttpsConnector> make_https_connector();

}  // namespace vuvo::platform
