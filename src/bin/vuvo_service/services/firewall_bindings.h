#pragma once
// The firewall module as the name resolution and DNS filtering reach it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "endpoint_dns/endpoint_dns.h"
#include "filtering/filter_context.h"
#include "platform/ip_helper.h"
#include "wfp/wfp.h"

namespace vuvo::services {

// The resolver choice and the two bootstrap exceptions; codes are the firewall's ("wfp_" + hex).
class WfpBootstrapFirewall final : public endpoint_dns::BootstrapFirewall {
 public:
  explicit WfpBootstrapFirewall(wfp::Wfp& firewall) : firewall_(firewall) {}
  Result<Ipv4> first_system_resolver() override;
  Result<void> add_endpoint_dns_bootstrap_filters(const std::filesystem::path& service_program) override;
  Result<void> remove_endpoint_dns_bootstrap_filters() override;

 private:
  wfp::Wfp& firewall_;
};

// What DNS filtering asks of the firewall and the interface tables.
class WfpFilterNetwork final : public filtering::FilterNetwork {
 public:
  WfpFilterNetwork(wfp::Wfp& firewall, platform::IpHelper& ip) : firewall_(firewall), ip_(ip) {}
  Result<bool> is_tunnel_protection_complete() override;
  std::optional<std::uint32_t> interface_index(std::uint64_t luid) override;
  std::optional<std::uint32_t> best_interface(Ipv4 destination) override;

 private:
  wfp::Wfp& firewall_;
  platform::IpHelper& ip_;
};

}  // namespace vuvo::services
