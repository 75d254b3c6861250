#pragma once
// The gateway's process-wide state and the account session: sign-in, renewal with the refresh token
// kept in the user's credential store, the access token handed to every flow, and the account and
// locations fetched with it. While the service holds its update guard (outbound traffic blocked for
// an update), sign-in and renewal go through the service; otherwise over HTTPS, through the address
// the service's guard lets through when it names one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop_runtime/locks.h"
#include "desktop_runtime/runtime.h"
#include "desktop_state/transport_policy_cache.h"
#include "gateway/account_api.h"
#include "gateway/api_records.h"
#include "pipe_client/service_calls.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "platform/https.h"
#include "support/error.h"
#include "support/secret.h"

namespace vuvo::gateway {

using desktop_runtime::Task;

// Access tokens are given up this long before the API's lifetime ends, and no lifetime counts for
// more than an hour.
inline constexpr std::uint64_t kMaxLifetimeSeconds = 3600;
inline constexpr std::uint64_t kEarlyExpirySeconds = 30;
// The whole transport policy fetch, from asking the service for the control address to the parsed
// policy.
inline constexpr std::chrono::milliseconds kPolicyFetchLimit{8'000};

struct ApiSession {
  SecretText access_token;
  SecretText refresh_token;
  // On the boot clock: the API's lifetime runs on while the machine is suspended.
  platform::BootClock::time_point expires_at;
  std::uint64_t expires_in = 0;  // as the API sent it
};

// When a session obtained at `now` with this lifetime stops being used.
platform::BootClock::time_point session_expiry(platform::BootClock::time_point now, std::uint64_t expires_in);

// Whether the session is still in date: the clock's boot reading strictly before its expiry.
bool session_live(const ApiSession& session, const platform::Clock& clock);

// What the gateway reaches outside itself. Everything outlives the state.
struct GatewayDeps {
  pipe_client::ServicePipe pipe;
  platform::HttpsConnector& connector;
  platform::CredentialStore& credentials;
  const platform::Clock& clock;
  AccountApiSettings api;
};

struct GatewayState {
  GatewayState(const asio::any_io_executor& executor, desktop_runtime::DesktopLocks& locks,
               std::shared_ptr<platform::HttpsClient> shared_client, GatewayDeps deps);

  std::shared_ptr<platform::HttpsClient> client;
  desktop_runtime::AsyncMutex<std::optional<ApiSession>> session;
  // The account and locations last read, with the access token they were read with; read and written
  // only under the session lock. A restore that finds the session live answers with them when its own
  // read fails for a passing reason and the session still has that token (a connect underway blocks
  // the machine's own traffic for a few seconds).
  struct CatalogRead {
    SecretText access_token;
    AccountCatalog catalog;
  };
  std::optional<CatalogRead> session_catalog;
  // The transport policy last accepted, the outcome of the last fetch and whether the cache file has
  // been read; changed by a policy refresh under policy_refresh_lock, or by the first read.
  desktop_runtime::AsyncMutex<desktop::PolicyCacheState> policy_cache;
  // kPolicyFetchLimit; tests shorten it to see the limit run out.
  std::chrono::milliseconds policy_fetch_limit = kPolicyFetchLimit;
  // sign_in_lock, policy_refresh_lock, connection_lock and fastest_lock live with the program's other
  // named locks, where their order is written down.
  desktop_runtime::DesktopLocks& locks;
  std::atomic<std::uint64_t> connection_generation{0};
  std::atomic<std::uint64_t> operation_counter{0};
  std::atomic<std::uint64_t> refresh_count{0};
  GatewayDeps deps;
};

// Puts `next` (none: no session) in the place of `held`, the session the caller holds the session lock
// on. The account read with another access token than next's goes with the old session, and with it
// the catalogue's copy of that token (wiped): no copy outlives a sign-out, a refused renewal or a
// refused restore.
void set_session(GatewayState& state, std::optional<ApiSession>& held, std::optional<ApiSession> next);

// Builds the shared client and the state. Error "HTTPS client initialization failed" (start-up stops).
Result<std::unique_ptr<GatewayState>> build_api_client(const asio::any_io_executor& executor,
                                                       desktop_runtime::DesktopLocks& locks, GatewayDeps deps);

// The client of one exchange: pinned to the service's guarded control address when it names one, the
// shared client when it names none or cannot be reached. "transient": the blocking task failed, the
// service refused, or the pinned client could not be built.
Task<Result<std::shared_ptr<platform::HttpsClient>>> guarded_api_client(GatewayState& state);

enum class SessionPath { key, refresh };  // "session/key", "session/refresh"

// A session request's one secret: the account key (trimmed) or the refresh token.
struct SessionBody {
  SessionPath path = SessionPath::key;
  SecretText credential;
};

// The sign-in body; none when the key is nothing but white space.
std::optional<SessionBody> build_login_body(std::string_view account_key);
SessionBody build_refresh_body(const SecretText& refresh_token);
// The JSON sent: {"device_name","platform","vuvo_key"} or {"refresh_token"}, written in secret storage.
SecretText session_body_json(const SessionBody& body);

// Blocking: the `active` member of the service's update guard; false when anything fails.
bool is_update_guard_active(const pipe_client::ServiceClient& client);
// The same for tasks, with the exchange on the blocking pool (a stalled service holds a pool thread,
// not the commands' strand); a job that cannot be joined counts as false.
Task<bool> is_update_guard_active(pipe_client::ServicePipe pipe);

// Error codes: "invalid_credentials", "account_expired", "account_disabled", "rate_limited",
// "rejected", "transient", "invalid_response", and those of guarded_api_client.
Task<Result<ApiSession>> request_session(GatewayState& state, SessionBody body);

// GET account, then GET locations, with the access token: 401 "rejected", other statuses and
// transport failures "transient", an unreadable or refused body "invalid_response".
Task<Result<AccountCatalog>> fetch_account_and_locations(GatewayState& state, const SecretText& access_token);

// Stores the refresh token, fetches the account with the new access token and keeps the session
// (also when the fetch failed, unless it was "rejected": then the stored token is deleted and the
// session forgotten). Callers hold sign_in_lock.
Task<Result<AccountCatalog>> establish_session(GatewayState& state, ApiSession session);

// Renews the session under sign_in_lock and the session lock; returns the new access token.
Task<Result<SecretText>> refresh_session(GatewayState& state);

// The current access token while it is in date, otherwise the result of refresh_session.
Task<Result<SecretText>> ensure_access_token(GatewayState& state);

// The same two for a caller that already holds sign_in_lock (the resume after an update runs under
// it): the renewal takes only the session lock. Taking sign_in_lock again would wait on itself.
Task<Result<SecretText>> refresh_session_holding_sign_in(GatewayState& state);
Task<Result<SecretText>> ensure_access_token_holding_sign_in(GatewayState& state);

// Asks the account API to end the session of this access token (DELETE "session", through
// guarded_api_client): true when it answered 2xx or 401 (it no longer knows the session either way),
// false for any other status, when the request failed, and when no client could be had. The caller
// has already given the session up locally, so no failure here is more than "not confirmed".
Task<bool> revoke_server_session(GatewayState& state, const SecretText& access_token);

}  // namespace vuvo::gateway
