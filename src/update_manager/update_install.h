#pragma once
// update_install: a downloaded and verified update becomes an installation. The installer is
// verified once more, the service arms its update guard, the pending-update record is written for
// the next start to confirm, the verified package is started elevated, and the program ends 0.9 s
// later so that the package can replace it. A failed or declined start removes the record and
// cancels the guard.
//
// Beyond the plain road: every failure after the guard was armed also cancels the guard (an armed
// guard with no record and no installer would keep the machine blocked), and a preparation that
// ends without a result ends "installation_failed" with the same clean-up, so a later
// update_install can run again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_runtime/locks.h"
#include "desktop_runtime/runtime.h"
#include "pipe_client/service_calls.h"
#include "platform/clock.h"
#include "platform/package_launch.h"
#include "platform/process.h"
#include "staging_installer/installer_selection.h"
#include "update_manager/update_manager.h"

namespace vuvo::update_manager {

inline constexpr std::string_view kPendingUpdateName = "production-pending-update.json";
inline constexpr std::string_view kPendingUpdateTemporaryName = "production-pending-update.tmp";
inline constexpr std::chrono::milliseconds kExitAfterInstallerStart{900};

struct Pending {
  std::string from_version;
  std::string to_version;
  std::string sha256;
  std::string started_at;
  bool protected_before = false;
};

// Compact, keys in declaration order, no final line break.
std::string pending_to_json(const Pending& pending);
// All five keys with their types, none twice, no other key, an object (never the array form).
std::optional<Pending> decode_pending(std::string_view text);

// <application data folder>/production-pending-update.json; installer_storage_failure "Update state
// storage is unavailable." without the folder.
std::expected<std::filesystem::path, UpdateError> pending_update_path(
    const std::optional<std::filesystem::path>& app_data);
// Every failure is ignored.
void remove_pending_update(const std::optional<std::filesystem::path>& app_data);
void cancel_update_guard_request(const pipe_client::ServiceClient& client);

// begin_update_guard for the selected release: protected_before, or the refusal as an UpdateError.
std::expected<bool, UpdateError> arm_update_guard(const UpdateCheckResult& stored,
                                                  const pipe_client::ServiceClient& client);
std::expected<void, UpdateError> write_pending_update(const std::optional<std::filesystem::path>& app_data,
                                                      const UpdateCheckResult& stored,
                                                      std::string_view running_version, bool protected_before,
                                                      std::chrono::system_clock::time_point now);
// The package's update arguments "/UPDATE /P /R"; installation_cancelled or installer_launch_failure.
std::expected<void, UpdateError> launch_installer_elevated(const staging_installer::VerifiedInstaller& installer,
                                                           platform::PackageLauncher& packages);

struct InstallEnvironment {
  UpdateManager& manager;
  pipe_client::ServicePipe pipe;
  desktop_runtime::AsyncLock& throughput_lock;
  std::atomic<std::uint64_t>& throughput_generation;
  desktop_runtime::Sleeper& sleeper;  // the throughput wait's pauses and the pause before the exit
  std::string running_version;
  std::optional<std::filesystem::path> app_data;  // the per-user application data folder
  staging_installer::InstallerTrust trust;
  platform::ProcessLauncher& processes;
  platform::PackageLauncher& packages;
  const platform::Clock& clock;
  std::function<void()> exit_application;  // ends the application with exit code 0
};

// Verification, guard, record; on the blocking pool.
std::expected<staging_installer::VerifiedInstaller, UpdateError> prepare_installation(
    const InstallEnvironment& env, const UpdateCheckResult& stored);

// Resolves (no value) after a successful start, else rejects with the UpdateCommandError.
desktop_runtime::Task<std::expected<void, UpdateCommandError>> update_install(InstallEnvironment& env);

}  // namespace vuvo::update_manager
