#pragma once
// What the installer needs of the system besides files and the service manager: the elevation check,
// registry strings, the console user and its SID, and system programs run to their end within a
// deadline.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native_installer/outcome.h"
#include "platform/console_identity.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/hex.h"

namespace vuvo::installer {

// "administrator token unavailable", "elevated administrator required".
Outcome<void> require_elevated_admin();

// nullopt when the key does not exist; "registry access failed".
Outcome<std::optional<platform::RegistryKey>> open_registry_key(platform::Registry& registry,
                                                                platform::RegistryRoot root,
                                                                std::string_view subkey,
                                                                platform::RegistryView view);

// A REG_SZ value of at most 32,768 bytes (even), trailing NULs dropped, as UTF-8; nullopt when the
// value does not exist. "unexpected registry value", "registry value read failed", "invalid registry
// string".
Outcome<std::optional<std::string>> query_registry_string(platform::Registry& registry,
                                                          const platform::RegistryKey& key,
                                                          std::string_view name);

// One text of a session (user or domain name). "console identity unavailable", "invalid console
// identity".
Outcome<std::string> query_console_user_name(const platform::ConsoleIdentity& console, std::uint32_t session,
                                             platform::SessionText which);

// "interactive console user required", "account SID unavailable", "invalid account SID",
// "unsupported interactive account", and the texts of query_console_user_name.
Outcome<std::string> resolve_console_user_sid(const platform::ConsoleIdentity& console);

struct SetupCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // When given, only a program file with this SHA-256 starts (the launcher hashes what it runs).
  std::optional<Sha256Digest> expected_sha256;
};

struct SetupTiming {
  std::chrono::milliseconds deadline{180'000};
  std::chrono::milliseconds poll{100};
};

// Runs the program with no standard handles (all on the null device) inside a job, polls it, and past
// the deadline ends the job (the program and everything it started) and waits for it.
// "native setup command failed", "native setup command deadline".
Outcome<void> run_setup_command(platform::ProcessLauncher& launcher, const SetupCommand& command,
                                std::span<const int> accepted_exit_codes, SetupTiming timing = {});

// The original platform's system folder under the system root: <root>/C/Windows/System32.
std::filesystem::path system_directory(const std::filesystem::path& root);

// <system folder>/pnputil.exe /add-driver <service dir>/drivers/tap/OemVista.inf, accepting 0 and 3010.
// "native system directory unavailable" and the texts of run_setup_command.
Outcome<void> add_tap_driver(platform::ProcessLauncher& launcher, const std::filesystem::path& system_dir,
                             const std::filesystem::path& service_dir, SetupTiming timing = {});

}  // namespace vuvo::installer
