// Update pipeline and update-guard commands.
#include "desktop_shell/command_groups.h"

#include <nlohmann/json.hpp>

#include "update_manager/update_check.h"
#include "update_manager/update_guard.h"
#include "update_manager/update_install.h"

namespace vuvo::desktop_shell {

namespace {

using json = nlohmann::json;
namespace um = vuvo::update_manager;

// The bridge's argument refusal (a JSON string), for a channel text other than the two names.
Outcome channel_refused(std::string_view command) {
  // dump() adds the outer quotes and escapes the inner ones around stable and beta, so the
  // rejection stays one valid JSON string.
  return Outcome{false, json("command " + std::string(command) + ": key channel must be \"stable\" or \"beta\"").dump()};
}

// The channel argument: the text "stable" or "beta" only (the bridge checked it is a text).
std::optional<um::Channel> channel_argument(const json& args) {
  // get_ref throws when the value is not a text, so this relies on the bridge's check. The
  // comparison is exact: "Stable" or an empty text gives nullopt, which callers turn into
  // channel_refused.
  const std::string& text = args.at("channel").get_ref<const std::string&>();
  if (text == "stable") return um::Channel::stable;
  if (text == "beta") return um::Channel::beta;
  return std::nullopt;
}

// Shared by the check and the download, which both yield an UpdateCheckResult. Their errors are
// first mapped to a command error; update_install's error already has that form and skips this
// step.
Outcome from_update(const um::UpdateResult<um::UpdateCheckResult>& outcome) {
  if (outcome) return resolved(um::update_check_to_json(*outcome));
  return Outcome{false, um::command_error_json(um::command_error(outcome.error()))};
}

// The version the update pipeline runs as (the program's own), the release's when there is none.
Outcome update_current_version(CommandContext& context, const json&) {
  // Needs no update pipeline, so the page can show a version even where the other update commands
  // are not available. dump() puts the version in quotes, as the result must be JSON.
  return resolved(json(context.updates ? context.updates->running_version : std::string(kVersion)).dump());
}

Outcome update_get_state(CommandContext& context, const json&) {
  if (!context.updates) return rejected_kind(kNotAvailable);
  return resolved(um::update_get_state(context.updates->manager));
}

desktop_runtime::Task<Outcome> update_check(CommandContext& context, json args) {
  auto channel = channel_argument(args);
  // The channel is judged before availability, so a wrong channel is reported as such even without
  // an update pipeline. update_download keeps the same order.
  if (!channel) co_return channel_refused("update_check");
  if (!context.updates) co_return rejected_kind(kNotAvailable);
  auto check = um::check_for_update(*context.updates, *channel);
  auto outcome = co_await std::move(check);
  co_return from_update(outcome);
}

desktop_runtime::Task<Outcome> update_download(CommandContext& context, json args) {
  auto channel = channel_argument(args);
  if (!channel) co_return channel_refused("update_download");
  if (!context.updates) co_return rejected_kind(kNotAvailable);
  // The target the page expects to get, handed on with the channel for the pipeline to use; at()
  // throws when the key is missing.
  std::string expected = args.at("expectedTarget").get<std::string>();
  auto download = um::update_download(*context.updates, *channel, std::move(expected));
  auto outcome = co_await std::move(download);
  co_return from_update(outcome);
}

// Resolves null once the package started (the program then ends); the rejection is the flow's own.
desktop_runtime::Task<Outcome> update_install(CommandContext& context, json) {
  // Depends on its own install context, not on updates, so one can be present without the other.
  if (!context.install) co_return rejected_kind(kNotAvailable);
  auto install = um::update_install(*context.install);
  auto outcome = co_await std::move(install);
  if (!outcome) co_return Outcome{false, um::command_error_json(outcome.error())};
  co_return resolved("null");
}

Outcome update_guard_status(CommandContext& context, const json&) {
  if (!context.update_guard_file) return rejected_kind(kNotAvailable);
  // Past the availability check this always resolves; the status text is built from both the
  // service client and the guard file.
  return resolved(um::update_guard_status(context.pipe.client, *context.update_guard_file));
}

// Requires neither updates nor the guard file, so protection can be released even where the update
// pipeline is absent. The service call finishes before this returns.
Outcome update_disable_protection(CommandContext& context, const json&) {
  auto released = um::update_disable_protection(context.pipe.client);
  if (!released) return Outcome{false, um::command_error_json(released.error())};
  return resolved("null");
}

}  // namespace

// The guard commands call the service client directly and never await, so they are registered as
// synchronous; check, download and install return Tasks.
void add_update_commands(CommandBodies& bodies) {
  bodies.sync_bodies.emplace("update_current_version", update_current_version);
  bodies.sync_bodies.emplace("update_get_state", update_get_state);
  bodies.sync_bodies.emplace("update_guard_status", update_guard_status);
  bodies.sync_bodies.emplace("update_disable_protection", update_disable_protection);
  bodies.async_bodies.emplace("update_check", update_check);
  bodies.async_bodies.emplace("update_download", update_download);
  bodies.async_bodies.emplace("update_install", update_install);
}

}  // namespace vuvo::desktop_shell
