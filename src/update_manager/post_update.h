#pragma once
// The confirmation of an update after the restart: a start-up task finds the pending-update record
// the earlier program left and confirms the update only when the expected version runs, the service
// answers "ready", a connection that was protected before is protected again, and every installed
// service file matches the payload manifest shipped with this program. While the connection is
// still being rebuilt it tries again (at most 60 attempts, 2 s apart). Without a record it runs the
// ordinary update check once.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop_runtime/runtime.h"
#include "pipe_client/service_client.h"
#include "update_manager/update_manager.h"

namespace vuvo::update_manager {

inline constexpr std::chrono::milliseconds kPostUpdateStartDelay{8000};
inline constexpr std::chrono::milliseconds kPostUpdateRetryPause{2000};
inline constexpr int kPostUpdateAttempts = 60;
inline constexpr std::string_view kServiceFolderName = "ROZI VIR Dev Service";

struct ConfirmEnvironment {
  UpdateManager& manager;
  const pipe_client::ServiceClient& client;
  desktop_runtime::Sleeper& sleeper;
  std::string running_version;
  std::optional<std::filesystem::path> app_data;         // the per-user application data folder
  std::optional<std::filesystem::path> resource_folder;  // the resources shipped with this program
  // The folder the program files of the machine live in (Linux: <system root>/C/Program Files); none
  // when it is not known.
  std::optional<std::filesystem::path> program_files;
  std::function<desktop_runtime::Task<void>()> check_for_update;
};

enum class Confirmation { none, confirmed };

std::expected<Confirmation, UpdateError> confirm_post_update(const ConfirmEnvironment& env);
std::expected<void, UpdateError> verify_service_payload(const ConfirmEnvironment& env);
desktop_runtime::Task<void> run_post_update_startup(ConfirmEnvironment& env);

}  // namespace vuvo::update_manager
