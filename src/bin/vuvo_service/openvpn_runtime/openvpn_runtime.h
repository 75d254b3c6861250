#pragma once
// The OpenVPN program files the service ships in the folder "openvpn" beside itself, and the SHA-256
// pins they are checked against before any of them runs. The pins are taken at build time from the
// very copies the build ships (generated header); there is no way to skip the check.
//
// On Linux the folder holds the OpenVPN program and the tap tool; the program loads the system's
// own shared libraries, not libraries from this folder, so there are no further files to pin.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hex.h"

namespace vuvo::openvpn_runtime {

inline constexpr std::string_view kProgramFolder = "openvpn";
inline constexpr std::string_view kOpenVpnProgram = "openvpn";
inline constexpr std::string_view kTapTool = "vuvo-tapctl";

// The program files in the folder "openvpn" beside the service.
struct OpenVpnPrograms {
  std::string openvpn = std::string(kOpenVpnProgram);
  std::string tap_tool = std::string(kTapTool);
};

// What the tunnels leave on the machine, by the names the service, its start-up clean-up and the
// recovery tool all use: the adapter of a single-hop tunnel or a chain's entry, the exit leg's
// adapter, the runtime folders beside the service (single, entry, exit, in the clean-up's order) and
// the two files a tunnel writes into its folder.
inline constexpr std::string_view kSingleAdapterName = "VUVO-OpenVPN";
inline constexpr std::string_view kExitAdapterName = "VUVO-OpenVPN-Exit";
inline constexpr std::string_view kSingleRuntimeFolder = "OpenVPN-Runtime";
inline constexpr std::string_view kEntryRuntimeFolder = "OpenVPN-Entry-Runtime";
inline constexpr std::string_view kExitRuntimeFolder = "OpenVPN-Exit-Runtime";
inline constexpr std::array<std::string_view, 3> kRuntimeFolders{kSingleRuntimeFolder, kEntryRuntimeFolder,
                                                                 kExitRuntimeFolder};
inline constexpr std::string_view kProfileFile = "profile.ovpn";
inline constexpr std::string_view kPasswordFile = "management.pass";

// In check order: the OpenVPN program, then the tap tool.
std::vector<std::pair<std::string, Sha256Digest>> openvpn_program_pins();
Sha256Digest openvpn_program_pin();
// The same value the start-up clean-up and the recovery tool check before they run the tool.
Sha256Digest tap_tool_pin();

}  // namespace vuvo::openvpn_runtime
