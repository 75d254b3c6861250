#include "backends/openvpn_adapter_dns.h"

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

}  // namespace vuvo::backends
