#include "openvpn_runtime/openvpn_runtime.h"

#include "openvpn_runtime/openvpn_pins.h"

namespace vuvo::openvpn_runtime {
namespace {

Sha256Digest pin_of(std::string_view file) {
  for (const auto& pin : generated::kProgramPins)
    if (pin.file == file) return pin.sha256;
  // The generated table always lists both files; a build without one fails its own tests.
  return Sha256Digest{};
}

}  // namespace

std::vector<std::pair<std::string, Sha256Digest>> openvpn_program_pins() {
  std::vector<std::pair<std::string, Sha256Digest>> pins;
  for (const auto& pin : generated::kProgramPins) pins.emplace_back(std::string(pin.file), pin.sha256);
  return pins;
}

Sha256Digest openvpn_program_pin() { return pin_of(kOpenVpnProgram); }
Sha256Digest tap_tool_pin() { return pin_of(kTapTool); }

}  // namespace vuvo::openvpn_runtime
