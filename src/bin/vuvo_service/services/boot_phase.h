#pragma once
// The firewall's emulated boot phase for a system root, in the caller's network namespace: started
// by the service manager emulation's machine start before automatic services, ended by the service
// once it runs.
#include <filesystem>

#include "platform/firewall.h"
#include "platform/ip_helper.h"
#include "support/error.h"

namespace vuvo::services {

// The firewall of the system root, with LUIDs converted by `ip`.
platform::LinuxFirewallOptions firewall_options(const std::filesystem::path& root, platform::IpHelper& ip);

// Errors carry the firewall's code ("wfp_" + 8 hex digits).
Result<void> start_firewall_boot_phase(const std::filesystem::path& root);
Result<void> end_firewall_boot_phase(const std::filesystem::path& root);

}  // namespace vuvo::services
