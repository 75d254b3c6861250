#pragma once
// The installer's command line: `--phase` Prepare|Apply|Remove, `--payload` (Apply), `--installer-path`
// (Prepare), `--expected-version` (Prepare, Apply), taken strictly in pairs.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native_installer/outcome.h"

namespace vuvo::installer {

// The release built into every program of the system.
inline constexpr std::string_view kInstallerVersion = "0.2.7";

enum class InstallationPhase { Prepare, Apply, Remove };

struct InstallerOptions {
  InstallationPhase phase = InstallationPhase::Remove;
  std::optional<std::string> payload;         // kept exactly as given (bytes)
  std::optional<std::string> installer_path;  // kept exactly as given (bytes)
  std::optional<std::string> expected_version;
};

// Absolute in the original platform's sense: drive letter, colon and separator; a UNC path (two
// backslashes, server, share); a device or verbatim path ("\\.\" or "\\?\").
bool is_windows_absolute_path(std::string_view path);
// Absolute on this platform (Linux: a leading "/"); the check the parser applies.
bool is_absolute_installer_path(std::string_view path);

// Arguments without the program name; the first failure text wins.
Outcome<InstallerOptions> parse_installer_options(std::span<const std::string_view> arguments);

using PhaseRunner = std::function<Outcome<void>(const InstallerOptions&)>;

// Parses, runs the phase and maps the outcome: 0 silently; otherwise one line
// "VUVO installation stopped: <text>\n" on `error_stream` and 23 for the desktop runtime's absence, 1
// for everything else.
int run_installer(std::span<const std::string_view> arguments, const PhaseRunner& run_installer_phase,
                  const std::function<void(std::string_view)>& error_stream);

}  // namespace vuvo::installer
