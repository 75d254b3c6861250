#pragma once
// The phase bodies the runner calls: the payload installation (Apply), the update-guard check and the
// acknowledged stop of a running service (Prepare, Remove), the removal, and the detection and
// migration of the earlier edition.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "native_installer/phase_runner.h"
#include "native_installer/windows/system_access.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/secret.h"

namespace vuvo::installer {

inline constexpr std::string_view kGuardFile = "update-guard.pending.json";
inline constexpr std::string_view kRecoveryToolFile = "vuvo_wfp_recovery.exe";
inline constexpr std::string_view kServicePipe = "\\\\.\\pipe\\ZezaRezEzurede.v1";
inline constexpr std::string_view kUpdateStopRequest =
    R"({"version":1,"request":{"op":"prepare_update_stop"}})";
// What the service accepts as its installed inventory (its own reader's limits): the installer never
// installs a manifest that the service would then refuse.
inline constexpr std::size_t kMaxInstalledInventoryBytes = 1'048'576;

inline constexpr std::string_view kLegacyUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ROZI VIR Windows Beta";
inline constexpr std::string_view kCurrentUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ROZI VIR";
inline constexpr std::string_view kRunKeySuffix = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "ROZI VIR";
inline constexpr std::string_view kLegacyFolderWindows = "C:\\Program Files\\ROZI VIR Windows Beta";

// One approved release of the earlier edition and the SHA-256 of its uninstaller.
struct ApprovedLegacyRelease {
  std::string version;
  std::string uninstaller_sha256;  // 64 lowercase hex digits
};
using ApprovedLegacyReleases = std::array<ApprovedLegacyRelease, 3>;

// The build's approved releases 0.2.1, 0.2.2 and 0.2.4 (digests set at configure time).
ApprovedLegacyReleases built_in_legacy_releases();

struct PhaseTiming {
  std::chrono::milliseconds start_wait{25'000};
  std::chrono::milliseconds start_settle{2'000};
  std::chrono::milliseconds stop_wait{25'000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds ack_wait{5'000};
  std::chrono::milliseconds pipe_connect{3'000};
  std::chrono::milliseconds pipe_retry{25};
  SetupTiming setup{};
};

// The console user's own hive, opened by root (HKEY_USERS\<SID>). With `for_writing`, folders the
// hive needs that do not exist yet are made as that account's.
using UserRegistryOpener =
    std::function<Outcome<std::unique_ptr<platform::Registry>>(std::string_view sid, bool for_writing)>;

// The Linux opener: the SID's uid (S-1-5-21-0-0-0-<uid>), that account's home from the password
// database, and its hive under ~/.config/vuvo/registry, trusted as that account's.
UserRegistryOpener linux_user_registry(const std::filesystem::path& root);

struct PhaseEnvironment {
  InstallerPaths paths;
  platform::Registry& registry;
  UserRegistryOpener user_registry;
  platform::ConsoleIdentity& console;
  platform::ProcessLauncher& launcher;
  const platform::Clock& clock;
  ApprovedLegacyReleases legacy_releases;
  PhaseTiming timing{};
};

class InstallerPhaseSteps final : public PhaseSteps {
 public:
  explicit InstallerPhaseSteps(PhaseEnvironment environment) : env_(std::move(environment)) {}

  Outcome<void> apply_service_payload(const InstallerOptions& options, const ServiceManagerHandle& manager,
                                      const std::optional<ServiceRegistration>& registration) override;
  Outcome<std::optional<LegacyInstallation>> detect_legacy_installation(
      std::string_view expected_version) override;
  Outcome<void> check_update_guard_marker(const InstallerOptions& options) override;
  Outcome<void> stop_running_service(const InstallerOptions& options,
                                     const ServiceRegistration& registration) override;
  Outcome<void> remove_service_installation(const ServiceRegistration& registration) override;
  Outcome<void> migrate_legacy_installation(const std::optional<LegacyInstallation>& legacy) override;
  Outcome<void> remove_unregistered_leftovers() override;

  Outcome<void> query_recovery_guard_status();
  // The acknowledged process id of the pipe's server.
  Outcome<pid_t> wait_update_stop_ack(const ServiceRegistration& registration);

 private:
  Outcome<void> remove_owned_files(const std::optional<ServiceRegistration>& registration);
  PhaseEnvironment env_;
};

// The update-stop request's frame body, from the pipe protocol's shared encoder.
SecretText update_stop_request_body();

// On its own thread: connect to the service's pipe, check that its server is the service, send the
// request and check the acknowledgement. Returns the server's process id.
Outcome<pid_t> request_update_stop(const ServiceRegistration& registration, const std::filesystem::path& root,
                                   const PhaseTiming& timing);

// Empties the folder of empty folders, depth first, never entering links; removes it when empty.
Outcome<void> remove_empty_owned_directories(const std::filesystem::path& folder);

// The desktop program's web runtime: the WebKitGTK 4.1 library where the system keeps its
// libraries (the multiarch folder, /usr/lib64, /usr/lib), or in the folders that
// VUVO_WEB_RUNTIME_LIBRARY_DIRS lists (":"-separated) instead. "machine WebView2 runtime required".
inline constexpr std::string_view kWebRuntimeLibrary = "libwebkit2gtk-4.1.so.0";
std::vector<std::filesystem::path> web_runtime_library_dirs();
Outcome<void> check_machine_web_runtime(const std::vector<std::filesystem::path>& dirs);

}  // namespace vuvo::installer
