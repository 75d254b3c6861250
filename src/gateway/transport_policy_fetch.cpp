#include "gateway/transport_policy_fetch.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "gateway/account_api.h"

namespace vuvo::gateway {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// The fetch itself. Its HTTPS exchange gets what is left of the limit as its own time limit, so an
// abandoned transfer also ends (and drops its connection) when the limit runs out.
Task<Result<TransportPolicy>> fetch_until(GatewayState& state, const SecretText& access_token, Deadline deadline) {
  auto client_task = guarded_api_client(state);
  auto client = co_await std::move(client_task);
  if (!client) co_return std::unexpected(client.error());
  if (std::chrono::steady_clock::now() >= deadline) co_return fail("timeout", "the policy fetch ran out of time");

  // The job owns its request and a copy of the token: when the limit wins while the job still waits
  // for a busy pool, this frame and the caller's token are gone before it starts. It then sends
  // nothing, as no time is left.
  PooledSend send;
  send.client = std::move(*client);
  send.request.path = api_path("transport-policy");
  send.request.headers.push_back({"Cache-Control", "no-cache, no-store"});
  send.request.max_body_bytes = kPolicyBodyCap;
  send.bearer_token = access_token;
  send.deadline = deadline;
  auto task = send_on_pool(state.deps.pipe.pool, std::move(send));
  auto sent = co_await std::move(task);
  if (!sent) co_return fail("transient", "the request could not be run");
  if (!*sent) {
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("timeout", "the policy fetch ran out of time");
    if (sent->error().code == "response_too_large") co_return fail("invalid_response", "the policy is too large");
    co_return fail("transient", sent->error().message);
  }
  const platform::HttpsResponse& response = **sent;
  if (response.status == 401) co_return fail("rejected", "the account API refused the access token");
  if (response.status < 200 || response.status > 299) {
    co_return fail("transient", "the account API answered status " + std::to_string(response.status));
  }
  auto policy = desktop::parse_transport_policy(response.body.view());
  if (!policy) co_return fail("invalid_response", "the fetched policy is unusable");
  co_return std::move(*policy);
}

// The access token while the session is in date; the session is never renewed here.
Task<std::optional<SecretText>> current_access_token(GatewayState& state) {
  auto session = co_await state.session.lock();
  if (!session->has_value() || !session_live(**session, state.deps.clock)) co_return std::nullopt;
  co_return (*session)->access_token;
}

// Whether a run without `force` fetches: only when the cache is not fresh and no attempt was made in
// the last minute (a clock set back counts as inside it).
bool fetch_due(const desktop::PolicyCacheState& cache, std::uint64_t now) {
  if (cache.cached && desktop::is_fresh_cached_policy(*cache.cached, now)) return false;
  if (cache.last_fetch_attempt) {
    const std::uint64_t last = *cache.last_fetch_attempt;
    if (now < last || now - last < kPolicyFetchSpacingSeconds) return false;
  }
  return true;
}

std::string policy_json(const TransportPolicy& policy) {
  std::string out;
  transport_policy_json_text(policy, out);
  return out;
}

// Records the outcome of a fetch in the cache state; true when a fetched policy was accepted.
bool record_outcome(const AppHandle& app, desktop::PolicyCacheState& cache, Result<TransportPolicy> fetched,
                    std::uint64_t now) {
  if (!fetched) {
    // The fetch's codes are static texts of this file and guarded_api_client's "transient".
    const std::string& code = fetched.error().code;
    if (code == "timeout") {
      cache.last_fetch_result = "timeout";
    } else if (code == "rejected") {
      cache.last_fetch_result = "rejected";
    } else if (code == "invalid_response") {
      cache.last_fetch_result = "invalid_response";
    } else {
      cache.last_fetch_result = "transient";
    }
    return false;
  }
  auto merged = desktop::check_policy_revision(cache, std::move(*fetched), now);
  if (!merged) {
    cache.last_fetch_result = "invalid_response";
    return false;
  }
  if (!*merged) return true;
  // The policy in force changed in memory whether or not the file can follow, so the window is told
  // in every case; a missing data folder only leaves the file (and the outcome) as they were.
  if (auto path = transport_policy_cache_path(app)) {
    if (!desktop::store_cached_transport_policy(app.state.files, *cache.cached, *path)) {
      cache.last_fetch_result = "cache_write_failed";
    }
  }
  app.events.emit(kTransportPolicyChangedEvent, policy_json(desktop::effective_transport_policy(cache.cached)));
  return true;
}

}  // namespace

Result<std::filesystem::path> transport_policy_cache_path(const AppHandle& app) {
  return desktop::state_file_path(app.state, desktop::kTransportPolicyFile);
}

Task<TransportPolicy> read_transport_policy_view(const AppHandle& app, GatewayState& state) {
  auto cache = co_await state.policy_cache.lock();
  if (!cache->loaded) {
    cache->loaded = true;
    if (auto path = transport_policy_cache_path(app)) {
      cache->cached = desktop::load_cached_transport_policy(app.state.files, *path, state.deps.clock.unix_seconds());
    }
  }
  co_return desktop::effective_transport_policy(cache->cached);
}

Task<Result<TransportPolicy>> fetch_transport_policy(GatewayState& state, const SecretText& access_token) {
  using namespace asio::experimental::awaitable_operators;
  const Deadline deadline = std::chrono::steady_clock::now() + state.policy_fetch_limit;
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  // Whichever ends first wins; the other is cancelled and awaited before the race returns, so the
  // fetch never outlives the borrowed token.
  auto fetch = fetch_until(state, access_token, deadline);
  auto expiry = limit.async_wait(asio::use_awaitable);
  auto race = std::move(fetch) || std::move(expiry);
  auto winner = co_await std::move(race);
  if (winner.index() == 1) co_return fail("timeout", "the policy fetch ran out of time");
  co_return std::move(std::get<0>(winner));
}

Task<bool> refresh_transport_policy(const AppHandle& app, GatewayState& state, bool force) {
  auto refresh_lock = co_await state.locks.policy_refresh_lock.lock();
  {
    auto view = read_transport_policy_view(app, state);
    co_await std::move(view);
  }
  const std::uint64_t now = state.deps.clock.unix_seconds();
  bool fetching = false;
  {
    auto cache = co_await state.policy_cache.lock();
    fetching = force || fetch_due(*cache, now);
    if (fetching) cache->last_fetch_attempt = now;
  }
  bool accepted = false;
  if (fetching) {
    auto token_task = current_access_token(state);
    std::optional<SecretText> token = co_await std::move(token_task);
    if (token) {
      auto fetch_task = fetch_transport_policy(state, *token);
      auto fetched = co_await std::move(fetch_task);
      token.reset();
      auto cache = co_await state.policy_cache.lock();
      accepted = record_outcome(app, *cache, std::move(fetched), now);
    }
  }
  if (force && !accepted) co_return false;

  auto view = read_transport_policy_view(app, state);
  TransportPolicy policy = co_await std::move(view);
  auto send = pipe_client::blocking_set_transport_policy(state.deps.pipe, std::move(policy));
  auto joined = co_await std::move(send);
  co_return joined && *joined && (*joined)->ok;
}

}  // namespace vuvo::gateway
