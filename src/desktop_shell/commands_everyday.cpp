// Everyday preference commands: the settings page's report, and saving a whole new set of
// preferences with launch at sign-in and the two settings the service enforces.
#include "desktop_shell/command_groups.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "desktop_session/everyday_state.h"
#include "desktop_state/everyday_preferences.h"
#include "desktop_state/launch_at_sign_in.h"
#include "support/json.h"

namespace vuvo::desktop_shell {

namespace {

using desktop_runtime::Task;
using desktop_session::EverydaySources;
using json = nlohmann::json;

std::optional<EverydaySources> everyday_sources(CommandContext& context) {
  if (!context.state || context.gateway == nullptr || context.launch == nullptr) return std::nullopt;
  return EverydaySources{*context.state, *context.gateway, context.pipe, *context.launch};
}

Task<Outcome> report(EverydaySources sources) {
  auto task = desktop_session::build_everyday_state(sources);
  auto built = co_await std::move(task);
  if (!built) co_return rejected_kind(built.error().code);
  co_return resolved(built->dump());
}

// The page's record read by the preferences file's own rules. A value that does not read as one is
// refused as the shell refuses ill-typed arguments, before anything is done.
std::optional<desktop::Preferences> read_preferences_arg(const json& value) {
  auto parsed = vuvo::json::parse(value.dump());
  if (!parsed) return std::nullopt;
  auto read = desktop::read_preferences(*parsed);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Task<Outcome> vpn_everyday_get(CommandContext& context, json) {
  auto sources = everyday_sources(context);
  if (!sources) co_return rejected_kind(kNotAvailable);
  auto task = report(*sources);
  co_return co_await std::move(task);
}

// Writes first and asks the service afterwards; nothing is undone when a later step fails, so the
// page asks for the report again after any failure.
Task<Outcome> vpn_everyday_save(CommandContext& context, json args) {
  auto sources = everyday_sources(context);
  if (!sources || context.everyday == nullptr) co_return rejected_kind(kNotAvailable);
  auto preferences = read_preferences_arg(args.at("preferences"));
  if (!preferences) {
    co_return Outcome{false, json("command vpn_everyday_save: key preferences must be a preferences record").dump()};
  }
  const auto requested = args.find("startupRequested");
  const bool startup_requested = requested != args.end() && requested->is_boolean() && requested->get<bool>();

  if (!desktop::validate_connect_selection(*preferences)) co_return rejected_kind("invalid_preferences");
  auto held = co_await context.everyday->preferences_lock.lock();
  // A stored file that cannot be read is left as it is: the user's earlier choices are not lost to a
  // save.
  if (auto stored = desktop::load_everyday_preferences(*context.state); !stored) {
    co_return rejected_kind(stored.error().code);
  }
  if (auto saved = desktop::save_everyday_preferences(*context.state, *preferences); !saved) {
    co_return rejected_kind(saved.error().code);
  }
  if (startup_requested) {
    if (auto applied = desktop::apply_launch_on_startup(*context.launch, preferences->launchOnStartup); !applied) {
      co_return rejected_kind(applied.error().code);
    }
  }
  auto task = pipe_client::blocking_configure_everyday_behavior(context.pipe, preferences->autoReconnect,
                                                                preferences->maximumLeakProtection);
  auto joined = co_await std::move(task);
  if (!joined) co_return rejected_kind("transient");
  if (!*joined) co_return rejected_kind("service_unavailable");
  if (!(*joined)->ok) co_return rejected_kind("settings_not_applied");
  auto report_task = report(*sources);
  co_return co_await std::move(report_task);
}

}  // namespace

void add_everyday_commands(CommandBodies& bodies) {
  bodies.async_bodies.emplace("vpn_everyday_get", vpn_everyday_get);
  bodies.async_bodies.emplace("vpn_everyday_save", vpn_everyday_save);
}

}  // namespace vuvo::desktop_shell
