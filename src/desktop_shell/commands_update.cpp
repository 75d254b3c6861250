// Update pipeline and update-guard commands.
#include "desktop_shell/command_groups.h"

#include <nlohmann/json.hpp>

namespace vuvo::desktop_shell {

namespace {

using json = nlohmann::json;

Outcome update_current_version(CommandContext&, const json&) { return resolved(json(std::string(kVersion)).dump()); }

}  // namespace

void add_update_commands(CommandBodies& bodies) {
  bodies.sync_bodies.emplace("update_current_version", update_current_version);
}

}  // namespace vuvo::desktop_shell
