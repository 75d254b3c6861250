#pragma once
// The account API as the desktop program speaks to it: where it is, how its clients are built, and
// the conventions every exchange shares (base path, headers, byte caps, and how a failed exchange or
// an HTTP status becomes one of the gateway's failure codes).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_runtime/runtime.h"
#include "platform/https.h"
#include "support/error.h"
#include "support/secret.h"

namespace vuvo::gateway {

inline constexpr std::string_view kApiBasePath = "/api/vpn-client/v1/";

// Byte caps of the answers read whole. The account and the locations have no size of their own in
// the API; these caps keep a broken or hostile server from filling the memory.
inline constexpr std::size_t kAccountBodyCap = 65'536;
inline constexpr std::size_t kLocationsBodyCap = 4 * 1024 * 1024;
inline constexpr std::size_t kSessionBodyCap = 65'536;
// The transport policy is read into a buffer of this size and no more.
inline constexpr std::size_t kPolicyBodyCap = 16'384;

struct AccountApiSettings {
  std::string host = "api.vuvo.example";
  std::uint16_t port = 443;  // tests point it at their local server; the pin keeps the host name
  // Trusted authorities (PEM). Empty: the system's roots. Tests hand in the authority they made;
  // nothing turns the certificate check off.
  std::filesystem::path ca_file;
  // Where the host name leads without asking the system resolver (an IP literal). Unset in the
  // program; tests point the shared client at loopback with it. The certificate is still checked for
  // `host`.
  std::optional<std::string> resolve_address;
};

// The client settings of every account API exchange: 20 s for the whole exchange, a fresh connection
// per request, no proxy, no redirects, no default headers. `pinned_address` sends every connection to
// that address while TLS still checks the certificate for `host`.
platform::HttpsClientSettings account_client_settings(const AccountApiSettings& api,
                                                      std::optional<std::string> pinned_address = {});

// "https_unavailable" when the client cannot be built.
Result<std::shared_ptr<platform::HttpsClient>> build_account_client(platform::HttpsConnector& connector,
                                                                    const AccountApiSettings& api,
                                                                    std::optional<std::string> pinned_address = {});

// The request path of a relative API path ("account" -> "/api/vpn-client/v1/account").
std::string api_path(std::string_view relative);

// An authorised GET (account, locations): 2xx gives the body; 401 "rejected"; any other status and a
// failure before the status "transient"; a body that could not be read, or one beyond `cap`,
// "invalid_response".
Result<SecretBytes> authorised_get(platform::HttpsClient& client, std::string_view relative,
                                   const SecretText& access_token, std::size_t cap);

// One exchange for the blocking pool, given whole to the job that sends it. The task that awaits the
// job may be gone before the job starts (dropped, or beaten by a time limit while the pool was busy),
// so the job reads nothing of the task's frame: it owns the client, the request and its own copies
// of the secrets the request carries (`bearer_token` and `body` of `request` are set to them).
struct PooledSend {
  std::shared_ptr<platform::HttpsClient> client;
  platform::HttpsRequest request;
  std::optional<SecretText> bearer_token;
  std::optional<SecretText> body;
  // When set, the request's own time limit is what is left of it when the job starts, plus
  // kDeadlineGrace; a job that starts after it sends nothing ("send_failed", as a request that ran
  // out of time).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// How far past a PooledSend's deadline its exchange may run: the caller's own timer at the deadline
// is what ends a run that runs out of time, never the client's coarser count just before it.
inline constexpr std::chrono::milliseconds kDeadlineGrace{50};

// Runs the exchange on `pool`. The outer error is the pool's join failure, the inner result send()'s.
desktop_runtime::Task<Result<Result<platform::HttpsResponse>>> send_on_pool(desktop_runtime::BlockingPool& pool,
                                                                            PooledSend send);

}  // namespace vuvo::gateway
