// Connection and rotation commands: connect, disconnect, the connection's state, the service's
// readiness, the access-token hand-over and the rotation settings.
//
// Overlapping calls are ordered by `connection_generation` and `connection_lock` only: every intent
// moves the generation on before it waits, and a flow that finds it moved once it holds the lock
// gives up with "cancelled". A disconnect never checks the generation: it always sends.
#include "desktop_shell/command_groups.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "pipe_client/pipe_response.h"
#include "pipe_client/service_calls.h"
#include "service_protocol/validation.h"

namespace vuvo::desktop_shell {

namespace {

using desktop_runtime::Task;
using json = nlohmann::json;
namespace sp = vuvo::service_protocol;

// The throughput test is waited for by every command that changes the connection; its outcome never
// stops them.
Task<void> wait_for_throughput_idle(CommandContext& context) {
  // Dereferences locks, process and flows without a test, so a caller must have passed
  // has_connection_parts first.
  auto task = pipe_client::await_throughput_test_idle(context.pipe, context.locks->throughput_lock,
                                                      context.process->throughput_generation,
                                                      context.flows->sleeper);
  (void)co_await std::move(task);
}

// The members that connect, disconnect and retry use between them. Commands that only talk to the
// service through the pipe do not ask for this, so they still work when these members are empty.
bool has_connection_parts(const CommandContext& c) {
  return c.flows != nullptr && c.gateway != nullptr && c.locks != nullptr && c.process != nullptr &&
         c.everyday != nullptr;
}

// Clears the user_disconnected mark that disconnect and sign-out set, then leaves the rest to
// run_connect_flow. This body neither moves the generation nor takes connection_lock itself.
Task<Outcome> vpn_connect(CommandContext& context, json args) {
  if (!has_connection_parts(context)) co_return rejected_kind(kNotAvailable);
  std::optional<std::string> port_id;
  // The argument check lets portId be missing or null, and both become an empty optional. Calling
  // get<std::string> on a null would throw, and the bridge would report that as "transient".
  if (const auto port = args.find("portId"); port != args.end() && !port->is_null()) port_id = port->get<std::string>();
  context.everyday->user_disconnected.store(false);
  auto task = desktop_session::run_connect_flow(*context.flows, std::nullopt, args["locationId"].get<std::string>(),
                                                args["mode"].get<std::string>(), std::move(port_id));
  auto reply = co_await std::move(task);
  co_return from_exchange(reply);
}

// Records the user's wish before the first wait, so other flows can see it while this one is
// suspended. The request is sent whatever the generation is by then.
Task<Outcome> vpn_disconnect(CommandContext& context, json) {
  if (!has_connection_parts(context)) co_return rejected_kind(kNotAvailable);
  gateway::GatewayState& gw = *context.gateway;
  context.everyday->user_disconnected.store(true);
  // A connect still preparing gives way, and so does one that starts during the wait below.
  gw.connection_generation.fetch_add(1);
  context.process->session_owner_armed.store(false);
  auto idle = wait_for_throughput_idle(context);
  co_await std::move(idle);
  gw.operation_counter.fetch_add(1);
  // Covers a connect that claimed its number during the wait. If the generation was 7, the first
  // step made it 8 and such a connect took 9; this makes it 10, so the connect finds a mismatch
  // once it holds the lock and gives up.
  gw.connection_generation.fetch_add(1);
  // Taken after the generation has moved, so a flow queued for the lock sees the new number when
  // its turn comes. The local holds the lock until the reply is in, which keeps other connection
  // requests from interleaving with this one.
  auto lock = co_await context.locks->connection_lock.lock();
  auto task = pipe_client::call_service_async(context.pipe, sp::RequestEnvelope{1, sp::Disconnect{}});
  auto reply = co_await std::move(task);
  co_return from_exchange(reply);
}

// Takes no lock and leaves the generation alone, so the state can be read while a connect or
// disconnect is still waiting.
Task<Outcome> vpn_connection_state(CommandContext& context, json) {
  auto task = pipe_client::fetch_connection_state(context.pipe);
  auto reply = co_await std::move(task);
  co_return from_exchange(reply);
}

Task<Outcome> vpn_service_status(CommandContext& context, json) {
  // The probe runs on the pool, which leaves the strand free for other commands meanwhile. The
  // command resolves with a JSON string in either case and never rejects because of the probe.
  auto task = context.pipe.pool.run([&client = context.pipe.client] { return pipe_client::probe_service_ready(client); });
  auto answer = co_await std::move(task);
  // A probe that could not be joined answers "error".
  co_return resolved(json(std::string(answer ? *answer : "error")).dump());
}

Task<Outcome> vpn_renew_service_access(CommandContext& context, json) {
  if (context.gateway == nullptr || context.locks == nullptr) co_return rejected_kind(kNotAvailable);
  gateway::GatewayState& gw = *context.gateway;
  // Read before the refresh and not advanced: a renewal gives way to other intents but cancels
  // none. With 4 noted here, a disconnect during the refresh moves the number on, and the
  // comparison under the lock ends in "cancelled" without handing the token over.
  const std::uint64_t noted = gw.connection_generation.load();
  // Always a new session, whether or not the current token has expired.
  auto refresh_task = gateway::refresh_session(gw);
  auto token = co_await std::move(refresh_task);
  if (!token) co_return rejected_kind(token.error().code);
  auto lock = co_await context.locks->connection_lock.lock();
  if (gw.connection_generation.load() != noted) co_return rejected_kind("cancelled");
  auto task = pipe_client::call_service_async(context.pipe, sp::RequestEnvelope{1, sp::RenewAccessToken{std::move(*token)}});
  auto reply = co_await std::move(task);
  if (!reply) co_return rejected_kind(reply.error().code);
  // Unlike from_exchange, a reply with ok false is a rejection here, and success carries no
  // status, only null.
  if (!reply->ok) co_return rejected_kind("transient");
  co_return resolved("null");
}

// An integer from 0 to 65535, however the number was written down.
std::optional<std::uint16_t> interval_minutes(const json& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint16_t>::max();
  // Parsed non-negative integers are stored as unsigned and end here: 0 and 65535 pass, 65536 does
  // not.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= kMax)
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  // Handles integers stored as signed, such as a JSON value built from a C++ int. A parsed -5 is
  // also signed and fails the test against zero. A floating-point value such as 30.0 matches
  // neither branch and gives nullopt.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(value.get<std::int64_t>()) <= kMax)
    return static_cast<std::uint16_t>(value.get<std::int64_t>());
  return std::nullopt;
}

Task<Outcome> vpn_configure_rotation(CommandContext& context, json args) {
  const auto interval = interval_minutes(args["intervalMinutes"]);
  // The argument check accepts any number, so the range is enforced here. The refusal has the
  // shell's form, a JSON string without a kind.
  if (!interval)
    co_return Outcome{false,
                      json("command vpn_configure_rotation: key intervalMinutes must be an integer from 0 to 65535").dump()};
  sp::ConfigureRotation rotation;
  rotation.enabled = args["enabled"].get<bool>();
  rotation.interval_minutes = *interval;
  rotation.location_ids = args["locationIds"].get<std::vector<std::string>>();
  sp::RequestEnvelope envelope{1, std::move(rotation)};
  // Validated before anything is sent: settings the client finds invalid end here and the service
  // never sees them. The envelope is moved only after this test.
  if (context.pipe.client.validate(envelope) != sp::ValidationClass::valid)
    co_return rejected_kind("invalid_response");
  auto task = pipe_client::call_service_async(context.pipe, std::move(envelope));
  auto reply = co_await std::move(task);
  co_return from_exchange(reply);
}

Task<Outcome> vpn_retry_rotation(CommandContext& context, json) {
  if (!has_connection_parts(context)) co_return rejected_kind(kNotAvailable);
  gateway::GatewayState& gw = *context.gateway;
  auto idle = wait_for_throughput_idle(context);
  co_await std::move(idle);
  gw.operation_counter.fetch_add(1);
  // fetch_add returns the old value, hence the + 1: from 7 the counter becomes 8 and claimed is 8.
  // Any later step makes the comparison under the lock fail.
  const std::uint64_t claimed = gw.connection_generation.fetch_add(1) + 1;
  auto token_task = gateway::ensure_access_token(gw);
  auto token = co_await std::move(token_task);
  if (!token) co_return rejected_kind(token.error().code);
  // The result counts here, whereas sign-in ignores it: without a policy taken, no retry is sent.
  auto policy_task = context.flows->refresh_transport_policy(true);
  const bool policy_taken = co_await std::move(policy_task);
  if (!policy_taken) co_return rejected_kind("transport_policy_service_unavailable");
  // Taken only after the token and the policy are ready, so those waits do not hold up a
  // disconnect that needs the same lock.
  auto lock = co_await context.locks->connection_lock.lock();
  if (gw.connection_generation.load() != claimed) co_return rejected_kind("cancelled");
  auto task = pipe_client::call_service_async(context.pipe, sp::RequestEnvelope{1, sp::RetryRotation{std::move(*token)}});
  auto reply = co_await std::move(task);
  co_return from_exchange(reply);
}

}  // namespace

// Each name must match its table entry exactly and go into the map for that entry's mode. These
// seven are async in the table; in sync_bodies they would not be found.
void add_connection_commands(CommandBodies& bodies) {
  bodies.async_bodies.emplace("vpn_connect", vpn_connect);
  bodies.async_bodies.emplace("vpn_disconnect", vpn_disconnect);
  bodies.async_bodies.emplace("vpn_connection_state", vpn_connection_state);
  bodies.async_bodies.emplace("vpn_service_status", vpn_service_status);
  bodies.async_bodies.emplace("vpn_renew_service_access", vpn_renew_service_access);
  bodies.async_bodies.emplace("vpn_configure_rotation", vpn_configure_rotation);
  bodies.async_bodies.emplace("vpn_retry_rotation", vpn_retry_rotation);
}

}  // namespace vuvo::desktop_shell
