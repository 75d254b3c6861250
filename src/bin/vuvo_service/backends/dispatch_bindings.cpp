#include "backends/dispatch_bindings.h"

#include <fstream>
#include <string>

#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::backends {

bool PinnedBackendFiles::verify_wireguard_library(const std::filesystem::path& library) {
  const auto program = library.parent_path() / wireguard_tunnel::kLibraryFile;
  return wireguard_tunnel::verify_wireguard_library(program, wireguard_pin_).has_value();
}

bool PinnedBackendFiles::verify_openvpn_binaries(const std::filesystem::path& service_dir) {
  return openvpn_host_.verify_openvpn_binaries(service_dir).has_value();
}

bool is_process_running(std::uint32_t pid) {
  if (pid == 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return false;
  // "pid (comm) S ...": the command may hold spaces and parentheses, the state follows the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace vuvo::backends
