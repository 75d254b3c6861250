// Sign-in, sign-out, reload, restore and the transport policy commands.
//
// Everything that replaces or removes the session (sign-in, sign-out, restore, renewal) holds
// sign_in_lock, so none of them overlap.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop_shell/command_groups.h"
#include "desktop_state/filter_intent.h"
#include "gateway/api_records.h"
#include "gateway/refresh_token.h"
#include "gateway/sign_out.h"
#include "gateway/transport_policy_fetch.h"
#include "transport_policy/transport_policy.h"
#include "support/secret.h"

namespace vuvo::desktop_shell {

namespace {

using desktop_runtime::Task;
using json = nlohmann::json;

// The page's copy of the key is overwritten in place once the body holds it.
void wipe_text_argument(json& args, const char* key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return;
  wipe_string(found->get_ref<std::string&>());
}

Task<Outcome> vpn_login(CommandContext& context, json args) {
  if (context.flows == nullptr || context.gateway == nullptr) co_return rejected_kind(kNotAvailable);
  gateway::GatewayState& gw = *context.gateway;
  auto body = gateway::build_login_body(args["vuvoKey"].get_ref<const std::string&>());
  wipe_text_argument(args, "vuvoKey");
  if (!body) co_return rejected_kind("invalid_credentials");
  auto sign_in = co_await gw.locks.sign_in_lock.lock();
  auto request_task = gateway::request_session(gw, std::move(*body));
  auto session = co_await std::move(request_task);
  if (!session) co_return rejected_kind(session.error().code);
  auto guard_task = gateway::is_update_guard_active(gw.deps.pipe);
  if (co_await std::move(guard_task)) {
    auto resume_task = desktop_session::resume_after_update(*context.flows, std::move(*session));
    auto resumed = co_await std::move(resume_task);
    if (!resumed) co_return rejected_kind(resumed.error().code);
    co_return resolved(gateway::locations_to_json(*resumed));
  }
  auto establish_task = gateway::establish_session(gw, std::move(*session));
  auto established = co_await std::move(establish_task);
  if (!established) co_return rejected_kind(established.error().code);
  auto policy_task = context.flows->refresh_transport_policy(false);
  (void)co_await std::move(policy_task);
  co_return resolved(gateway::locations_to_json(*established));
}

// Best effort: the DNS filter API forgets the filter token of this installation. Runs under the
// session lock, so the access token it uses cannot be replaced meanwhile. The job holds its own copy
// of the token, as every job on the blocking pool owns what it reads: it may still be queued when the
// task that posted it is gone.
Task<void> revoke_filter_token(CommandContext& context, const SecretText& access_token) {
  if (!context.state) co_return;
  auto intent = desktop::load_filter_intent(*context.state);
  if (!intent) co_return;
  auto revoke = [&connector = context.gateway->deps.connector, settings = context.dns_filter_api, access_token,
                 id = intent->installation_id] {
    return gateway::revoke_dns_filter_token(connector, settings, access_token, id);
  };
  auto task = context.pipe.pool.run(std::move(revoke));
  (void)co_await std::move(task);
}

Task<Outcome> vpn_logout(CommandContext& context, json) {
  if (context.gateway == nullptr || context.locks == nullptr || context.process == nullptr ||
      context.everyday == nullptr || context.flows == nullptr)
    co_return rejected_kind(kNotAvailable);
  gateway::GatewayState& gw = *context.gateway;
  context.everyday->user_disconnected.store(true);
  gw.connection_generation.fetch_add(1);
  auto idle_task = pipe_client::await_throughput_test_idle(context.pipe, context.locks->throughput_lock,
                                                           context.process->throughput_generation,
                                                           context.flows->sleeper);
  (void)co_await std::move(idle_task);
  gw.operation_counter.fetch_add(1);
  gw.connection_generation.fetch_add(1);

  auto sign_in = co_await gw.locks.sign_in_lock.lock();
  {
    auto guard = co_await gw.session.lock();
    if (guard->has_value()) {
      auto revoke_task = revoke_filter_token(context, (*guard)->access_token);
      co_await std::move(revoke_task);
    }
  }
  context.process->session_owner_armed.store(false);
  // The stored token goes first: once it is gone, no later start can sign in with it again.
  auto delete_task = gateway::delete_refresh_token(gw.deps.pipe.pool, gw.deps.credentials);
  if (auto deleted = co_await std::move(delete_task); !deleted) co_return rejected_kind("storage");
  std::optional<gateway::ApiSession> taken;
  {
    auto guard = co_await gw.session.lock();
    taken = std::move(*guard);
    gateway::set_session(gw, *guard, std::nullopt);
  }
  if (!taken) co_return resolved(gateway::logout_reply_json(false));
  // The user is signed out locally whatever happens now: a way to the API that cannot be had (the
  // guarded client failing) only means the server's end of the session is not confirmed.
  auto revoke_task = gateway::revoke_server_session(gw, taken->access_token);
  const bool revoked = co_await std::move(revoke_task);
  co_return resolved(gateway::logout_reply_json(revoked));
}

Task<Outcome> vpn_restore(CommandContext& context, json) {
  if (context.flows == nullptr) co_return rejected_kind(kNotAvailable);
  auto task = desktop_session::run_restore(*context.flows);
  auto restored = co_await std::move(task);
  if (!restored) co_return rejected_kind(restored.error().code);
  co_return resolved(gateway::restore_reply_json(*restored));
}

Task<Outcome> vpn_reload(CommandContext& context, json) {
  if (context.gateway == nullptr) co_return rejected_kind(kNotAvailable);
  gateway::GatewayState& gw = *context.gateway;
  auto token_task = gateway::ensure_access_token(gw);
  auto token = co_await std::move(token_task);
  if (!token) co_return rejected_kind(token.error().code);
  auto guard = co_await gw.session.lock();
  if (!guard->has_value()) co_return rejected_kind("rejected");
  auto fetch_task = gateway::fetch_account_and_locations(gw, (*guard)->access_token);
  auto fetched = co_await std::move(fetch_task);
  if (!fetched) co_return rejected_kind(fetched.error().code);
  co_return resolved(gateway::locations_to_json(*fetched));
}

// The page's view of the policy in force; read only, nothing is fetched or sent.
Task<Outcome> vpn_transport_policy(CommandContext& context, json) {
  if (context.gateway == nullptr || context.events == nullptr || !context.state) co_return rejected_kind(kNotAvailable);
  gateway::GatewayState& gw = *context.gateway;
  const gateway::AppHandle app{*context.state, *context.events};
  auto view_task = gateway::read_transport_policy_view(app, gw);
  const TransportPolicy policy = co_await std::move(view_task);
  const std::uint64_t now = gw.deps.clock.unix_seconds();
  json view;
  {
    auto cache = co_await gw.policy_cache.lock();
    const auto& cached = cache->cached;
    view["source"] = cached ? "cache" : "fallback";
    view["stale"] = !cached || now < cached->fetched_at || now - cached->fetched_at >= cached->policy.cache_ttl_seconds;
    view["last_fetch_result"] = std::string(cache->last_fetch_result);
  }
  view["policy"] = transport_policy_to_json(policy);
  view["multihop_supported"] = policy.multi_hop.available && policy.multi_hop.entry == Transport::openvpn_udp &&
                               policy.multi_hop.exit != Transport::openvpn_tcp;
  co_return resolved(view.dump());
}

}  // namespace

void add_account_commands(CommandBodies& bodies) {
  bodies.async_bodies.emplace("vpn_login", vpn_login);
  bodies.async_bodies.emplace("vpn_logout", vpn_logout);
  bodies.async_bodies.emplace("vpn_restore", vpn_restore);
  bodies.async_bodies.emplace("vpn_reload", vpn_reload);
  bodies.async_bodies.emplace("vpn_transport_policy", vpn_transport_policy);
}

}  // namespace vuvo::desktop_shell
