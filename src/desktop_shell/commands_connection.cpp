// Connection and rotation commands: connect, disconnect, the connection's state, the service's
// readiness, the access-token hand-over and the rotation settings.
#include "desktop_shell/command_groups.h"

#include <nlohmann/json.hpp>

#include "pipe_client/pipe_response.h"
#include "pipe_client/service_calls.h"

namespace vuvo::desktop_shell {

namespace {

using desktop_runtime::Task;
using json = nlohmann::json;

Task<Outcome> vpn_connection_state(CommandContext& context, json) {
  auto task = pipe_client::fetch_connection_state(context.pipe);
  auto reply = co_await std::move(task);
  if (!reply) co_return rejected_kind(reply.error().code);
  co_return resolved(pipe_client::pipe_response_to_json(*reply));
}

Task<Outcome> vpn_service_status(CommandContext& context, json) {
  auto task = context.pipe.pool.run([&client = context.pipe.client] { return pipe_client::probe_service_ready(client); });
  auto answer = co_await std::move(task);
  // A probe that could not be joined answers "error".
  co_return resolved(json(std::string(answer ? *answer : "error")).dump());
}

}  // namespace

void add_connection_commands(CommandBodies& bodies) {
  bodies.async_bodies.emplace("vpn_connection_state", vpn_connection_state);
  bodies.async_bodies.emplace("vpn_service_status", vpn_service_status);
}

}  // namespace vuvo::desktop_shell
