#pragma once
// OpenVPN's host with the adapter's DNS settings going with the adapter. A deleted adapter takes its
// DNS settings with it elsewhere; the platform's store keeps them per interface GUID, and the system
// resolver configuration follows the last interface written. Without this, the servers pushed to a
// closed tunnel stay the machine's resolvers, so the next connect's bootstrap lookup would ask the
// tunnel's resolver over the physical link.
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "platform/dns_settings.h"
#include "platform/tap.h"
#include "services/tunnel_services_impl.h"

namespace vuvo::backends {

class AdapterDnsClearingHost final : public openvpn_tunnel::OpenVpnHost {
 public:
  // Both must outlive this object.
  AdapterDnsClearingHost(openvpn_tunnel::OpenVpnHost& host, platform::DnsSettings& dns)
      : host_(host), dns_(dns) {}

  Result<void> verify_openvpn_binaries(const std::filesystem::path& service_folder) override {
    return host_.verify_openvpn_binaries(service_folder);
  }
  Result<std::filesystem::path> prepare_openvpn_runtime_folder(const std::filesystem::path& service_folder,
                                                               openvpn::OpenVpnRole role) override {
    return host_.prepare_openvpn_runtime_folder(service_folder, role);
  }
  // A successful "delete <GUID>" also clears that interface's DNS settings.
  Result<platform::ToolRun> run_tap_tool(const std::filesystem::path& tool,
                                         const std::vector<std::string>& arguments) override;
  std::optional<openvpn_tunnel::AdapterHandle> find_adapter_by_alias(std::string_view name) override {
    return host_.find_adapter_by_alias(name);
  }
  Result<Ipv4> wait_for_adapter_ipv4(std::uint32_t index) override {
    return host_.wait_for_adapter_ipv4(index);
  }
  Result<void> set_tunnel_interface_metric(std::uint64_t luid) override {
    return host_.set_tunnel_interface_metric(luid);
  }
  std::string device_name_for(std::string_view adapter_name) override {
    return host_.device_name_for(adapter_name);
  }
  std::vector<std::string> adapter_identities(std::string_view adapter_name) override {
    return host_.adapter_identities(adapter_name);
  }

 private:
  openvpn_tunnel::OpenVpnHost& host_;
  platform::DnsSettings& dns_;
};

// The start-up clean-up of an earlier run's adapters, with their DNS settings cleared once it has
// removed them: a run that ended without closing its tunnel left the pushed servers as the machine's
// resolvers.
class LeftoverAdapterDnsCleanup final : public services::OpenVpnLeftovers {
 public:
  // All three must outlive this object.
  LeftoverAdapterDnsCleanup(services::OpenVpnLeftovers& cleanup, platform::TapAdapters& adapters,
                            platform::DnsSettings& dns)
      : cleanup_(cleanup), adapters_(adapters), dns_(dns) {}
  Result<void> clean_stale_adapters(const std::filesystem::path& service_dir) override;

 private:
  services::OpenVpnLeftovers& cleanup_;
  platform::TapAdapters& adapters_;
  platform::DnsSettings& dns_;
};

}  // namespace vuvo::backends
