/*
 * Obtains, keeps, renews and ends the account session. A login or refresh body goes to
 * request_session, which sends it through the service or over HTTPS; the checked answer becomes an
 * ApiSession with its expiry on the boot clock. establish_session stores the refresh token, reads
 * the account and puts the session into the shared GatewayState, and the ensure functions hand out
 * its access token or renew it first. The held session and its catalogue change only under the
 * session lock, and where sign_in_lock is needed too, it is taken first. Blocking work runs on the
 * pool and is awaited.
 */
#include "gateway/session.h"

#include <algorithm>
#include <string>
#include <utility>

#include "gateway/refresh_token.h"
#include "service_protocol/validation.h"

namespace vuvo::gateway {
namespace {

namespace sp = vuvo::service_protocol;

constexpr const char* kDeviceName = "ROZI VIR Windows";
constexpr const char* kPlatform = "windows";

std::string_view relative_path(SessionPath path) { return path == SessionPath::key ? "session/key" : "session/refresh"; }

// JSON string escaping straight into secret storage: the key and the token never pass through a
// plain string on their way into the body.
void append_json_string(SecretText& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; the cast keeps them out of it.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Tokens are used only when they are exactly 43 characters of the URL-safe Base64 alphabet: they go
// into Authorization headers and service requests, and a token the API garbled would otherwise sit in
// the session until it expires.
bool tokens_usable(const SessionResponse& r) {
  return sp::is_access_token(r.access_token.view()) && sp::is_access_token(r.refresh_token.view());
}

// The lifetime is counted from the moment the answer is turned into a session, so call this as
// soon as the answer has been read and checked.
ApiSession make_session(SessionResponse r, const platform::Clock& clock) {
  ApiSession s;
  s.access_token = std::move(r.access_token);
  s.refresh_token = std::move(r.refresh_token);
  s.expires_in = r.expires_in;
  s.expires_at = session_expiry(clock.boot_now(), r.expires_in);
  return s;
}

// The sign-in error body's code, where the desktop program acts on it.
std::optional<std::string_view> mapped_sign_in_code(const platform::HttpsResponse& response) {
  // The views returned below are to string literals, not to the envelope, which is gone when this
  // function returns. An incomplete or unreadable body, or a code not listed here, gives none, and
  // the caller then decides by the HTTP status.
  if (!response.body_complete) return std::nullopt;
  auto envelope = read_api_error_envelope(response.body.view());
  if (!envelope || !envelope->code) return std::nullopt;
  const std::string& code = *envelope->code;
  if (code == "rate_limited") return "rate_limited";
  if (code == "account_expired") return "account_expired";
  if (code == "account_disabled" || code == "account_unavailable") return "account_disabled";
  if (code == "invalid_credentials") return "invalid_credentials";
  return std::nullopt;
}

// Sends the credential through the service as a typed request. Its form is checked before anything
// is sent, so a malformed one fails as "invalid_response" without troubling the service.
Task<Result<ApiSession>> guarded_session(GatewayState& state, SessionBody body) {
  sp::ServiceRequest request;
  if (body.path == SessionPath::refresh) {
    if (!sp::is_access_token(body.credential.view())) co_return fail("invalid_response", "refresh token malformed");
    request = sp::UpdateSessionRefresh{std::move(body.credential)};
  } else {
    if (!sp::is_account_key(body.credential.view())) co_return fail("invalid_response", "account key malformed");
    request = sp::UpdateSessionLogin{std::move(body.credential)};
  }
  auto task = pipe_client::blocking_call_service(state.deps.pipe, std::move(request));
  auto joined = co_await std::move(task);
  // Two layers: the outer result says whether the pool job could be joined, the inner one whether
  // the service answered. Either failure is "transient", so it is not taken for a refusal of the
  // credential.
  if (!joined || !*joined) co_return fail("transient", "the service could not be asked for the session");
  const pipe_client::PipeResponse& reply = **joined;
  if (!reply.ok) {
    // Only these two errors mean that the credential itself was refused. The distinction matters
    // for a renewal: "rejected" makes refresh_session_holding_sign_in delete the stored token,
    // while "transient" keeps it.
    if (reply.error == "session_login_rejected" || reply.error == "session_refresh_rejected") {
      co_return fail("rejected", "the service's session request was refused");
    }
    co_return fail("transient", "the service did not relay the session");
  }
  if (!reply.update_session) co_return fail("invalid_response", "no session in the service's reply");
  // The reply is turned back into text, in a secure string, so that the relayed session passes the
  // same reader and token checks as one received over HTTPS.
  const json::SecureString text = reply.update_session->dump();
  auto parsed = read_session_response(std::string_view(text.data(), text.size()));
  if (!parsed || !tokens_usable(*parsed)) co_return fail("invalid_response", "the relayed session is unusable");
  co_return make_session(std::move(*parsed), state.deps.clock);
}

// Posts the session body over HTTPS and maps the outcome to the gateway's error codes. `body`
// stays in this frame after its JSON is built, because its path decides later how a failing status
// is read.
Task<Result<ApiSession>> https_session(GatewayState& state, SessionBody body) {
  auto client_task = guarded_api_client(state);
  auto client = co_await std::move(client_task);
  if (!client) co_return std::unexpected(client.error());
  PooledSend send;
  send.client = std::move(*client);
  send.request.method = "POST";
  send.request.path = api_path(relative_path(body.path));
  send.request.headers.push_back({"Cache-Control", "no-store"});
  send.request.content_type = "application/json";
  send.request.max_body_bytes = kSessionBodyCap;
  send.body = session_body_json(body);
  auto task = send_on_pool(state.deps.pipe.pool, std::move(send));
  auto sent = co_await std::move(task);
  if (!sent) co_return fail("transient", "the request could not be run");
  if (!*sent) {
    const std::string& code = sent->error().code;
    // The server did answer here, but its body could not be taken in, so this counts as a bad
    // answer. Other send errors count as passing trouble.
    if (code == "read_failed" || code == "response_too_large") co_return fail("invalid_response", "session body unreadable");
    co_return fail("transient", sent->error().message);
  }
  const platform::HttpsResponse& response = **sent;
  const int status = response.status;
  if (status < 200 || status > 299) {
    // For a sign-in, a known code in the body wins over the status: 403 with account_expired gives
    // "account_expired". Without one, 401 and 429 have their own codes, and the rest, such as 500,
    // are "transient".
    if (body.path == SessionPath::key) {
      if (auto code = mapped_sign_in_code(response)) co_return fail(std::string(*code), "sign-in refused");
      if (status == 401) co_return fail("invalid_credentials", "sign-in refused");
      if (status == 429) co_return fail("rate_limited", "sign-in refused");
      co_return fail("transient", "sign-in answered status " + std::to_string(status));
    }
    // These two statuses cost the user the stored refresh token in
    // refresh_session_holding_sign_in. Others, such as 500 or 429, leave it for another try.
    if (status == 401 || status == 403) co_return fail("rejected", "the refresh token was refused");
    co_return fail("transient", "refresh answered status " + std::to_string(status));
  }
  auto parsed = read_session_response(response.body.view());
  if (!parsed || !tokens_usable(*parsed)) co_return fail("invalid_response", "the session answer is unusable");
  // Counted after the checks, so that a refused or unusable answer does not raise the count;
  // sign-ins are left out.
  if (body.path == SessionPath::refresh) state.refresh_count.fetch_add(1);
  co_return make_session(std::move(*parsed), state.deps.clock);
}

Task<Result<SecretBytes>> fetch_one(GatewayState& state, std::string_view relative, const SecretText& token,
                                    std::size_t cap) {
  auto client_task = guarded_api_client(state);
  auto client = co_await std::move(client_task);
  if (!client) co_return std::unexpected(client.error());
  // The job owns a copy of the token: a dropped task leaves it running after this frame is gone.
  auto get = [c = *client, relative = std::string(relative), token = SecretText(token), cap] {
    return authorised_get(*c, relative, token, cap);
  };
  auto task = state.deps.pipe.pool.run(std::move(get));
  auto body = co_await std::move(task);
  if (!body) co_return fail("transient", "the request could not be run");
  // What was joined is itself a result, so an error from authorised_get reaches the caller with
  // its own code, "rejected" among them.
  co_return std::move(*body);
}

}  // namespace

// The cap is applied before the margin is taken off: 900 gives 870 usable seconds, and 7200 is cut
// to 3600 and gives 3570. The cap also keeps a huge value from overflowing the time arithmetic.
platform::BootClock::time_point session_expiry(platform::BootClock::time_point now, std::uint64_t expires_in) {
  const std::uint64_t lifetime = std::min(expires_in, kMaxLifetimeSeconds);
  // The test prevents unsigned wrap-around: a lifetime of 20 gives 0, not a huge number. The
  // session then expires at `now`, and session_live, which compares strictly, already calls it out
  // of date.
  const std::uint64_t usable = lifetime > kEarlyExpirySeconds ? lifetime - kEarlyExpirySeconds : 0;
  return now + std::chrono::seconds(usable);
}

bool session_live(const ApiSession& session, const platform::Clock& clock) {
  return clock.boot_now() < session.expires_at;
}

void set_session(GatewayState& state, std::optional<ApiSession>& held, std::optional<ApiSession> next) {
  // The new session goes in first, because the test below compares the catalogue's token with the
  // session now held. With none held the catalogue is dropped, and so it is after a renewal that
  // brought a different access token.
  held = std::move(next);
  const auto& kept = state.session_catalog;
  if (kept && !(held && kept->access_token == held->access_token)) state.session_catalog.reset();
}

GatewayState::GatewayState(const asio::any_io_executor& executor, desktop_runtime::DesktopLocks& locks_in,
                           std::shared_ptr<platform::HttpsClient> shared_client, GatewayDeps deps_in)
    : client(std::move(shared_client)),
      session(executor, "session"),
      policy_cache(executor, "policy_cache"),
      locks(locks_in),
      deps(std::move(deps_in)) {}

Result<std::unique_ptr<GatewayState>> build_api_client(const asio::any_io_executor& executor,
                                                       desktop_runtime::DesktopLocks& locks, GatewayDeps deps) {
  // The client is built while `deps` is still whole; the return below moves it into the state.
  auto client = build_account_client(deps.connector, deps.api);
  if (!client) return fail("https_unavailable", "HTTPS client initialization failed");
  return std::make_unique<GatewayState>(executor, locks, std::move(*client), std::move(deps));
}

Task<Result<std::shared_ptr<platform::HttpsClient>>> guarded_api_client(GatewayState& state) {
  auto task = pipe_client::blocking_get_guarded_control_address(state.deps.pipe);
  auto joined = co_await std::move(task);
  if (!joined) co_return fail("transient", "the control address could not be asked for");
  // No service to ask: nothing guards the way out, the normal route is the one.
  if (!*joined) co_return state.client;
  const pipe_client::PipeResponse& reply = **joined;
  if (!reply.ok) co_return fail("transient", "the service refused the control address");
  if (!reply.control_ip) co_return state.client;
  // Built for this one call and not kept in the state, since the service may name another address,
  // or none, next time. The shared client stays as it was.
  auto pinned = build_account_client(state.deps.connector, state.deps.api, reply.control_ip->to_string());
  if (!pinned) co_return fail("transient", "the pinned client could not be built");
  co_return std::move(*pinned);
}

std::optional<SessionBody> build_login_body(std::string_view account_key) {
  // White space is trimmed before the emptiness test, so a key pasted with a trailing newline is
  // sent without it.
  const std::string_view trimmed = sp::trim_unicode_white_space(account_key);
  if (trimmed.empty()) return std::nullopt;
  return SessionBody{SessionPath::key, SecretText(trimmed)};
}

SessionBody build_refresh_body(const SecretText& refresh_token) { return SessionBody{SessionPath::refresh, refresh_token}; }

SecretText session_body_json(const SessionBody& body) {
  SecretText out;
  // Room for the whole body at once: around the credential the sign-in form needs 69 bytes, quotes
  // and closing brace included, which leaves 27 for escapes before the text has to grow.
  out.reserve(body.credential.size() + 96);
  if (body.path == SessionPath::key) {
    out.append("{\"device_name\":");
    append_json_string(out, kDeviceName);
    out.append(",\"platform\":");
    append_json_string(out, kPlatform);
    out.append(",\"vuvo_key\":");
  } else {
    out.append("{\"refresh_token\":");
  }
  append_json_string(out, body.credential.view());
  out.push_back('}');
  return out;
}

bool is_update_guard_active(const pipe_client::ServiceClient& client) {
  auto reply = client.call_service(sp::RequestEnvelope{1, sp::GetUpdateGuard{}});
  // Each test makes the next one possible: the reply must exist before its members are read, and
  // find needs an object. The type test on `active` comes before get for the same reason.
  if (!reply || !reply->ok || !reply->update_guard || !reply->update_guard->is_object()) return false;
  const auto found = reply->update_guard->find("active");
  return found != reply->update_guard->end() && found->is_boolean() && found->get<bool>();
}

Task<bool> is_update_guard_active(pipe_client::ServicePipe pipe) {
  auto task = pipe.pool.run([&client = pipe.client] { return is_update_guard_active(client); });
  auto joined = co_await std::move(task);
  // The first operand says that the job was joined, the second is its answer.
  co_return joined && *joined;
}

Task<Result<ApiSession>> request_session(GatewayState& state, SessionBody body) {
  auto guard_task = is_update_guard_active(state.deps.pipe);
  // Asked again for each request, since the guard can come or go between two of them. Where the
  // guard cannot be read the answer is false, and the request goes over HTTPS.
  if (co_await std::move(guard_task)) {
    auto task = guarded_session(state, std::move(body));
    co_return co_await std::move(task);
  }
  auto task = https_session(state, std::move(body));
  co_return co_await std::move(task);
}

// `access_token` is a reference used again after the first await, so it must live until the task
// has finished. The requests run one after the other, and a failed account read ends the task
// before locations are asked for.
Task<Result<AccountCatalog>> fetch_account_and_locations(GatewayState& state, const SecretText& access_token) {
  auto account_task = fetch_one(state, "account", access_token, kAccountBodyCap);
  auto account_body = co_await std::move(account_task);
  if (!account_body) co_return std::unexpected(account_body.error());
  auto account = read_account_response(account_body->view());
  if (!account) co_return fail("invalid_response", "the account answer is unusable");
  auto locations_task = fetch_one(state, "locations", access_token, kLocationsBodyCap);
  auto locations_body = co_await std::move(locations_task);
  if (!locations_body) co_return std::unexpected(locations_body.error());
  auto locations = read_locations_response(locations_body->view());
  if (!locations) co_return fail("invalid_response", "the locations answer is unusable");
  co_return AccountCatalog{std::move(*account), std::move(locations->locations), std::move(locations->ports)};
}

Task<Result<AccountCatalog>> establish_session(GatewayState& state, ApiSession session) {
  // Stored before the account is read, so a passing failure of that read still leaves a later
  // start something to restore from. If the store refuses, the session is not kept at all.
  auto store_task = store_refresh_token(state.deps.pipe.pool, state.deps.credentials, session.refresh_token);
  if (auto stored = co_await std::move(store_task); !stored) co_return std::unexpected(stored.error());
  auto fetch_task = fetch_account_and_locations(state, session.access_token);
  auto fetched = co_await std::move(fetch_task);
  if (!fetched && fetched.error().code == "rejected") {
    auto delete_task = delete_refresh_token(state.deps.pipe.pool, state.deps.credentials);
    if (auto deleted = co_await std::move(delete_task); !deleted) co_return std::unexpected(deleted.error());
    // The session lock is taken only now, after the network and store calls, so other tasks can
    // still use the session held before in the meantime.
    auto guard = co_await state.session.lock();
    set_session(state, *guard, std::nullopt);
    co_return fail("rejected", "the account API refused the new session");
  }
  auto guard = co_await state.session.lock();
  // The token is copied before `session` is moved away, to label the catalogue with the token it
  // was read with.
  SecretText read_with = session.access_token;
  set_session(state, *guard, std::move(session));
  // Comes after set_session, which would otherwise drop a catalogue carrying the new token or
  // judge it against the wrong session. After a failed read nothing is put in, and the caller gets
  // the error although the session is kept.
  if (fetched) state.session_catalog.emplace(GatewayState::CatalogRead{std::move(read_with), *fetched});
  co_return fetched;
}

Task<Result<SecretText>> refresh_session(GatewayState& state) {
  auto sign_in = co_await state.locks.sign_in_lock.lock();
  auto task = refresh_session_holding_sign_in(state);
  co_return co_await std::move(task);
}

Task<Result<SecretText>> refresh_session_holding_sign_in(GatewayState& state) {
  // Held until the renewal ends, across the request and the store calls. A task that wants a token
  // meanwhile waits in token_or_renewal and then finds the renewed session, not the one being
  // replaced.
  auto guard = co_await state.session.lock();
  if (!guard->has_value()) co_return fail("rejected", "no session to renew");
  auto body = build_refresh_body((*guard)->refresh_token);
  auto task = request_session(state, std::move(body));
  auto renewed = co_await std::move(task);
  if (!renewed) {
    // Only a refusal ends the session. With any other error the stored token and the session in
    // memory stay, so the renewal can be tried again.
    if (renewed.error().code != "rejected") co_return std::unexpected(renewed.error());
    auto delete_task = delete_refresh_token(state.deps.pipe.pool, state.deps.credentials);
    if (auto deleted = co_await std::move(delete_task); !deleted) co_return std::unexpected(deleted.error());
    set_session(state, *guard, std::nullopt);
    co_return std::unexpected(renewed.error());
  }
  // The access token is checked before the refresh token is stored, so a refused answer leaves the
  // store and the session in memory agreeing.
  SecretText access = renewed->access_token;
  if (!sp::is_access_token(access.view())) co_return fail("invalid_response", "the renewed access token is malformed");
  auto store_task = store_refresh_token(state.deps.pipe.pool, state.deps.credentials, renewed->refresh_token);
  if (auto stored = co_await std::move(store_task); !stored) co_return std::unexpected(stored.error());
  // Memory is changed only after the store has taken the new refresh token. `access` was copied
  // earlier because this moves the session away.
  set_session(state, *guard, std::move(*renewed));
  co_return access;
}

namespace {

// The live session's access token while it is in date, otherwise what `renew` gives.
Task<Result<SecretText>> token_or_renewal(GatewayState& state, Task<Result<SecretText>> (*renew)(GatewayState&)) {
  {
    // The inner block releases the session lock before `renew` runs, which takes that lock itself;
    // held any longer, the renewal would wait on its own caller.
    auto guard = co_await state.session.lock();
    if (guard->has_value() && session_live(**guard, state.deps.clock)) {
      SecretText access = (*guard)->access_token;
      if (!sp::is_access_token(access.view())) co_return fail("invalid_response", "the access token is malformed");
      co_return access;
    }
  }
  auto task = renew(state);
  co_return co_await std::move(task);
}

}  // namespace

// For callers that do not hold sign_in_lock. A session still in date is answered under the session
// lock alone; only a renewal takes sign_in_lock.
Task<Result<SecretText>> ensure_access_token(GatewayState& state) {
  auto task = token_or_renewal(state, refresh_session);
  co_return co_await std::move(task);
}

Task<Result<SecretText>> ensure_access_token_holding_sign_in(GatewayState& state) {
  auto task = token_or_renewal(state, refresh_session_holding_sign_in);
  co_return co_await std::move(task);
}

Task<bool> revoke_server_session(GatewayState& state, const SecretText& access_token) {
  auto client_task = guarded_api_client(state);
  auto client = co_await std::move(client_task);
  if (!client) co_return false;
  PooledSend send;
  send.client = std::move(*client);
  send.request.method = "DELETE";
  send.request.path = api_path("session");
  send.bearer_token = access_token;
  auto task = send_on_pool(state.deps.pipe.pool, std::move(send));
  auto sent = co_await std::move(task);
  // Covers both a job that could not be joined and a request that failed; there is a response to
  // read only past this point.
  if (!sent || !*sent) co_return false;
  const int status = (**sent).status;
  // So 204 and 401 confirm that the session is gone, while 403 or 500 leave it unconfirmed.
  co_return (status >= 200 && status <= 299) || status == 401;
}

}  // namespace vuvo::gateway
