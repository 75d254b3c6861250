#pragma once
// One installer run: elevation, the desktop runtime check (Prepare), the service registration, the
// decision tree of the three phases, and the result file that tells the installation package how the
// run ended.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_installer/options.h"
#include "native_installer/outcome.h"
#include "native_installer/windows/service_manager.h"
#include "platform/clock.h"
#include "platform/console_identity.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"

namespace vuvo::installer {

inline constexpr std::string_view kResultFile = "result.json";

// Fixed places, under the system root: the service directory "C:\Program Files\ROZI VIR Dev Service",
// the result folder "C:\ProgramData\VUVO\staging-installer" and the system folder.
struct InstallerPaths {
  std::filesystem::path root;
  std::filesystem::path service_dir;
  std::filesystem::path result_dir;
  std::filesystem::path system_dir;
};
InstallerPaths installer_paths(const std::filesystem::path& root);

// What the legacy detection hands to the migration.
struct LegacyInstallation {
  std::string uninstaller_path;
  std::string console_user_sid;
  bool preserve_startup = false;  // the user's launch-at-sign-in value is the earlier edition's
};

// The phase bodies the runner calls into: payload installation, guard check, stop sequence, removal
// and the legacy migration.
class PhaseSteps {
 public:
  virtual ~PhaseSteps() = default;
  virtual Outcome<void> apply_service_payload(const InstallerOptions& options,
                                              const ServiceManagerHandle& manager,
                                              const std::optional<ServiceRegistration>& registration) = 0;
  virtual Outcome<std::optional<LegacyInstallation>> detect_legacy_installation(
      std::string_view expected_version) = 0;
  virtual Outcome<void> check_update_guard_marker(const InstallerOptions& options) = 0;
  // The acknowledged stop of a running service, up to the stopped state.
  virtual Outcome<void> stop_running_service(const InstallerOptions& options,
                                             const ServiceRegistration& registration) = 0;
  virtual Outcome<void> remove_service_installation(const ServiceRegistration& registration) = 0;
  virtual Outcome<void> migrate_legacy_installation(const std::optional<LegacyInstallation>& legacy) = 0;
  // Remove with no registration: what an earlier removal left after it had deleted the registration.
  virtual Outcome<void> remove_unregistered_leftovers() = 0;
};

struct InstallerContext {
  InstallerPaths paths;
  platform::Registry& registry;
  platform::ServiceManager& services;
  platform::ConsoleIdentity& console;
  const platform::Clock& clock;
  PhaseSteps& steps;
  // Where the desktop runtime's library is looked for (web_runtime_library_dirs()).
  std::vector<std::filesystem::path> web_runtime_dirs;
};

// {"status":…,"time":…,"version":…}, compact.
std::string encode_installer_result(bool success, std::string_view time,
                                    const std::optional<std::string>& version);

Outcome<void> run_installer_phase(const InstallerOptions& options, InstallerContext& context);

}  // namespace vuvo::installer
