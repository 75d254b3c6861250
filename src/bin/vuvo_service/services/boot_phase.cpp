/*
 * Starts and ends the firewall's boot phase through one shared step. Each call builds its own IP
 * helper, sink and firewall for the root, so nothing in memory links a start to its end.
 */
#include "services/boot_phase.h"

#include "wfp/engine.h"

namespace vuvo::services {

namespace {

enum class Step { start, end };

Result<void> boot_phase_step(const std::filesystem::path& root, Step step) {
  auto ip = platform::make_ip_helper(platform::ip_helper_settings_for(root));
  platform::NftablesSink sink;
  platform::LinuxFirewall firewall(firewall_options(root, *ip), sink);
  // Outside a boot phase the ruleset already follows the store: a service start then leaves the
  // namespace's ruleset alone.
  if (step == Step::end && !firewall.in_boot_phase()) return {};
  // Code 0 is success; any other value becomes an error through wfp_error.
  const platform::WinCode c = step == Step::start ? firewall.boot_system() : firewall.end_boot_phase();
  if (c != 0) return std::unexpected(wfp::wfp_error(c));
  return {};
}

}  // namespace

platform::LinuxFirewallOptions firewall_options(const std::filesystem::path& root, platform::IpHelper& ip) {
  platform::LinuxFirewallOptions o;
  o.root = root;
  // Holds `ip` by reference, so the helper must outlive every firewall built from these options;
  // boot_phase_step therefore creates it first.
  o.luid_to_index = [&ip](std::uint64_t luid) -> std::optional<std::uint32_t> {
    auto index = ip.luid_to_index(luid);
    if (!index) return std::nullopt;
    return *index;
  };
  return o;
}

Result<void> start_firewall_boot_phase(const std::filesystem::path& root) {
  return boot_phase_step(root, Step::start);
}

Result<void> end_firewall_boot_phase(const std::filesystem::path& root) {
  return boot_phase_step(root, Step::end);
}

}  // namespace vuvo::services
