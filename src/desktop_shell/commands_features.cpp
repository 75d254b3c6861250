// Latency scan, DNS, multi-hop and DNS filtering commands.
//
// Names: the latency scan's generation counter is the gateway's `operation_counter` and its lock
// `fastest_lock`; the connection lock is the gateway's `connection_lock` (docs/desktop-commands.md).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_shell/command_groups.h"
#include "desktop_state/dns_preferences.h"
#include "desktop_state/everyday_preferences.h"
#include "desktop_state/filter_intent.h"
#include "pipe_client/pipe_response.h"
#include "pipe_client/service_calls.h"
#include "service_protocol/validation.h"

namespace vuvo::desktop_shell {

namespace {

using json = nlohmann::json;
using desktop_runtime::Task;
namespace sp = vuvo::service_protocol;

// Used by the latency scan and DNS commands; the multi-hop and filter commands hand the pipe
// client a bare request or value instead.
sp::RequestEnvelope version_one(sp::ServiceRequest request) {
  return sp::RequestEnvelope{sp::kProtocolVersion, std::move(request)};
}

// An argument of the right JSON kind that does not read as its record: refused as the shell refuses
// arguments, before anything runs.
Outcome argument_refused(std::string_view command, std::string_view key, std::string_view record) {
  // The message is dumped as a JSON string, quotes included, so the rejection is itself valid
  // JSON. The replace handler swaps broken UTF-8 for U+FFFD, where the default handler would
  // throw. For vpn_dns_save the text reads: command vpn_dns_save: key configuration must be a DNS
  // configuration.
  return Outcome{false, json("command " + std::string(command) + ": key " + std::string(key) + " must be " +
                             std::string(record))
                            .dump(-1, ' ', false, json::error_handler_t::replace)};
}

// The page's argument read with the strict reader the records share.
template <class T, class Reader>
std::optional<T> read_argument(const json& value, Reader reader) {
  // The value goes back to text and through the other JSON parser, because the record readers take
  // that parser's Value and not nlohmann's. The strict handler throws on invalid UTF-8. A failed
  // parse and a reader's refusal both come back as nullopt, so the caller learns only that the
  // argument did not fit.
  auto doc = vuvo::json::parse(value.dump(-1, ' ', false, json::error_handler_t::strict));
  if (!doc) return std::nullopt;
  auto read = reader(*doc);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// ---- latency scan

Task<Outcome> vpn_fastest_start(CommandContext& context, json args) {
  if (context.gateway == nullptr) co_return rejected_kind(kNotAvailable);
  gateway::GatewayState& state = *context.gateway;
  // Advanced before anything is awaited, so a later cancel or connection change always overtakes
  // this start unless it has already passed its check under the lock.
  const std::uint64_t generation = state.operation_counter.fetch_add(1) + 1;
  // Copied out before the first wait; at() throws when the key is missing.
  std::vector<std::string> location_ids = args.at("locationIds").get<std::vector<std::string>>();
  auto token_task = gateway::ensure_access_token(state);
  auto token = co_await std::move(token_task);
  if (!token) co_return rejected_kind(token.error().code);
  // Taken only after the token has arrived, so a cancel does not queue behind a slow token
  // request. It is then held until the service has answered.
  auto held = co_await state.locks.fastest_lock.lock();
  // With the counter at 4, this start takes 5. A cancel or a second start during the token wait
  // moves it to 6, and 6 != 5 ends this one with nothing sent. The check counts only under the
  // lock: a cancel arriving after it has to wait for the lock, and so reaches the service after
  // the start.
  if (state.operation_counter.load() != generation) co_return rejected_kind("cancelled");
  auto envelope = version_one(sp::StartFastestServerTest{std::move(location_ids), std::move(*token)});
  // The location ids come from the page unchecked, so the whole request is validated here and a
  // bad one is rejected without reaching the pipe.
  if (context.pipe.client.validate(envelope) != sp::ValidationClass::valid) co_return rejected_kind("invalid_response");
  auto task = pipe_client::call_service_async(context.pipe, std::move(envelope));
  auto exchange = co_await std::move(task);
  co_return from_exchange(exchange);
}

Task<Outcome> vpn_fastest_cancel(CommandContext& context, json) {
  if (context.gateway == nullptr) co_return rejected_kind(kNotAvailable);
  gateway::GatewayState& state = *context.gateway;
  // Advanced before the lock is awaited, so a start that is still waiting for its token or the
  // lock sees the change and gives way.
  state.operation_counter.fetch_add(1);
  // Waits out a start that already passed its check, so the service gets the cancel after the
  // start it is meant to stop. The cancel is sent even when no start was under way.
  auto held = co_await state.locks.fastest_lock.lock();
  auto task = pipe_client::call_service_async(context.pipe, version_one(sp::CancelFastestServerTest{}));
  auto exchange = co_await std::move(task);
  co_return from_exchange(exchange);
}

// Takes neither the lock nor a generation, so the page can poll while a start holds fastest_lock,
// and polling never overtakes a scan.
Task<Outcome> vpn_fastest_state(CommandContext& context, json) {
  auto task = pipe_client::call_service_async(context.pipe, version_one(sp::GetFastestServerTestState{}));
  auto exchange = co_await std::move(task);
  co_return from_exchange(exchange);
}

// ---- DNS

Task<Outcome> vpn_dns_save(CommandContext& context, json args) {
  if (context.gateway == nullptr || !context.state) co_return rejected_kind(kNotAvailable);
  auto configuration = read_argument<DnsConfiguration>(args.at("configuration"), [](const vuvo::json::Value& v) {
    return read_dns_configuration(v, /*empty_object_is_null=*/false);
  });
  if (!configuration) co_return argument_refused("vpn_dns_save", "configuration", "a DNS configuration");
  // A value of the wrong shape was refused above as an argument; this refuses one that reads well
  // but breaks the DNS rules. Both happen before the lock, so bad input never waits for a connect.
  if (!is_valid_dns_configuration(*configuration)) co_return rejected_kind("invalid_dns");
  // Held until the file is written: a connect reads the file, and must not read it between the
  // service taking the new choice and the file recording it.
  auto held = co_await context.gateway->locks.connection_lock.lock();
  // The request gets a copy, since the same configuration is written to the file afterwards.
  auto task = pipe_client::call_service_async(context.pipe, version_one(sp::SetDnsConfiguration{*configuration}));
  auto exchange = co_await std::move(task);
  if (!exchange) co_return rejected_kind(exchange.error().code);
  // The file follows the service: when the service refuses, the file keeps the earlier choice and
  // the refusal goes back to the page.
  if (exchange->ok) {
    auto path = desktop::dns_preferences_path(*context.state);
    // A missing path and a failed write give the same storage rejection. The service has already
    // taken the new choice by then, so this rejection does not mean that nothing changed.
    if (!path || !desktop::save_dns_configuration(*path, *configuration, context.state->files)) {
      co_return rejected_kind(desktop::kStorage);
    }
  }
  co_return from_exchange(exchange);
}

Task<Outcome> vpn_dns_test(CommandContext& context, json) {
  auto task = pipe_client::call_service_async(context.pipe, version_one(sp::TestDns{}));
  auto exchange = co_await std::move(task);
  co_return from_exchange(exchange);
}

// ---- multi-hop

Task<Outcome> vpn_multihop_capability(CommandContext& context, json) {
  auto task = pipe_client::blocking_get_backend_capabilities(context.pipe);
  auto joined = co_await std::move(task);
  // Two layers can fail: the outer result says whether the task itself ran, the inner one whether
  // the exchange with the service worked. The value is reached through both, hence the double
  // dereference below.
  if (!joined) co_return rejected_kind(pipe_client::kServiceFailures.task_failed);
  if (!*joined) co_return rejected_kind(pipe_client::kServiceFailures.exchange_failed);
  co_return resolved(pipe_client::multihop_selection_json(pipe_client::multihop_selection_from(**joined)));
}

Task<Outcome> vpn_multihop_configure(CommandContext& context, json args) {
  if (context.everyday == nullptr || !context.state) co_return rejected_kind(kNotAvailable);
  std::optional<std::string> entry;
  // A missing key, null or any other non-text value leaves entry empty, which clears the stored
  // entry further down. An empty text still counts as a text and is passed on as one.
  if (const auto found = args.find("entryLocationId"); found != args.end() && found->is_string()) {
    entry = found->get<std::string>();
  }
  auto task = pipe_client::call_service_checked_async(context.pipe, entry);
  auto exchange = co_await std::move(task);
  if (!exchange) co_return rejected_kind(exchange.error().code);
  // The service refused the entry, so the preferences stay as they were and its answer is
  // returned.
  if (!exchange->ok) co_return from_exchange(exchange);
  // The service has taken the entry; the preferences follow it. A failure here is not undone.
  auto held = co_await context.everyday->preferences_lock.lock();
  // Loaded only once the lock is held, and the lock stays held through the save, so another
  // holder's change cannot be lost between this read and the write.
  auto preferences = desktop::load_everyday_preferences(*context.state);
  if (!preferences) co_return rejected_kind(preferences.error().code);
  preferences->entryLocationId = std::move(entry);
  // Checks the preferences as a whole with the new entry in place, because the entry may not fit
  // the other stored choices. A rejection here leaves the file unwritten.
  if (!desktop::validate_connect_selection(*preferences)) co_return rejected_kind("invalid_preferences");
  if (auto saved = desktop::save_everyday_preferences(*context.state, *preferences); !saved) {
    co_return rejected_kind(saved.error().code);
  }
  co_return from_exchange(exchange);
}

// ---- DNS filtering

// "custom_dns_filters_unavailable" while the user's own resolvers are chosen, the reader's code when
// the choice cannot be read.
std::optional<Outcome> custom_dns_refusal(const desktop::StateFolder& state) {
  // Reads the stored choice, not the service. An empty return means the filter command may go on;
  // an unreadable choice refuses rather than being taken as not custom.
  auto configuration = desktop::load_dns_configuration(state);
  if (!configuration) return rejected_kind(configuration.error().code);
  if (configuration->mode == DnsMode::custom) return rejected_kind("custom_dns_filters_unavailable");
  return std::nullopt;
}

Task<Outcome> vpn_filter_load(CommandContext& context, json) {
  if (context.gateway == nullptr || !context.state) co_return rejected_kind(kNotAvailable);
  // Comes before the token, so no token is requested while custom resolvers rule filtering out.
  if (auto refusal = custom_dns_refusal(*context.state)) co_return std::move(*refusal);
  auto token_task = gateway::ensure_access_token(*context.gateway);
  auto token = co_await std::move(token_task);
  if (!token) co_return rejected_kind(token.error().code);
  // Read after the token wait, so the request carries the intent as stored at that point and not
  // as it was when the command began.
  auto intent = desktop::load_filter_intent(*context.state);
  if (!intent) co_return rejected_kind(desktop::kStorage);
  auto task = pipe_client::call_service_for_filter(context.pipe,
                                                   sp::LoadDnsFilterProfile{std::move(*intent), std::move(*token)});
  auto exchange = co_await std::move(task);
  co_return from_exchange(exchange);
}

Task<Outcome> vpn_filter_update(CommandContext& context, json args) {
  if (context.gateway == nullptr || !context.state) co_return rejected_kind(kNotAvailable);
  auto categories = read_argument<Categories>(args.at("categories"), [](const vuvo::json::Value& v) {
    return read_categories(v);
  });
  if (!categories) co_return argument_refused("vpn_filter_update", "categories", "the filter categories");
  // A whole number from 0 up: the page's JSON reads as unsigned, a literal built in C++ as signed.
  const json& revision = args.at("revision");
  // 7 from the page is unsigned and passes, a C++ literal 7 is signed and passes the second test,
  // while -1 and 7.0 are refused. Without the sign test, -1 would turn into a huge revision in the
  // conversion to uint64 below.
  const bool whole = revision.is_number_unsigned() || (revision.is_number_integer() && revision.get<std::int64_t>() >= 0);
  if (!whole) co_return argument_refused("vpn_filter_update", "revision", "an unsigned integer");
  if (auto refusal = custom_dns_refusal(*context.state)) co_return std::move(*refusal);
  auto token_task = gateway::ensure_access_token(*context.gateway);
  auto token = co_await std::move(token_task);
  if (!token) co_return rejected_kind(token.error().code);
  // Stored as pending before the service is asked, so the user's choice is kept even if the
  // exchange fails. If it cannot be stored, no request is sent.
  if (!desktop::store_pending_filter_categories(*context.state, *categories)) co_return rejected_kind(desktop::kStorage);
  auto task = pipe_client::call_service_for_filter(
      context.pipe, sp::UpdateDnsFilterProfile{*categories, revision.get<std::uint64_t>(), std::move(*token)});
  auto exchange = co_await std::move(task);
  co_return from_exchange(exchange);
}

// Needs the state folder but no gateway: no token is fetched, so the state can be read without an
// account session.
Task<Outcome> vpn_filter_state(CommandContext& context, json) {
  if (!context.state) co_return rejected_kind(kNotAvailable);
  auto task = pipe_client::call_service_for_filter(context.pipe, sp::GetDnsFilterState{});
  auto exchange = co_await std::move(task);
  if (!exchange) co_return rejected_kind(exchange.error().code);
  // Tests for the filtering block itself and not for ok; a reply without one leaves the stored
  // intent alone. With one, the intent is reconciled before the page sees the reply, and a storage
  // failure there replaces the service's answer.
  if (exchange->filtering) {
    if (!desktop::reconcile_filter_intent(*context.state, *exchange->filtering)) co_return rejected_kind(desktop::kStorage);
  }
  co_return from_exchange(exchange);
}

// ---- synchronous readers

Outcome vpn_filter_capability(CommandContext&, const json&) {
  // A fixed answer that depends on neither the service nor the context.
  return resolved(R"({"enabled":true,"native_renewal":true})");
}

// Answers from the state folder alone, without a pipe exchange, which is why it can be a
// synchronous body; vpn_filter_preferences works the same way.
Outcome vpn_dns_preferences(CommandContext& context, const json&) {
  if (!context.state) return rejected_kind(kNotAvailable);
  return from_state_reply(desktop::dns_preferences_json(*context.state));
}

Outcome vpn_filter_preferences(CommandContext& context, const json&) {
  if (!context.state) return rejected_kind(kNotAvailable);
  return from_state_reply(desktop::vpn_filter_preferences(*context.state));
}

}  // namespace

// The bodies have internal linkage, so a command can be reached only through its entry here.
// Bodies that return a Task belong in async_bodies, the plain ones in sync_bodies.
void add_feature_commands(CommandBodies& bodies) {
  bodies.async_bodies.emplace("vpn_fastest_start", vpn_fastest_start);
  bodies.async_bodies.emplace("vpn_fastest_state", vpn_fastest_state);
  bodies.async_bodies.emplace("vpn_fastest_cancel", vpn_fastest_cancel);
  bodies.async_bodies.emplace("vpn_dns_save", vpn_dns_save);
  bodies.async_bodies.emplace("vpn_dns_test", vpn_dns_test);
  bodies.async_bodies.emplace("vpn_multihop_capability", vpn_multihop_capability);
  bodies.async_bodies.emplace("vpn_multihop_configure", vpn_multihop_configure);
  bodies.async_bodies.emplace("vpn_filter_load", vpn_filter_load);
  bodies.async_bodies.emplace("vpn_filter_update", vpn_filter_update);
  bodies.async_bodies.emplace("vpn_filter_state", vpn_filter_state);
  bodies.sync_bodies.emplace("vpn_filter_capability", vpn_filter_capability);
  bodies.sync_bodies.emplace("vpn_dns_preferences", vpn_dns_preferences);
  bodies.sync_bodies.emplace("vpn_filter_preferences", vpn_filter_preferences);
}

}  // namespace vuvo::desktop_shell
