#pragma once
// The HTTP/1.1 client the measurement speaks: an interface (so the budget rules are tested with a
// scripted client and a moved clock) and its real form over TLS on the tunnel's TCP/IP stack.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "run_signal.h"
#include "support/error.h"
#include "support/secret.h"

namespace vuvo::measurement {

struct HttpRequest {
  std::string path;
  std::vector<std::pair<std::string, SecretText>> headers;  // values may carry the bearer token
};

class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Bytes read into the buffer; 0 at the clean end of the body; an error when the body broke off
  // ("incomplete_response"), the signal ended ("cancelled") or the connection failed.
  virtual vuvo::Result<std::size_t> read(std::span<std::uint8_t> into, const Signal& signal) = 0;
  virtual void close() = 0;
};

struct HttpResponse {
  int status = 0;
  std::string protocol;                                      // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::optional<std::int64_t> content_length;                // declared length, if any
  bool decompressed = false;                                 // never set by our client
  std::unique_ptr<HttpBody> body;

  // The first value of the header (name matched without regard to case), nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A GET of the path on the client's one host. Fails with "redirect_rejected" for 301, 302, 303,
  // 307 and 308 with a Location header.
  virtual vuvo::Result<HttpResponse> get(const HttpRequest& request, const Signal& signal) = 0;
  virtual void close_idle_connections() = 0;
};

class Netstack;

struct TunnelClientSettings {
  std::string host;  // the only host the dialer reaches
  std::string port = "443";
  std::string ca_file;  // empty: the system's trusted roots
  std::chrono::milliseconds tls_timeout{5000};
  std::chrono::milliseconds header_timeout{6000};
  std::chrono::milliseconds connect_timeout{10000};
};

// Durations the dialer and the TLS handshake report, for every connection they make.
struct ConnectionTimings {
  std::function<void(std::chrono::nanoseconds)> lookup, tcp;
  std::function<void(std::chrono::nanoseconds)> tls;  // called when a handshake ends, whatever its outcome
};

// HTTPS/1.1 through the tunnel: TLS 1.2 or newer, ALPN "http/1.1" only, certificate checked against
// the roots and the host name, no compression, one connection kept for reuse.
std::unique_ptr<HttpClient> make_tunnel_http_client(Netstack& stack, TunnelClientSettings settings,
                                                    ConnectionTimings timings);

// The tunnel dialer's address rule: the host and port must be exactly the speed-test host and "443".
vuvo::Result<void> check_dial_target(std::string_view host, std::string_view port,
                                     const TunnelClientSettings& settings);

}  // namespace vuvo::measurement
