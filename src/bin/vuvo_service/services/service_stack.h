#pragma once
// The service's tunnels-and-protection side built once from the system root: the firewall store and
// its nftables rendering, the interface tables, per-interface DNS, the service's own resolver, DNS
// filtering and the manager's TunnelServices over all of them. The program entry owns one stack for
// the life of the process and hands `tunnel_services()` to the connection manager.
#include <filesystem>
#include <memory>
#include <string>

#include "control_api/control_client.h"
#include "dns/tunnel_dns.h"
#include "endpoint_dns/endpoint_dns.h"
#include "filtering/filter_context.h"
#include "filtering/filter_settings.h"
#include "net_helpers/route_helpers.h"
#include "platform/clock.h"
#include "platform/dns_settings.h"
#include "platform/firewall.h"
#include "platform/https.h"
#include "platform/ip_helper.h"
#include "platform/random.h"
#include "services/boot_phase.h"
#include "services/filtering_binding.h"
#include "services/firewall_bindings.h"
#include "services/tunnel_services_impl.h"
#include "wfp/wfp.h"

namespace vuvo::services {

struct ServiceStackSettings {
  std::filesystem::path root = "/";
  std::string control_host = control_api::ControlApiSettings{}.host;  // every DNS probe asks for it
  filtering::FilterSettings filter = filtering::default_filter_settings();
  bool start_filter_renewal = true;
};

class ServiceStack {
 public:
  // `processes` and `openvpn` must outlive the stack. The service passes the OpenVPN backend's
  // bindings (services/openvpn_bindings.h): its `WatchedProcessLauncher` and `OpenVpnStartupCleanup`.
  ServiceStack(ServiceStackSettings settings, ProcessQuery& processes, OpenVpnLeftovers& openvpn);
  ServiceStack(const ServiceStack&) = delete;
  ServiceStack& operator=(const ServiceStack&) = delete;

  manager::TunnelServices& tunnel_services() { return *tunnel_services_; }
  platform::LinuxFirewall& firewall() { return firewall_; }
  wfp::Wfp& wfp() { return wfp_; }
  platform::IpHelper& ip_helper() { return *ip_; }
  endpoint_dns::EndpointResolver& resolver() { return resolver_; }
  net_helpers::RouteHelpers& routes() { return routes_; }
  dns::TunnelDns& tunnel_dns() { return *tunnel_dns_; }
  filtering::FilterContext& filtering() { return *filter_context_; }

 private:
  ServiceStackSettings settings_;
  platform::SystemClock clock_;
  platform::SystemRandom random_;
  std::unique_ptr<platform::HttpsConnector> https_;
  std::unique_ptr<platform::IpHelper> ip_;
  std::unique_ptr<platform::DnsSettings> dns_settings_;
  platform::NftablesSink sink_;
  platform::LinuxFirewall firewall_;
  wfp::Wfp wfp_;
  WfpBootstrapFirewall bootstrap_;
  endpoint_dns::EndpointResolver resolver_;
  net_helpers::RouteHelpers routes_;
  WfpFilterNetwork filter_network_;
  std::shared_ptr<filtering::FilterContext> filter_context_;
  std::unique_ptr<FilterContextBinding> filtering_binding_;
  std::unique_ptr<dns::TunnelDns> tunnel_dns_;
  std::unique_ptr<ProductionTunnelServices> tunnel_services_;
};

// The firewall settings of a running service: those of the system root, with the system's DNS
// servers read through the IP Helper (the list the endpoint lookup asks).
wfp::WfpSettings service_wfp_settings(const std::filesystem::path& root, platform::IpHelper& ip);

}  // namespace vuvo::services
