#pragma once
// The update guard as the page sees it: the service's own account of its guard, or, when the service
// cannot give one, the presence of the guard file it keeps while an update is pending. A file whose
// presence cannot be determined counts as present, so an unseen guard shows as active and in need
// of repair. Neither command touches the update state or its lock.
#include <expected>
#include <filesystem>
#include <string>

#include "pipe_client/service_client.h"
#include "update_manager/update_manager.h"

namespace vuvo::update_manager {

// <system root>/C/Program Files/ROZI VIR Dev Service/update-guard.pending.json
std::filesystem::path update_guard_file(const std::filesystem::path& system_root);

// The JSON text: the reply's `update_guard` as the service built it (null when it carries none), or
// {"active":..,"guard_verified":false,"repair_required":..}. Never fails. Blocking.
std::string update_guard_status(const pipe_client::ServiceClient& client, const std::filesystem::path& guard_file);

// Nothing when the service released the protection. Blocking.
std::expected<void, UpdateCommandError> update_disable_protection(const pipe_client::ServiceClient& client);

}  // namespace vuvo::update_manager
