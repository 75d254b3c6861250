// vuvo_wfp_recovery --status | --update-status | --remove-vuvo-owned
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "openvpn_cleanup/openvpn_cleanup.h"
#include "platform/dns_settings.h"
#include "platform/firewall.h"
#include "platform/ip_helper.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/system_root.h"
#include "platform/tap.h"
#include "platform/wireguard_driver.h"
#include "platform/wireguard_go_pin.h"
#include "recovery/recovery_tool.h"
#include "services/boot_phase.h"
#include "wfp/wfp.h"

namespace {

namespace fs = std::filesystem;
using namespace vuvo;

// Asks the kernel for the running file instead of trusting argv[0], which the caller chooses. The
// folder of this path is where the removal looks for its markers and the WireGuard library;
// without it the removal ends with exit code 3.
std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const fs::path root = platform::system_root_from_environment();

  // The order of these objects matters: the firewall takes the IP helper and the sink, and wfp
  // takes the firewall. The callbacks below capture by reference, so everything they use has to
  // stay alive until run_recovery_tool returns.
  auto ip = platform::make_ip_helper(platform::ip_helper_settings_for(root));
  platform::NftablesSink sink;
  platform::LinuxFirewall firewall(services::firewall_options(root, *ip), sink);
  wfp::Wfp wfp(firewall, wfp::default_wfp_settings(root));
  platform::SystemRandom random;
  auto launcher = platform::make_linux_process_launcher();

  recovery::RecoveryParts parts{
      .wfp = wfp,
      .own_executable = own_executable,
      .clean_openvpn = [&](const fs::path& folder) -> Result<void> {
        // Built inside the callback, so the two status queries never set up TAP adapters or DNS
        // settings.
        auto tap = platform::make_linux_tap_adapters(random);
        auto dns = platform::make_dns_settings(root);
        openvpn_cleanup::ShippedOpenVpnCleanup cleanup(*tap, *launcher);
        return openvpn_cleanup::clean_with_adapter_dns(*tap, *dns, [&] { return cleanup.clean(folder); });
      },
      .wireguard_down =
          [&](const fs::path& folder) {
            platform::LinuxWireGuardSettings settings;
            settings.root = root;
            // This step is meant only to set an adapter down, so the driver is told not to remove
            // orphaned ones along the way.
            settings.remove_orphaned_adapters = false;
            auto driver = platform::make_linux_wireguard_driver(*launcher, *ip, random, settings);
            recovery::set_wireguard_adapter_down(*driver, folder, platform::kWireGuardProgramSha256);
          },
  };
  return recovery::run_recovery_tool(arguments, parts, std::cout, std::cerr);
}
