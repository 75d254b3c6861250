#pragma once
// Per-interface DNS client settings: the name-server text of an interface (addresses separated by
// "," or spaces), set and read back by interface GUID, and the resolver cache flush.
//
// Linux keeps no DNS servers per interface, so the platform stores each interface's text under the
// system root and makes the resolver configuration of the system root ($root/etc/resolv.conf) follow
// the interface written last; the configuration found before the first write is kept aside and comes
// back when the last interface's settings are cleared (docs/network.md).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/firewall.h"  // Guid
#include "support/error.h"

namespace vuvo::platform {

// Error codes: "invalid_parameter", "io_error".
class DnsSettings {
 public:
  virtual ~DnsSettings() = default;
  virtual Result<void> set_interface_dns(const Guid& interface_guid, std::string_view name_server) = 0;
  // The text as written; empty for an interface without settings.
  virtual Result<std::string> get_interface_dns(const Guid& interface_guid) = 0;
  // Removes the interface's settings (its adapter is gone).
  virtual Result<void> clear_interface_dns(const Guid& interface_guid) = 0;
  virtual void flush_resolver_cache() = 0;
};

std::unique_ptr<DnsSettings> make_dns_settings(const std::filesystem::path& root);

}  // namespace vuvo::platform
