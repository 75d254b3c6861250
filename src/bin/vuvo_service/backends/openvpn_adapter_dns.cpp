#include "backends/openvpn_adapter_dns.h"

#include <algorithm>
#include <string>
#include <vector>

#include "openvpn_cleanup/openvpn_cleanup.h"
#include "platform/script_standins.h"

namespace vuvo::backends {

Result<platform::ToolRun> AdapterDnsClearingHost::run_tap_tool(const std::filesystem::path& tool,
                                                               const std::vector<std::string>& arguments) {
  auto run = host_.run_tap_tool(tool, arguments);
  if (run && run->exit_code == 0 && arguments.size() == 2 && arguments[0] == "delete") {
    // The tap tool keeps the adapter's GUID as the interface alias, the same GUID the store is keyed by.
    if (auto guid = platform::Guid::parse(arguments[1])) (void)dns_.clear_interface_dns(*guid);
  }
  return run;
}

Result<void> LeftoverAdapterDnsCleanup::clean_stale_adapters(const std::filesystem::path& service_dir) {
  return openvpn_cleanup::clean_with_adapter_dns(adapters_, dns_,
                                                 [&] { return cleanup_.clean_stale_adapters(service_dir); });
}

}  // namespace vuvo::backends
