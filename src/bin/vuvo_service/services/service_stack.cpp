/*
 * Wires the firewall, resolver, routes, filtering and tunnel services into one object graph for a
 * system root. Parts hold references to one another, so they are built from the lowest layer up.
 */
#include "services/service_stack.h"

namespace vuvo::services {

wfp::WfpSettings service_wfp_settings(const std::filesystem::path& root, platform::IpHelper& ip) {
  wfp::WfpSettings s = wfp::default_wfp_settings(root);
  // Whatever made the server query fail, the firewall sees kFileNotFound. `ip` is held by
  // reference and must outlive the settings' user.
  s.system_dns_servers = [&ip]() -> wfp::WfpResult<std::vector<std::string>> {
    auto servers = ip.dns_servers();
    if (!servers) return std::unexpected(wfp::code::kFileNotFound);
    return std::move(*servers);
  };
  return s;
}

// Members are initialised in the order the class declares them and destroyed in reverse. A part
// must therefore be declared after those it refers to, as with ip_ before firewall_ and resolver_
// before routes_.
ServiceStack::ServiceStack(ServiceStackSettings settings, ProcessQuery& processes, OpenVpnLeftovers& openvpn)
    : settings_(std::move(settings)),
      https_(platform::make_https_connector()),
      ip_(platform::make_ip_helper(platform::ip_helper_settings_for(settings_.root))),
      dns_settings_(platform::make_dns_settings(settings_.root)),
      firewall_(firewall_options(settings_.root, *ip_), sink_),
      wfp_(firewall_, service_wfp_settings(settings_.root, *ip_)),
      bootstrap_(wfp_),
      resolver_(bootstrap_, random_),
      routes_(
          *ip_,
          [this](std::string_view host_and_port) { return resolver_.resolve_endpoint_host(host_and_port); },
          settings_.control_host),
      filter_network_(wfp_, *ip_) {
  filter_context_ = filtering::FilterContext::create({clock_, *https_, random_, filter_network_},
                                                     settings_.filter, settings_.start_filter_renewal);
  filtering_binding_ = std::make_unique<FilterContextBinding>(filter_context_);
  tunnel_dns_ = std::make_unique<dns::TunnelDns>(
      *ip_, *dns_settings_, *filtering_binding_, random_,
      dns::TunnelDnsSettings{settings_.filter.resolver_address, settings_.control_host});
  tunnel_services_ = std::make_unique<ProductionTunnelServices>(TunnelServiceParts{
      wfp_, *ip_, routes_, *tunnel_dns_, resolver_, *filtering_binding_, processes, openvpn});
}

}  // namespace vuvo::services
