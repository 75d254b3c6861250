#pragma once
// The Linux side of the backend's files, folders and adapters: program pins checked from the files
// themselves, the runtime folder made root's alone (the access-list step), the tap tool run only as
// the pinned file, adapters read from the interface table. (The start-up clean-up's query lives with
// the clean-up, in openvpn_cleanup/.)
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "openvpn_tunnel/openvpn_tunnel.h"
#include "platform/ip_helper.h"
#include "platform/process.h"
#include "platform/tap.h"

namespace vuvo::openvpn_tunnel {

struct LinuxHostSettings {
  // Each program file beside the service that openvpn needs, with its SHA-256, checked in order.
  std::vector<std::pair<std::string, Sha256Digest>> pins;
  std::chrono::milliseconds address_wait{5000};
};

// The pins the build took from the program files it ships beside the service.
LinuxHostSettings shipped_host_settings();

class LinuxOpenVpnHost final : public OpenVpnHost {
 public:
  LinuxOpenVpnHost(platform::IpHelper& ip, platform::TapAdapters& adapters,
                   platform::ProcessLauncher& launcher, LinuxHostSettings settings)
      : ip_(ip), adapters_(adapters), launcher_(launcher), settings_(std::move(settings)) {}

  Result<void> verify_openvpn_binaries(const std::filesystem::path& service_folder) override;
  Result<std::filesystem::path> prepare_openvpn_runtime_folder(const std::filesystem::path& service_folder,
                                                               OpenVpnRole role) override;
  Result<platform::ToolRun> run_tap_tool(const std::filesystem::path& tool,
                                         const std::vector<std::string>& arguments) override;
  std::optional<AdapterHandle> find_adapter_by_alias(std::string_view name) override;
  Result<Ipv4> wait_for_adapter_ipv4(std::uint32_t index) override;
  Result<void> set_tunnel_interface_metric(std::uint64_t luid) override;
  std::string device_name_for(std::string_view adapter_name) override;
  std::vector<std::string> adapter_identities(std::string_view adapter_name) override;

 private:
  std::optional<Sha256Digest> pin_of(std::string_view file) const;

  platform::IpHelper& ip_;
  platform::TapAdapters& adapters_;
  platform::ProcessLauncher& launcher_;
  LinuxHostSettings settings_;
};

}  // namespace vuvo::openvpn_tunnel
