/*
 * Turns the command line into checked options, hands them to a phase runner and maps its outcome
 * to the exit code. Arguments are read as name and value pairs; after the loop the set of options
 * is matched against the chosen phase, then the version and the path are checked. The phase runner
 * is called only when all of this has passed, so a bad command line changes nothing on the system.
 * Both kinds of failure reach the same single error line.
 */
#include "native_installer/options.h"

#include "support/utf8.h"

namespace vuvo::installer {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_windows_absolute_path(std::string_view p) {
  // C:\x and C:/x pass; C:x does not, since without a separator the path is relative to the
  // drive's current folder.
  if (p.size() >= 3 && is_letter(p[0]) && p[1] == ':' && is_separator(p[2])) return true;
  if (p.size() >= 4 && p[0] == '\\' && p[1] == '\\' && (p[2] == '.' || p[2] == '?') && p[3] == '\\')
    return true;
  if (p.size() >= 3 && p[0] == '\\' && p[1] == '\\') {
    // \\server\share: a server name, a backslash and a share name, both non-empty.
    const std::string_view rest = p.substr(2);
    const std::size_t slash = rest.find('\\');
    return slash != std::string_view::npos && slash > 0 && slash + 1 < rest.size() && rest[slash + 1] != '\\';
  }
  return false;
}

bool is_absolute_installer_path(std::string_view path) { return path.starts_with('/'); }

Outcome<InstallerOptions> parse_installer_options(std::span<const std::string_view> arguments) {
  std::optional<InstallationPhase> phase;
  InstallerOptions options;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string_view name = arguments[i];
    if (!is_valid_utf8(name)) return failure("invalid option");
    // A lone last argument is missing its value whatever it is: checked before the name is known.
    if (i + 1 >= arguments.size()) return failure("missing option value");
    const std::string_view value = arguments[i + 1];
    // A second --phase fails the test for an unset phase and drops to the last branch, as repeats
    // of the other options do, so a repeat is refused like an unknown name and never overwrites
    // the first value.
    if (name == "--phase" && !phase) {
      if (!is_valid_utf8(value)) return failure("invalid installation phase");
      if (value == "Prepare") {
        phase = InstallationPhase::Prepare;
      } else if (value == "Apply") {
        phase = InstallationPhase::Apply;
      } else if (value == "Remove") {
        phase = InstallationPhase::Remove;
      } else {
        return failure("invalid installation phase");
      }
    } else if (name == "--payload" && !options.payload) {
      options.payload = std::string(value);
    } else if (name == "--installer-path" && !options.installer_path) {
      options.installer_path = std::string(value);
    } else if (name == "--expected-version" && !options.expected_version) {
      if (!is_valid_utf8(value)) return failure("invalid expected version");
      options.expected_version = std::string(value);
    } else {
      return failure("unknown or repeated installer option");
    }
  }
  if (!phase) return failure("installation phase required");
  options.phase = *phase;
  constexpr std::string_view kUnexpected = "unexpected options for installation phase";
  switch (*phase) {
    case InstallationPhase::Remove:
      if (options.payload || options.installer_path || options.expected_version) return failure(kUnexpected);
      return options;
    case InstallationPhase::Apply:
      if (!options.payload || options.installer_path) return failure(kUnexpected);
      break;
    case InstallationPhase::Prepare:
      if (!options.installer_path || options.payload) return failure(kUnexpected);
      break;
  }
  // An optional without a value compares unequal to any text, so Prepare and Apply without
  // --expected-version fail here as well. Remove has already returned.
  if (options.expected_version != kInstallerVersion)
    return failure("installer version does not match this compiled helper");
  const std::string& path = *phase == InstallationPhase::Apply ? *options.payload : *options.installer_path;
  if (!is_absolute_installer_path(path)) return failure("absolute installer/payload path required");
  return options;
}

int run_installer(std::span<const std::string_view> arguments, const PhaseRunner& run_installer_phase,
                  const std::function<void(std::string_view)>& error_stream) {
  auto options = parse_installer_options(arguments);
  Outcome<void> outcome =
      options ? run_installer_phase(*options) : Outcome<void>(std::unexpected(options.error()));
  if (outcome) return 0;
  error_stream("VUVO installation stopped: " + outcome.error() + "\n");
  // The exit code depends on the exact text that check_machine_web_runtime returns; rewording it
  // in one place only would turn 23 into 1.
  return outcome.error() == "machine WebView2 runtime required" ? 23 : 1;
}

}  // namespace vuvo::installer
