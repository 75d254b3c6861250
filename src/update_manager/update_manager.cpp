/*
 * Turns the pipeline's phases and failures into fixed texts by indexing constant tables with the
 * enum value, and guards the one current state with a mutex. A failure becomes a table row, then
 * an owning UpdateError, then a rejection that names the environment, and at last JSON text. The
 * state goes in through set_state as a whole and comes out of state() as a copy, so readers hold
 * no reference into it. Both tables depend on the order of their enums: an enumerator moved
 * without its entry yields another one's text.
 */
#include "update_manager/update_manager.h"

#include <array>
#include <utility>

namespace vuvo::update_manager {
namespace {

// Must follow UpdatePhase entry for entry: download_progress has the value 5 and picks the sixth
// text. A text left out at the end would still compile and read as an empty string view.
constexpr std::array<std::string_view, 15> kPhaseTexts = {
    "idle",
    "checking",
    "up_to_date",
    "update_available",
    "failure",
    "download_progress",
    "verifying",
    "ready_to_install",
    "download_only",
    "requesting_elevation",
    "installing",
    "installation_cancelled",
    "installation_failed",
    "installation_confirmed",
    "reconnecting_securely",
};

struct Row {
  std::string_view category;
  std::string_view stage;
  bool retryable;
  std::string_view message;
};

// In the order of UpdateFailure.
constexpr std::array<Row, 16> kCatalogue = {{
    {"unsupported_update_channel", "configuration", false, "This release uses the Stable update channel."},
    {"environment_mismatch", "root", false, "Bundled update Root does not match this build."},
    {"local_storage_failure", "configuration", false, "Update storage is unavailable."},
    {"malformed_installed_version", "configuration", false, "Installed version is invalid."},
    {"network_unavailable", "request", true, "Update networking is unavailable."},
    {"network_unavailable", "metadata", true, "Update server is unavailable."},
    {"invalid_metadata", "metadata", false, "The signed release metadata is invalid."},
    {"invalid_signature", "metadata", false, "Update metadata signature is invalid."},
    {"rollback_detected", "metadata", false, "Update metadata rolled back."},
    {"metadata_expired", "metadata", false, "TUF metadata has expired."},
    {"metadata_integrity_failure", "metadata", false, "Update metadata failed verification."},
    {"target_verification_failure", "target", false, "Downloaded update failed verification."},
    {"target_download_failure", "target", true, "Update download failed."},
    {"invalid_request", "request", false, "Selected update changed; check again."},
    {"update_guard_unavailable", "installer", true,
     "The service is unavailable. Protection remains active; use the documented administrator repair."},
    {"update_guard_unavailable", "installer", true, "Protection could not be released safely."},
}};

}  // namespace

std::string_view phase_text(UpdatePhase phase) { return kPhaseTexts[static_cast<std::size_t>(phase)]; }

// The lookup has no range check, so the value must be a declared UpdateFailure. For example,
// network_unavailable_metadata is 5 and takes the sixth row, which shares its category with the
// row before it but has the stage "metadata".
UpdateError update_error(UpdateFailure failure) {
  const Row& row = kCatalogue[static_cast<std::size_t>(failure)];
  return UpdateError{std::string(row.category), std::string(row.stage), row.retryable, std::string(row.message)};
}

UpdateCommandError command_error(UpdateError error) {
  return UpdateCommandError{std::string(kEnvironment), std::move(error)};
}

UpdateCommandError command_error(UpdateFailure failure) { return command_error(update_error(failure)); }

std::string command_error_json(const UpdateCommandError& rejection) {
  return json::dump(environment_record_to_json(rejection));
}

UpdateManager::UpdateManager(asio::any_io_executor executor)
    : operation_lock_(std::move(executor), "update_operation_lock"),
      state_{Channel::stable, phase_text(UpdatePhase::idle), std::nullopt, std::nullopt} {}

// The returned copy is built before the lock guard is destroyed, so no set_state can change the
// state halfway through it.
UpdateState UpdateManager::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void UpdateManager::set_state(Channel channel, UpdatePhase phase, std::optional<UpdateCheckResult> result,
                              std::optional<UpdateError> error) {
  // Declared before the lock guard because locals are destroyed in reverse order: the mutex goes
  // first, and next, by then holding the old state, goes last.
  UpdateState next{channel, phase_text(phase), std::move(result), std::move(error)};
  std::lock_guard lock(state_mutex_);
  std::swap(state_, next);  // the old result is freed after the mutex is released
}

void set_update_state(UpdateManager& manager, Channel channel, UpdatePhase phase,
                      std::optional<UpdateCheckResult> result, std::optional<UpdateError> error) {
  manager.set_state(channel, phase, std::move(result), std::move(error));
}

std::string update_get_state(const UpdateManager& manager) { return update_state_json_text(manager.state()); }

}  // namespace vuvo::update_manager
