/*
 * Gathers the settings page's answer in one coroutine: the stored preferences, the session values
 * under their lock, the service's behaviour over the pipe, then the startup entry. A preferences
 * error or a failed join ends it early, while a failed exchange still yields a full answer.
 */
#include "desktop_session/everyday_state.h"

#include <string_view>
#include <utility>

namespace vuvo::desktop_session {
namespace {

using json = nlohmann::json;

// An absent text becomes null, so its key stays in the object.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The service's free value as the page's JSON. Its objects are already sorted; the conversion keeps
// every member as it came.
json page_value(const pipe_client::FreeJson& value) {
  // Converts by way of text; the view only borrows the bytes, so the dump stays in a local until
  // parsed.
  const auto text = value.dump();
  return json::parse(std::string_view(text.data(), text.size()));
}

}  // namespace

json preferences_to_json(const desktop::Preferences& p) {
  return json{{"launchOnStartup", p.launchOnStartup},
              {"autoConnect", p.autoConnect},
              {"autoReconnect", p.autoReconnect},
              {"maximumLeakProtection", p.maximumLeakProtection},
              {"locationId", optional_text(p.locationId)},
              {"mode", p.mode},
              {"portId", optional_text(p.portId)},
              {"entryLocationId", optional_text(p.entryLocationId)}};
}

desktop_runtime::Task<Result<json>> build_everyday_state(EverydaySources sources) {
  auto preferences = desktop::load_everyday_preferences(sources.state);
  if (!preferences) co_return std::unexpected(preferences.error());

  json session;
  {
    // The guard ends with this block, so a slow service cannot hold up tasks waiting for the
    // session.
    auto held = co_await sources.gateway.session.lock();
    const std::optional<gateway::ApiSession>& current = *held;
    session = json{{"present", current.has_value()},
                   {"accessTtlSeconds", current ? json(current->expires_in) : json(nullptr)},
                   {"refreshes", sources.gateway.refresh_count.load()}};
  }

  auto task = pipe_client::blocking_get_everyday_behavior(sources.pipe);
  auto joined = co_await std::move(task);
  if (!joined) co_return fail("transient", "the everyday behaviour could not be asked for");
  // Two layers can fail: `joined` tells whether the blocking job delivered, `exchange` whether the
  // service call itself succeeded.
  const pipe_client::Exchange& exchange = *joined;

  const desktop::StartupState startup = desktop::read_startup_state(sources.launch);
  // A reply that is ok but carries no everyday value gives `applied` null with `serviceAvailable`
  // true, so null alone does not mean the service is away.
  json out{{"preferences", preferences_to_json(*preferences)},
           {"session", std::move(session)},
           {"startup",
            {{"available", startup.available},
             {"enabled", startup.enabled},
             {"externallyDisabled", startup.externallyDisabled}}},
           {"applied", exchange && exchange->everyday ? page_value(*exchange->everyday) : json(nullptr)},
           {"serviceAvailable", exchange && exchange->ok}};
  co_return out;
}

}  // namespace vuvo::desktop_session
