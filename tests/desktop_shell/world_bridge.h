#pragma once
// The command bridge over the whole desktop world (fake service, fake account API, gateway, locks,
// state folder, registry hive): every member of the command context is there. Outcomes are handed
// over where they arrive instead of through an event loop, so a test can wait for each call on its
// own and run several at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "desktop_shell/commands.h"
#include "fixtures/desktop_world.h"

namespace vuvo::testing {

struct WorldBridge {
  explicit WorldBridge(desktop_runtime::RuntimeOptions options = {})
      : world(options), bridge(context(), [](std::function<void()> work) { work(); }) {}

  desktop_shell::CommandContext context() {
    desktop_shell::CommandContext c{world.runtime, world.pipe(), world.state};
    c.locks = &world.locks;
    c.process = &world.process;
    c.everyday = &world.everyday;
    c.gateway = world.gateway.get();
    c.launch = &world.launch;
    return c;
  }

  std::future<desktop_shell::Outcome> dispatch(std::string_view name, const nlohmann::json& args) {
    auto promise = std::make_shared<std::promise<desktop_shell::Outcome>>();
    auto outcome = promise->get_future();
    bridge.dispatch_command(name, args, [promise](desktop_shell::Outcome o) { promise->set_value(std::move(o)); });
    return outcome;
  }

  // Dispatches and waits for the outcome (a failure of the test after `limit`).
  desktop_shell::Outcome call(std::string_view name, const nlohmann::json& args = nlohmann::json::object(),
                              std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto outcome = dispatch(name, args);
    if (outcome.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return outcome.get();
  }

  DesktopWorld world;
  desktop_shell::CommandBridge bridge;
};

// The rejection's kind, or "" for a resolved call.
inline std::string kind_of(const desktop_shell::Outcome& outcome) {
  if (outcome.ok) return "";
  const auto parsed = nlohmann::json::parse(outcome.json, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("kind")) return "(no kind) " + outcome.json;
  return parsed["kind"].get<std::string>();
}

}  // namespace vuvo::testing
