/*
 * Turns a command name and JSON arguments from the page into one Outcome. dispatch_command finds
 * the name in a fixed table, and the entry's mode decides the path. A sync command is checked and
 * run on the calling thread, while an async one becomes a coroutine on the order_ strand whose
 * outcome travels back through to_main_. Both paths pass check_arguments before they look up a
 * body in the maps that the command groups filled, so a body can read its required keys without
 * testing their types again. Refusals by the shell are plain JSON strings; rejections by a body
 * are objects with a kind.
 */
#include "desktop_shell/commands.h"

#include "desktop_shell/command_groups.h"
#include "support/json.h"

#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>

namespace vuvo::desktop_shell {

namespace {

using desktop_runtime::Task;
using json = nlohmann::json;

// Shared by the rotation, fastest and throughput entries, and required in each, since optional
// keeps its default of false.
const ArgSpec kLocationIds{"locationIds", ArgType::text_list};

}  // namespace

// Built on the first call and never changed afterwards. Coroutines keep a reference to their entry
// across suspensions, so the entries must stay at fixed addresses for the life of the process.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table{
      {"vpn_login", Mode::async, {{"vuvoKey", ArgType::text}}},
      {"vpn_logout", Mode::async, {}},
      {"vpn_reload", Mode::async, {}},
      {"vpn_restore", Mode::async, {}},
      {"vpn_transport_policy", Mode::async, {}},
      {"vpn_connect",
       Mode::async,
       {{"locationId", ArgType::text}, {"mode", ArgType::text}, {"portId", ArgType::text, true}}},
      {"vpn_disconnect", Mode::async, {}},
      {"vpn_connection_state", Mode::async, {}},
      {"vpn_service_status", Mode::async, {}},
      {"vpn_renew_service_access", Mode::async, {}},
      {"vpn_retry_rotation", Mode::async, {}},
      {"vpn_configure_rotation",
       Mode::async,
       {{"enabled", ArgType::boolean}, {"intervalMinutes", ArgType::number}, kLocationIds}},
      {"vpn_fastest_start", Mode::async, {kLocationIds}},
      {"vpn_fastest_state", Mode::async, {}},
      {"vpn_fastest_cancel", Mode::async, {}},
      {"vpn_dns_test", Mode::async, {}},
      {"vpn_dns_save", Mode::async, {{"configuration", ArgType::record}}},
      {"vpn_dns_preferences", Mode::sync, {}},
      {"vpn_everyday_get", Mode::async, {}},
      {"vpn_everyday_save",
       Mode::async,
       {{"preferences", ArgType::record}, {"startupRequested", ArgType::boolean, true}}},
      {"vpn_multihop_capability", Mode::async, {}},
      {"vpn_multihop_configure", Mode::async, {{"entryLocationId", ArgType::text, true}}},
      {"vpn_filter_capability", Mode::sync, {}},
      {"vpn_filter_preferences", Mode::sync, {}},
      {"vpn_filter_update", Mode::async, {{"categories", ArgType::record}, {"revision", ArgType::number}}},
      {"vpn_filter_state", Mode::async, {}},
      {"vpn_filter_load", Mode::async, {}},
      {"vpn_throughput_start", Mode::async, {kLocationIds, {"denyOuter", ArgType::boolean, true}}},
      {"vpn_throughput_state", Mode::async, {}},
      {"vpn_throughput_cancel", Mode::async, {}},
      {"update_get_state", Mode::sync, {}},
      {"update_current_version", Mode::sync, {}},
      {"update_check", Mode::async, {{"channel", ArgType::text}}},
      {"update_download", Mode::async, {{"channel", ArgType::text}, {"expectedTarget", ArgType::text}}},
      {"update_guard_status", Mode::sync, {}},
      {"update_disable_protection", Mode::sync, {}},
      {"update_install", Mode::async, {}},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table())
    if (spec.name == name) return &spec;
  return nullptr;
}

namespace {

// Checks only the JSON type, not the range or content: an empty array passes as text_list, and -3
// or 1.5 passes as number. A body that needs narrower limits tests them itself, as
// vpn_configure_rotation does.
bool has_type(const json& value, ArgType type) {
  switch (type) {
    case ArgType::text:
      return value.is_string();
    case ArgType::boolean:
      return value.is_boolean();
    case ArgType::number:
      return value.is_number();
    case ArgType::record:
      return value.is_object() || value.is_array();
    case ArgType::text_list:
      if (!value.is_array()) return false;
      for (const auto& item : value)
        if (!item.is_string()) return false;
      return true;
  }
  return false;
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::text:
      return "a string";
    case ArgType::boolean:
      return "a boolean";
    case ArgType::number:
      return "a number";
    case ArgType::record:
      return "an object";
    case ArgType::text_list:
      return "a list of strings";
  }
  return "";
}

// The replace handler matters because the text can contain a command name sent by the page:
// invalid UTF-8 becomes the replacement character, where the default handler would throw out of
// dump.
std::string shell_error(std::string text) {
  return json(std::move(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string unknown_command_error(std::string_view name) {
  return shell_error("unknown command " + std::string(name));
}

// Reports the first misfit in table order and ignores keys the entry does not list. For vpn_login,
// {"vuvoKey": 5} gives the JSON string "command vpn_login: key vuvoKey must be a string". Even a
// command without arguments needs an object, so a null args value is refused.
std::optional<std::string> check_arguments(const CommandSpec& spec, const json& args) {
  const std::string command(spec.name);
  if (!args.is_object()) return shell_error("command " + command + ": the arguments must be an object");
  for (const auto& arg : spec.args) {
    const std::string key(arg.key);
    const auto found = args.find(key);
    // Null counts as absent. An optional key that is null therefore passes without a type check,
    // and its body has to handle both a missing key and a null one.
    if (found == args.end() || found->is_null()) {
      if (arg.optional) continue;
      return shell_error("command " + command + ": missing required key " + key);
    }
    if (!has_type(*found, arg.type))
      return shell_error("command " + command + ": key " + key + " must be " +
                         std::string(type_name(arg.type)));
  }
  return std::nullopt;
}

Outcome resolved(std::string text) { return {true, std::move(text)}; }
// Produces text such as {"kind":"transient"}. This dump uses the strict handler, so kind must be
// valid UTF-8.
Outcome rejected_kind(std::string_view kind) { return {false, json{{"kind", std::string(kind)}}.dump()}; }

// The groups run once, on the first call, and the maps are read-only from then on, so lookups need
// no lock. Registration uses emplace, which keeps the first body if a name is added twice.
const CommandBodies& command_bodies() {
  static const CommandBodies bodies = [] {
    CommandBodies all;
    add_connection_commands(all);
    add_account_commands(all);
    add_feature_commands(all);
    add_everyday_commands(all);
    add_throughput_commands(all);
    add_update_commands(all);
    return all;
  }();
  return bodies;
}

Outcome from_state_reply(const Result<vuvo::json::Reply>& reply) {
  if (!reply) return rejected_kind(reply.error().code);
  return resolved(vuvo::json::dump(*reply));
}

Outcome from_exchange(const pipe_client::Exchange& exchange) {
  if (!exchange) return rejected_kind(exchange.error().code);
  return resolved(pipe_client::pipe_response_to_json(*exchange));
}

// order_ is built from context_, not from the parameter that was just moved out. This relies on
// context_ being declared before order_ in the class, because members are initialised in
// declaration order.
CommandBridge::CommandBridge(CommandContext context, ToMain to_main)
    : context_(std::move(context)), to_main_(std::move(to_main)), order_(asio::make_strand(context_.runtime.executor())) {}

CommandBridge::CommandBridge(desktop_runtime::Runtime& runtime, pipe_client::ServicePipe pipe, ToMain to_main)
    : CommandBridge(CommandContext{runtime, pipe, std::nullopt}, std::move(to_main)) {}

CommandBridge::CommandBridge(desktop_runtime::Runtime& runtime, pipe_client::ServicePipe pipe, ToMain to_main,
                             desktop::StateFolder state)
    : CommandBridge(CommandContext{runtime, pipe, state}, std::move(to_main)) {}

void CommandBridge::dispatch_command(std::string_view name, const json& args,
                                     std::function<void(Outcome)> done) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) {
    done(Outcome{false, unknown_command_error(name)});
    return;
  }
  if (spec->mode == Mode::sync) {
    if (auto refusal = check_arguments(*spec, args)) {
      done(Outcome{false, std::move(*refusal)});
      return;
    }
    done(run_sync(*spec, args));
    return;
  }
  // The task checks the arguments itself (on the runtime), then runs; its outcome goes back to the
  // event-loop thread. An exception out of a command body is a failure of the desktop side.
  auto finish = [to_main = to_main_, done = std::move(done)](std::exception_ptr failure,
                                                             Outcome outcome) mutable {
    // On an exception the Outcome passed in holds no answer, so it is replaced here; otherwise the
    // page would get a rejection with empty JSON text.
    if (failure) outcome = rejected_kind("transient");
    to_main([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  };
  // run_async takes args by value, so the coroutine owns a copy and the caller's JSON may go away
  // once this returns. The entry is passed by reference, which holds because the table is static.
  asio::co_spawn(order_, run_async(*spec, args), std::move(finish));
}

// Expects arguments that dispatch_command has already checked; unlike run_async, it does not check
// them itself.
Outcome CommandBridge::run_sync(const CommandSpec& spec, const json& args) {
  const auto& bodies = command_bodies().sync_bodies;
  const auto body = bodies.find(spec.name);
  if (body == bodies.end()) return rejected_kind(kNotAvailable);
  return body->second(context_, args);
}

// A refusal of the arguments is an ordinary outcome here, so for an async command it also reaches
// the page through to_main_, not before dispatch_command returns.
Task<Outcome> CommandBridge::run_async(const CommandSpec& spec, json args) {
  if (auto refusal = check_arguments(spec, args)) co_return Outcome{false, std::move(*refusal)};
  const auto& bodies = command_bodies().async_bodies;
  const auto body = bodies.find(spec.name);
  // A command whose part of the program is not built refuses rather than pretend.
  if (body == bodies.end()) co_return rejected_kind(kNotAvailable);
  // Awaited in a named local (see runtime.h on g++ 12 and temporaries beside co_await).
  auto task = body->second(context_, std::move(args));
  auto outcome = co_await std::move(task);
  co_return outcome;
}

}  // namespace vuvo::desktop_shell
