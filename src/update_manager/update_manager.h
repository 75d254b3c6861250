#pragma once
// The update pipeline's one record of where it stands, and the lock that keeps its flows apart.
//
// The operation lock is asynchronous and first come, first served: the check, the download and the
// installation preparation each hold it for their whole run, network and file work included, so at
// most one of them runs and the others queue in arrival order. A flow dropped or failing while it
// holds the lock gives the permit back as its frame unwinds (AsyncLockGuard), so the next flow runs.
//
// The state mutex is a plain mutex held only to copy or replace the whole UpdateState, never across
// a wait; the state command therefore answers while a flow holds the operation lock. A flow that
// fails abnormally leaves the last state it wrote, and the state stays readable.
//
// The state is never persisted: every start begins with stable / idle / no result / no error.
#include <asio/any_io_executor.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_runtime/locks.h"
#include "update_manager/update_records.h"

namespace vuvo::update_manager {

// The fixed phase texts; the state stores nothing else.
enum class UpdatePhase {
  idle,
  checking,
  up_to_date,
  update_available,
  failure,
  download_progress,
  verifying,
  ready_to_install,
  download_only,
  requesting_elevation,
  installing,
  installation_cancelled,
  installation_failed,
  installation_confirmed,
  reconnecting_securely,
};

std::string_view phase_text(UpdatePhase phase);

// The pipeline's own failures of the check, the download and the guard commands, each with its fixed
// category, stage, retryability and message.
enum class UpdateFailure {
  unsupported_update_channel,
  environment_mismatch,
  local_storage_failure,
  malformed_installed_version,
  network_unavailable_request,   // the HTTPS client for the update host cannot be built
  network_unavailable_metadata,  // a metadata transfer failed
  invalid_metadata,
  invalid_signature,
  rollback_detected,
  metadata_expired,
  metadata_integrity_failure,
  target_verification_failure,
  target_download_failure,
  invalid_request,
  update_guard_unreachable,  // update_disable_protection could not reach the service
  update_guard_refused,      // the service refused to release the guard
};

UpdateError update_error(UpdateFailure failure);

// Every update rejection names the production environment.
inline constexpr std::string_view kEnvironment = "production";
inline constexpr std::string_view kProduct = "ROZI VIR";

UpdateCommandError command_error(UpdateError error);
UpdateCommandError command_error(UpdateFailure failure);
// The rejection as JSON text, keys (also the inner error's) in ascending order.
std::string command_error_json(const UpdateCommandError& rejection);

class UpdateManager {
 public:
  explicit UpdateManager(asio::any_io_executor executor);
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // A deep copy of the whole state, taken under the state mutex.
  UpdateState state() const;
  // Replaces all four fields at once; the old result and error are dropped.
  void set_state(Channel channel, UpdatePhase phase, std::optional<UpdateCheckResult> result,
                 std::optional<UpdateError> error);

  desktop_runtime::AsyncLock& operation_lock() { return operation_lock_; }

 private:
  desktop_runtime::AsyncLock operation_lock_;
  mutable std::mutex state_mutex_;
  UpdateState state_;
};

// Every phase change of the pipeline goes through this.
void set_update_state(UpdateManager& manager, Channel channel, UpdatePhase phase,
                      std::optional<UpdateCheckResult> result = std::nullopt,
                      std::optional<UpdateError> error = std::nullopt);

// The body of update_get_state: the state as JSON text in declaration order. Never fails.
std::string update_get_state(const UpdateManager& manager);

}  // namespace vuvo::update_manager
