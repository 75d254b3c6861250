// Throughput test commands: the download comparison of two locations is measured by the service; the
// start obtains the speed-test grant from the account API and checks the preconditions first, the
// state and the cancel are plain exchanges.
//
// Ordering: the start takes connection_lock, then throughput_lock, and holds both until the service
// has answered it. A cancel, and every wait for a running test (connect, disconnect, rotation retry,
// sign-out, the update work), moves throughput_generation on before it waits for throughput_lock; a
// disconnect, connect or sign-out moves connection_generation on. A start that finds either moved,
// once it holds its locks or once it has its grant, gives way with "cancelled" and sends nothing.
#include "desktop_shell/command_groups.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/session.h"
#include "gateway/speed_grant.h"
#include "pipe_client/pipe_response.h"
#include "pipe_client/service_calls.h"

namespace vuvo::desktop_shell {

namespace {

namespace sp = service_protocol;
using desktop_runtime::Task;
using json = nlohmann::json;
using pipe_client::Exchange;
using pipe_client::PipeResponse;

bool holds_true(const std::optional<pipe_client::FreeJson>& value, const char* key) {
  if (!value || !value->is_object()) return false;
  const auto member = value->find(key);
  return member != value->end() && member->is_boolean() && member->get<bool>();
}

// Measuring needs the machine disconnected, with no guard of either kind in force, no multi-hop entry
// chosen and no test running.
bool may_measure(const PipeResponse& connection, const PipeResponse& capabilities, const PipeResponse& test,
                 const PipeResponse& guard) {
  const bool no_update_guard = guard.ok && !holds_true(guard.update_guard, "active");
  const bool disconnected = connection.ok && connection.state == "disconnected" &&
                            !pipe_client::read_guard_active_flag(connection.protection);
  const bool single_hop = capabilities.ok && capabilities.multihop_selection_known &&
                          !capabilities.multihop_entry_location.has_value();
  const bool idle = test.ok && !pipe_client::read_active_flag(test.throughput);
  return no_update_guard && disconnected && single_hop && idle;
}

std::vector<std::string> text_list(const json& value) {
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(item.get<std::string>());
  return out;
}

Task<Outcome> vpn_throughput_start(CommandContext& context, json args) {
  if (context.gateway == nullptr || context.process == nullptr || context.locks == nullptr) {
    co_return rejected_kind(kNotAvailable);
  }
  gateway::GatewayState& gateway = *context.gateway;
  std::atomic<std::uint64_t>& throughput_generation = context.process->throughput_generation;

  const auto deny = args.find("denyOuter");
  if (deny != args.end() && deny->is_boolean() && deny->get<bool>()) co_return rejected_kind("invalid_request");
  const std::uint64_t generation = throughput_generation.fetch_add(1) + 1;
  const std::uint64_t connect_generation = gateway.connection_generation.load();
  auto overtaken = [&] {
    return throughput_generation.load() != generation || gateway.connection_generation.load() != connect_generation;
  };

  auto token_task = gateway::ensure_access_token(gateway);
  auto token = co_await std::move(token_task);
  if (!token) co_return rejected_kind(token.error().code);

  // Both are given back on every way out, by the guards.
  auto connection = co_await context.locks->connection_lock.lock();
  auto throughput = co_await context.locks->throughput_lock.lock();
  if (overtaken()) co_return rejected_kind("cancelled");

  std::vector<sp::ServiceRequest> queries{sp::GetConnectionState{}, sp::GetBackendCapabilities{},
                                         sp::GetThroughputTestState{}, sp::GetUpdateGuard{}};
  std::vector<PipeResponse> replies;
  for (sp::ServiceRequest& query : queries) {
    auto task = pipe_client::call_service_for_throughput(context.pipe, std::move(query));
    auto reply = co_await std::move(task);
    if (!reply) co_return rejected_kind(reply.error().code);
    replies.push_back(std::move(*reply));
  }
  if (!may_measure(replies[0], replies[1], replies[2], replies[3])) co_return rejected_kind("disconnect_required");

  // Only the count and the difference are the command's to check; the pipe client checks the form.
  std::vector<std::string> location_ids = text_list(args.at("locationIds"));
  if (location_ids.size() != 2 || location_ids[0] == location_ids[1]) co_return rejected_kind("invalid_locations");

  auto grant_task = gateway::authorize_speed_test(gateway, *token);
  auto grant = co_await std::move(grant_task);
  if (!grant) co_return rejected_kind(grant.error().code);
  // The grant is dropped, and its credential wiped, on the way out.
  if (overtaken()) co_return rejected_kind("cancelled");

  sp::StartThroughputTest start;
  start.location_ids = std::move(location_ids);
  start.access_token = std::move(*token);
  start.speed_credential = std::move(grant->speed_credential);
  start.speed_expires_at = grant->speed_expires_at;
  start.deny_outer = false;
  auto start_task = pipe_client::call_service_for_throughput(context.pipe, sp::ServiceRequest{std::move(start)});
  auto started = co_await std::move(start_task);
  co_return from_exchange(started);
}

Task<Outcome> vpn_throughput_cancel(CommandContext& context, json) {
  if (context.process == nullptr || context.locks == nullptr) co_return rejected_kind(kNotAvailable);
  // Moved on before the wait, so a start that has not sent its request yet gives way to this cancel.
  context.process->throughput_generation.fetch_add(1);
  auto held = co_await context.locks->throughput_lock.lock();
  auto task = pipe_client::call_service_for_throughput(context.pipe, sp::CancelThroughputTest{});
  auto reply = co_await std::move(task);
  co_return from_exchange(reply);
}

Task<Outcome> vpn_throughput_state(CommandContext& context, json) {
  auto task = pipe_client::call_service_for_throughput(context.pipe, sp::GetThroughputTestState{});
  auto reply = co_await std::move(task);
  co_return from_exchange(reply);
}

}  // namespace

void add_throughput_commands(CommandBodies& bodies) {
  bodies.async_bodies.emplace("vpn_throughput_start", vpn_throughput_start);
  bodies.async_bodies.emplace("vpn_throughput_cancel", vpn_throughput_cancel);
  bodies.async_bodies.emplace("vpn_throughput_state", vpn_throughput_state);
}

}  // namespace vuvo::desktop_shell
