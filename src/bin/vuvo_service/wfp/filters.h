#pragma once
// Every filter of the product, one builder per filter, each named after what it permits or blocks.
// Together they are the whole policy: the kill switch with its exceptions, the boot-time deny pairs
// and the multi-hop set.
#include <array>
#include <cstdint>
#include <filesystem>

#include "wfp/engine.h"

namespace vuvo::wfp {

// The seventeen keys of the kill switch and its exceptions, in the order apply and reset delete them.
namespace key {
inline constexpr Guid kUserSessionHttps = guid("{F0E2E6C9-0776-497C-ADE6-973C63D3FA01}");     // row 1
inline constexpr Guid kGuardedOutboundV4 = guid("{B99DF08C-19E2-58ED-A111-27F6DF377D1E}");    // row 2
inline constexpr Guid kGuardedOutboundV6 = guid("{F7950A12-473A-5E1C-AAEB-CF5302D26CD4}");    // row 3
inline constexpr Guid kLoopbackV4 = guid("{32956201-4585-5CD8-A758-F63C1BC160BB}");           // row 4
inline constexpr Guid kLoopbackV6 = guid("{6821F33E-86B5-5CCB-BB19-7AC064D6D333}");           // row 5
inline constexpr Guid kControlHttps = guid("{4BCFEBAE-C36D-5B2B-80CB-BAEDF01E2AC9}");         // row 6
inline constexpr Guid kCurrentEndpoint = guid("{5071874B-C8FC-57DF-86C7-1FC4BF23B0BF}");      // row 7
inline constexpr Guid kDhcpRenewal = guid("{1F4C6D9B-60A6-5EF4-8AFB-7DDBD5D8F775}");          // row 8
inline constexpr Guid kTunnelInterface = guid("{90AC35AA-F825-58B6-8744-803654A978AC}");      // row 9
inline constexpr Guid kDnsBootstrapUdp = guid("{C08D70BF-6726-5EA1-917F-90576D9E2DDF}");      // row 10
inline constexpr Guid kDnsBootstrapTcp = guid("{98E481BB-E14C-5C2F-8C51-2340EE378F43}");      // row 11
inline constexpr Guid kNestedViaEntry = guid("{2B785B1B-CFF8-5C98-96C0-17E5BC4CB986}");       // row 12
inline constexpr Guid kForbidExitOutsideEntry = guid("{5E3451CE-E5BD-5BF9-B635-8A10451FF2F0}");  // 13
inline constexpr Guid kNestedInboundEntry = guid("{3FA01A8A-D13B-5BE1-A66C-1C5BFC6B0459}");   // row 14
inline constexpr Guid kNestedInboundPeer = guid("{CF8CDCBE-A6A8-5439-AA7D-BA2F177F2DF3}");    // row 15
inline constexpr Guid kProhibitEntryOnly = guid("{ADBD02C5-F583-5D14-AE14-09D0B1B64FBA}");    // row 16
inline constexpr Guid kInnerCiphertext = guid("{77E5DC65-9A64-59BD-A66A-0B298A177C35}");      // row 17

inline constexpr Guid kMaximumBootDenyV4 = guid("{F0E2E6C9-0776-497C-ADE6-973C63D3FA04}");
inline constexpr Guid kMaximumBootDenyV6 = guid("{F0E2E6C9-0776-497C-ADE6-973C63D3FA06}");
inline constexpr Guid kUpdateBootDenyV4 = guid("{803A6390-93FA-4D27-A65E-D752F2610F01}");
inline constexpr Guid kUpdateBootDenyV6 = guid("{803A6390-93FA-4D27-A65E-D752F2610F02}");
}  // namespace key

inline constexpr std::array<Guid, 17> kGuardKeys{
    key::kUserSessionHttps,  key::kGuardedOutboundV4, key::kGuardedOutboundV6,      key::kLoopbackV4,
    key::kLoopbackV6,        key::kControlHttps,      key::kCurrentEndpoint,        key::kDhcpRenewal,
    key::kTunnelInterface,   key::kDnsBootstrapUdp,   key::kDnsBootstrapTcp,        key::kNestedViaEntry,
    key::kForbidExitOutsideEntry, key::kNestedInboundEntry, key::kNestedInboundPeer, key::kProhibitEntryOnly,
    key::kInnerCiphertext,
};
inline constexpr std::array<Guid, 6> kMultihopKeys{
    key::kNestedViaEntry,    key::kForbidExitOutsideEntry, key::kNestedInboundEntry,
    key::kNestedInboundPeer, key::kProhibitEntryOnly,      key::kInnerCiphertext,
};

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Kill switch and per-tunnel exceptions.
FilterSpec permit_user_session_https(const AppId& desktop_program, Ipv4 user_session_address);
FilterSpec block_guarded_outbound_ipv4();
FilterSpec block_guarded_outbound_ipv6();
FilterSpec permit_loopback_ipv4();
FilterSpec permit_loopback_ipv6();
FilterSpec permit_control_https(const AppId& service_program, Ipv4 control_address);
FilterSpec permit_wireguard_endpoint(Ipv4 endpoint, std::uint16_t endpoint_port, std::uint16_t listen_port);
FilterSpec permit_openvpn_endpoint(const AppId& openvpn_program, Ipv4 endpoint, std::uint16_t port,
                                   std::uint8_t protocol);
FilterSpec permit_dhcp_renewal();
FilterSpec permit_tunnel_interface(std::uint64_t tunnel_luid);
FilterSpec permit_dns_bootstrap_udp(const AppId& service_program, Ipv4 resolver);
FilterSpec permit_dns_bootstrap_tcp(const AppId& service_program, Ipv4 resolver);

// Boot-time deny pairs: every outbound IP packet, from machine start until the service runs.
FilterSpec block_maximum_boot_ipv4();
FilterSpec block_maximum_boot_ipv6();
FilterSpec block_update_boot_ipv4();
FilterSpec block_update_boot_ipv6();

// The multi-hop set, in table order.
struct MultihopRequest {
  std::uint64_t entry_luid = 0;
  std::uint32_t entry_index = 0;
  Ipv4 exit_address;
  std::uint16_t exit_port = 0;
  std::uint16_t local_port = 0;
  std::filesystem::path program;  // whose application id may open the exit leg's flow
};
FilterSpec permit_nested_transport_via_entry(const MultihopRequest& r, const AppId& program);
FilterSpec block_exit_endpoint_outside_entry(const MultihopRequest& r);
FilterSpec block_nested_inbound_off_entry(const MultihopRequest& r);
FilterSpec block_nested_inbound_unauthorized_peer(const MultihopRequest& r);
FilterSpec block_entry_only_application_transport(const MultihopRequest& r);
FilterSpec permit_inner_ciphertext_transport(const MultihopRequest& r);

}  // namespace vuvo::wfp
