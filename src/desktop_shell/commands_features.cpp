// Latency scan, DNS, multi-hop and DNS filtering commands.
#include "desktop_shell/command_groups.h"

#include <nlohmann/json.hpp>

#include "desktop_state/dns_preferences.h"
#include "desktop_state/filter_intent.h"

namespace vuvo::desktop_shell {

namespace {

using json = nlohmann::json;

Outcome vpn_filter_capability(CommandContext&, const json&) {
  return resolved(R"({"enabled":true,"native_renewal":true})");
}

Outcome vpn_dns_preferences(CommandContext& context, const json&) {
  if (!context.state) return rejected_kind(kNotAvailable);
  return from_state_reply(desktop::dns_preferences_json(*context.state));
}

Outcome vpn_filter_preferences(CommandContext& context, const json&) {
  if (!context.state) return rejected_kind(kNotAvailable);
  return from_state_reply(desktop::vpn_filter_preferences(*context.state));
}

}  // namespace

void add_feature_commands(CommandBodies& bodies) {
  bodies.sync_bodies.emplace("vpn_filter_capability", vpn_filter_capability);
  bodies.sync_bodies.emplace("vpn_dns_preferences", vpn_dns_preferences);
  bodies.sync_bodies.emplace("vpn_filter_preferences", vpn_filter_preferences);
}

}  // namespace vuvo::desktop_shell
