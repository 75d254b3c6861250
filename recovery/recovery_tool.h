#pragma once
// vuvo_wfp_recovery: tells whether the kill switch and the update guard are in force and, on request,
// removes what the product owns in the firewall and the network configuration, so that protection
// can be released by hand when the service cannot do it. One argument, one result line, no state
// between runs, one thread. The tool's own folder stands for the service directory.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/firewall.h"
#include "platform/wireguard_driver.h"
#include "support/error.h"
#include "support/hex.h"
#include "wfp/wfp.h"

namespace vuvo::recovery {

using platform::WinCode;

inline constexpr std::string_view kUsageLine = "Usage: vuvo_wfp_recovery --status|--remove-vuvo-owned";
inline constexpr std::string_view kRemovedLine =
    "VUVO-owned WFP objects removed; no unrelated firewall objects touched.";
inline constexpr std::string_view kOpenVpnFailedLine = "VUVO OpenVPN cleanup failed; guard retained.";
inline constexpr std::string_view kMultihopMarkerFailedLine = "VUVO Multi-Hop recovery marker cleanup failed.";

// A platform code as the tool prints it: 8 lower-case hexadecimal digits, no prefix (5 is 00000005).
std::string format_code(WinCode code);

// Everything a run reaches outside itself. `main` builds the real ones; tests may swap single parts.
struct RecoveryParts {
  wfp::Wfp& wfp;
  // The path of the running program; nullopt when it cannot be obtained.
  std::function<std::optional<std::filesystem::path>()> own_executable;
  // The OpenVPN clean-up of the given folder (the service's own start-up clean-up).
  std::function<Result<void>(const std::filesystem::path&)> clean_openvpn;
  // Sets the product's WireGuard adapter down, best effort; never fails the run.
  std::function<void(const std::filesystem::path&)> wireguard_down;
};

// The whole run: the exit code (0, 1, 2, 3), with results on `out` and failures on `err`.
int run_recovery_tool(std::span<const std::string> arguments, RecoveryParts& parts, std::ostream& out,
                      std::ostream& err);

// The product's firewall objects, deleted by their fixed keys only, in four transactions: the
// maximum boot deny (with the user-session exception), the update boot deny, the seventeen runtime
// filters, then the sublayer and the provider. An object already gone counts as deleted; any other
// failure ends the removal with its code and leaves the earlier transactions committed. Nothing is
// ever enumerated or deleted by name, so another program's objects stay.
platform::FwResult<void> remove_owned_wfp_objects(wfp::Wfp& wfp);

// The WireGuard step: the library file in `own_folder` is hashed against `pin` before it is loaded
// (a differing file is never loaded), the adapter is opened by its product name and set down, and the
// handle let go; the adapter stays. Every failure ends the step silently.
void set_wireguard_adapter_down(platform::WireGuardDriver& driver, const std::filesystem::path& own_folder,
                                const Sha256Digest& pin);

}  // namespace vuvo::recovery
