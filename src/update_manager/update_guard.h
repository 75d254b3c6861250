#pragma once
// The update guard as the page sees it: the service's own account of its guard, or, when the service
// cannot give one, the presence of the guard file it keeps while an update is pending. A file whose
// presence cannot be determined counts as present, so an unseen guard shows as active and in need
// of repair. Neither command touches the update state or its lock.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "pipe_client/service_client.h"
#include "update_manager/update_manager.h"

namespace vuvo::update_manager {

// Both commands answer on the window's event loop, which the page polls every second: a service that
// accepts and then stalls must not freeze the window, so their one exchange gets this long (opening
// the pipe adds at most the busy retries' 100 ms). The service answers both without a network
// exchange of its own; a release it confirms later than this reads as unavailable, and the page
// offers the call again.
inline constexpr std::chrono::milliseconds kEventLoopExchangeLimit{400};

// <system root>/C/Program Files/ROZI VIR Dev Service/update-guard.pending.json
std::filesystem::path update_guard_file(const std::filesystem::path& system_root);

// The JSON text: the reply's `update_guard` as the service built it (null when it carries none), or
// {"active":..,"guard_verified":false,"repair_required":..}. Never fails. Blocking, at most
// kEventLoopExchangeLimit on the exchange.
std::string update_guard_status(const pipe_client::ServiceClient& client, const std::filesystem::path& guard_file);

// Nothing when the service released the protection. Blocking, bounded as the status.
std::expected<void, UpdateCommandError> update_disable_protection(const pipe_client::ServiceClient& client);

}  // namespace vuvo::update_manager
