/*
 * Reduces the tunnel modules' verification results to the plain yes or no the dispatcher takes,
 * dropping the reason for a failure.
 */
#include "backends/dispatch_bindings.h"

#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::backends {

bool PinnedBackendFiles::verify_wireguard_library(const std::filesystem::path& library) {
  // Only the folder of the given path counts; its file name is replaced.
  const auto program = library.parent_path() / wireguard_tunnel::kLibraryFile;
  return wireguard_tunnel::verify_wireguard_library(program, wireguard_pin_).has_value();
}

bool PinnedBackendFiles::verify_openvpn_binaries(const std::filesystem::path& service_dir) {
  return openvpn_host_.verify_openvpn_binaries(service_dir).has_value();
}

}  // namespace vuvo::backends
