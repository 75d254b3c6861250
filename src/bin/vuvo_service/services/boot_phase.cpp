#include "services/boot_phase.h"

#include "wfp/engine.h"

namespace vuvo::services {

namespace {

Result<void> with_root_firewall(const std::filesystem::path& root,
                                platform::WinCode (platform::LinuxFirewall::*step)()) {
  auto ip = platform::make_ip_helper(platform::ip_helper_settings_for(root));
  platform::NftablesSink sink;
  platform::LinuxFirewall firewall(firewall_options(root, *ip), sink);
  if (const platform::WinCode c = (firewall.*step)()) return std::unexpected(wfp::wfp_error(c));
  return {};
}

}  // namespace

platform::LinuxFirewallOptions firewall_options(const std::filesystem::path& root, platform::IpHelper& ip) {
  platform::LinuxFirewallOptions o;
  o.root = root;
  o.luid_to_index = [&ip](std::uint64_t luid) -> std::optional<std::uint32_t> {
    auto index = ip.luid_to_index(luid);
    if (!index) return std::nullopt;
    return *index;
  };
  return o;
}

Result<void> start_firewall_boot_phase(const std::filesystem::path& root) {
  return with_root_firewall(root, &platform::LinuxFirewall::boot_system);
}

Result<void> end_firewall_boot_phase(const std::filesystem::path& root) {
  return with_root_firewall(root, &platform::LinuxFirewall::end_boot_phase);
}

}  // namespace vuvo::services
