#pragma once
// Launch at sign-in: the per-user Run value "ROZI VIR" holding the installed program's launch
// command, and the start-up approval value the user's session settings keep beside it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "support/error.h"

namespace vuvo::desktop {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kRunValueName = "ROZI VIR";
inline constexpr std::size_t kMaxRegistryValueBytes = 4096;

// The installed copy of the program under a system root: the Linux place of
// C:\Program Files\ROZI VIR\varu-ziziver-uzuvo1.exe.
std::filesystem::path installed_program_path(const std::filesystem::path& system_root);
// The running program's own path (/proc/self/exe); nullopt when it cannot be read.
std::optional<std::filesystem::path> running_program_path();

struct StartupState {
  bool enabled = false;
  bool externallyDisabled = false;
  bool available = false;
  bool operator==(const StartupState&) const = default;
};

// The sign-in entry as the program sees it: the user's registry hive, where the installed program
// lies (a test points it at a copy of its own), and how to learn the running program's path.
struct LaunchAtSignIn {
  platform::Registry& registry;
  std::filesystem::path installed_path;
  std::function<std::optional<std::filesystem::path>()> running_path = running_program_path;
};

// "\"<path>\" --autostart" when `running` is the installed path (compared component by component),
// else nullopt.
std::optional<std::string> installed_launch_command(const LaunchAtSignIn& launch,
                                                    const std::filesystem::path& running);
// The raw data of "ROZI VIR" under `key_path` of the user's hive, whatever its type; nullopt when the
// key or value is missing, unreadable or above 4096 bytes.
std::optional<std::string> read_registry_string(const LaunchAtSignIn& launch, std::string_view key_path);
// Never fails: unreadable or malformed values count as absent.
StartupState read_startup_state(const LaunchAtSignIn& launch);
// Registers (REG_SZ launch command) or unregisters the Run value. Errors
// "startup_requires_installed_path", "startup_disabled_in_windows" (registering only) and "storage".
Result<void> apply_launch_on_startup(const LaunchAtSignIn& launch, bool enable);

}  // namespace vuvo::desktop
