#pragma once
// The OpenVPN program files the service ships in the folder "openvpn" beside itself, and the SHA-256
// pins they are checked against before any of them runs. The pins are taken at build time from the
// very copies the build ships (generated header); there is no way to skip the check.
//
// On Linux the folder holds the OpenVPN program and the tap tool; the program loads the system's
// own shared libraries, not libraries from this folder, so there are no further files to pin.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/hex.h"

namespace vuvo::openvpn_runtime {

inline constexpr std::string_view kProgramFolder = "openvpn";
inline constexpr std::string_view kOpenVpnProgram = "openvpn";
inline constexpr std::string_view kTapTool = "vuvo-tapctl";

// In check order: the OpenVPN program, then the tap tool.
std::vector<std::pair<std::string, Sha256Digest>> openvpn_program_pins();
Sha256Digest openvpn_program_pin();
// The same value the start-up clean-up and the recovery tool check before they run the tool.
Sha256Digest tap_tool_pin();

}  // namespace vuvo::openvpn_runtime
