#include "backends/openvpn_adapter_dns.h"

#include <algorithm>
#include <string>
#include <vector>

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
  const std::vector<std::string> names = {std::string(openvpn_tunnel::kSingleAdapterName),
                                          std::string(openvpn_tunnel::kExitAdapterName)};
  // Read before they go: afterwards nothing tells which GUIDs they were.
  auto leftovers = platform::find_adapters_by_name(adapters_, names);
  auto cleaned = cleanup_.clean_stale_adapters(service_dir);
  if (!leftovers) return cleaned;
  // Whatever the clean-up's result: a step after the deletions can fail, and an adapter it deleted
  // must not leave its servers as the machine's resolvers. When the list cannot be read again, the
  // clean-up's own result tells whether they went.
  auto remaining = platform::find_adapters_by_name(adapters_, names);
  for (const platform::TapAdapter& adapter : *leftovers) {
    const bool gone = remaining ? std::ranges::none_of(*remaining,
                                                       [&](const platform::TapAdapter& r) { return r.guid == adapter.guid; })
                                : cleaned.has_value();
    if (!gone) continue;
    if (auto guid = platform::Guid::parse(adapter.guid)) (void)dns_.clear_interface_dns(*guid);
  }
  return cleaned;
}

}  // namespace vuvo::backends
