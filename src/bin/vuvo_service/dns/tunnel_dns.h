#pragma once
// DNS on a tunnel interface: the chosen servers are put on the interface, checked to be still there
// and still routed through it, and proved to answer through the new tunnel before the connection is
// reported as protected. With DNS filtering running, a tunnel that is to use only the provider's own
// resolver gets the loopback forwarder (127.0.0.1) instead.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "dns_filtering/dns_filtering.h"
#include "platform/dns_settings.h"
#include "platform/ip_helper.h"
#include "platform/random.h"
#include "support/error.h"
#include "support/ipv4.h"

namespace vuvo::dns {

// Says whether the work has been overtaken (a newer connect, a disconnect).
using CancelTest = std::function<bool()>;

// What tunnel DNS asks of DNS filtering; the filtering module implements it.
class FilteringControl {
 public:
  virtual ~FilteringControl() = default;
  // The loopback forwarder is running.
  virtual bool running() = 0;
  // Filtering is in force for this tunnel interface with a valid credential.
  virtual bool is_filtering_active_for(std::uint64_t luid) = 0;
  // Makes sure the filter profile is in place for the tunnel; its error is passed on as it is.
  virtual Result<void> ensure_filter_profile(std::uint64_t luid, Ipv4 tunnel_address, const CancelTest& cancelled) = 0;
};

enum class ProbeTransport { udp, tcp };

struct TunnelDnsSettings {
  Ipv4 product_resolver;     // the provider's own resolver (shared with DNS filtering)
  std::string control_host;  // the name every probe asks for
  std::chrono::milliseconds probe_timeout{2000};
};

class TunnelDns {
 public:
  TunnelDns(platform::IpHelper& ip, platform::DnsSettings& dns, FilteringControl& filtering, platform::Random& random,
            TunnelDnsSettings settings);

  // Error codes are the platform's ("invalid_parameter" for a refused list or LUID 0).
  Result<void> set_interface_dns(std::uint64_t luid, const std::vector<Ipv4>& servers);
  Result<bool> interface_dns_matches(std::uint64_t luid, const std::vector<Ipv4>& servers);
  bool routes_via_interface(std::uint64_t luid, const std::vector<Ipv4>& servers);
  bool check_dns_protection(std::uint64_t luid, const DnsConfiguration& config);
  // Errors "operation_cancelled", "dns_unavailable" or DNS filtering's own.
  Result<void> verify_tunnel_dns(std::uint64_t luid, Ipv4 tunnel_address, const std::vector<Ipv4>& servers,
                                 const CancelTest& cancelled);
  // One query for the control host. Errors "probe_failed" (socket), "probe_timeout", "probe_closed".
  Result<bool> probe_tunnel_dns(Ipv4 source, std::uint32_t interface_index, Ipv4 server, ProbeTransport transport);

  // The list as it goes on the interface: [127.0.0.1] for exactly [product resolver] while
  // filtering runs, the list itself otherwise.
  std::vector<Ipv4> effective_servers(const std::vector<Ipv4>& servers);

 private:
  bool is_filtering_case(const std::vector<Ipv4>& servers);
  Result<bool> probe_udp(Ipv4 source, std::uint32_t interface_index, Ipv4 server, std::span<const std::uint8_t> query);
  Result<bool> probe_tcp(Ipv4 source, std::uint32_t interface_index, Ipv4 server, std::span<const std::uint8_t> query);

  platform::IpHelper& ip_;
  platform::DnsSettings& dns_;
  FilteringControl& filtering_;
  platform::Random& random_;
  TunnelDnsSettings settings_;
};

}  // namespace vuvo::dns
