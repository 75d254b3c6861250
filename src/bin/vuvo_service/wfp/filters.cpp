/*
 * Builds the policy as plain values: each builder fills in a key, layer, action, weight and
 * conditions, and nothing reaches the firewall until the caller hands the result to
 * add_wfp_filter. The conditions of one filter must all hold for it to match. Broad blocks carry
 * the lowest weight and the exceptions higher ones, so a matching exception wins over the block on
 * the same layer. The builders do not check their arguments. Only require_guard talks to a
 * session, to confirm that the IPv4 block is in place before an exception is added.
 */
#include "wfp/filters.h"

namespace vuvo::wfp {

using platform::Action;
using platform::MatchType;

namespace {

// Weights rank filters that match the same traffic on the same layer. A control connection to port
// 443 matches both the general block at 1 and its permit at 14, and the permit decides. A new
// exception must stay above 1 to have any effect.
constexpr std::uint8_t kWeightBlock = 1;
constexpr std::uint8_t kWeightDhcp = 11;
constexpr std::uint8_t kWeightLoopback = 12;
constexpr std::uint8_t kWeightEndpoint = 13;
constexpr std::uint8_t kWeightControl = 14;
constexpr std::uint8_t kWeightTunnel = 15;

FilterSpec spec(Guid key, std::string_view name, Layer layer, Action action, std::uint8_t weight,
                std::vector<Condition> conditions, std::uint32_t flags = platform::kFilterFlagPersistent) {
  return {key, name, layer, action, weight, std::move(conditions), flags};
}

// The boot-time flag replaces the default persistent flag instead of being added to it. With no
// conditions the filter matches every packet on its layer.
FilterSpec boot_deny(Guid key, std::string_view name, Layer layer) {
  return spec(key, name, layer, Action::block, kWeightBlock, {}, platform::kFilterFlagBoottime);
}

}  // namespace

FilterSpec permit_user_session_https(const AppId& desktop_program, Ipv4 user_session_address) {
  return spec(key::kUserSessionHttps, "VUVO user session HTTPS", Layer::ale_auth_connect_v4, Action::permit,
              kWeightControl,
              {Condition::app(desktop_program), Condition::remote_address(user_session_address),
               Condition::protocol(kProtocolTcp), Condition::remote_port(443)});
}

// An empty condition list matches every IPv4 connection, so whatever no heavier permit covers is
// refused. Its key is also the one require_guard looks up as proof that the kill switch is on.
FilterSpec block_guarded_outbound_ipv4() {
  return spec(key::kGuardedOutboundV4, "VUVO guarded outbound IPv4", Layer::ale_auth_connect_v4, Action::block,
              kWeightBlock, {});
}

FilterSpec block_guarded_outbound_ipv6() {
  return spec(key::kGuardedOutboundV6, "VUVO guarded outbound IPv6", Layer::ale_auth_connect_v6, Action::block,
              kWeightBlock, {});
}

// Loopback is recognised by the platform's flag, not by an address range, so the same condition
// serves IPv4 and IPv6.
FilterSpec permit_loopback_ipv4() {
  return spec(key::kLoopbackV4, "VUVO IPv4 loopback", Layer::ale_auth_connect_v4, Action::permit,
              kWeightLoopback, {Condition::flags_all_set(platform::kConditionFlagIsLoopback)});
}

FilterSpec permit_loopback_ipv6() {
  return spec(key::kLoopbackV6, "VUVO IPv6 loopback", Layer::ale_auth_connect_v6, Action::permit,
              kWeightLoopback, {Condition::flags_all_set(platform::kConditionFlagIsLoopback)});
}

FilterSpec permit_control_https(const AppId& service_program, Ipv4 control_address) {
  return spec(key::kControlHttps, "VUVO control HTTPS", Layer::ale_auth_connect_v4, Action::permit,
              kWeightControl,
              {Condition::app(service_program), Condition::remote_address(control_address),
               Condition::protocol(kProtocolTcp), Condition::remote_port(443)});
}

// Shares its key with the OpenVPN permit, so only one endpoint exception can exist at a time and
// the old one must be deleted before either is added. Both ports are pinned, which narrows the
// permit to the adapter's own socket.
FilterSpec permit_wireguard_endpoint(Ipv4 endpoint, std::uint16_t endpoint_port, std::uint16_t listen_port) {
  // No application condition: the tunnel's packets are sent by the adapter, not by a program.
  return spec(key::kCurrentEndpoint, "VUVO current WireGuard endpoint", Layer::ale_auth_connect_v4,
              Action::permit, kWeightEndpoint,
              {Condition::remote_address(endpoint), Condition::protocol(kProtocolUdp),
               Condition::remote_port(endpoint_port), Condition::local_port(listen_port)});
}

// Here a program does send the packets, so the application id takes the place of the local port
// condition. The protocol is the IP number, 6 for TCP or 17 for UDP.
FilterSpec permit_openvpn_endpoint(const AppId& openvpn_program, Ipv4 endpoint, std::uint16_t port,
                                   std::uint8_t protocol) {
  return spec(key::kCurrentEndpoint, "VUVO current OpenVPN endpoint", Layer::ale_auth_connect_v4,
              Action::permit, kWeightEndpoint,
              {Condition::app(openvpn_program), Condition::remote_address(endpoint), Condition::remote_port(port),
               Condition::protocol(protocol)});
}

FilterSpec permit_dhcp_renewal() {
  // No application condition: Linux DHCP clients run from many places (dhclient, dhcpcd, the network
  // manager's own client, systemd-networkd), and binding the client port 68 already takes privilege
  // (CAP_NET_BIND_SERVICE below net.ipv4.ip_unprivileged_port_start), so the port is the identity.
  return spec(key::kDhcpRenewal, "VUVO DHCP renewal", Layer::ale_auth_connect_v4, Action::permit, kWeightDhcp,
              {Condition::protocol(kProtocolUdp), Condition::local_port(68), Condition::remote_port(67)});
}

// The heaviest permit, with the interface as its sole condition: any program may connect to any
// IPv4 address through the tunnel. It sits on the IPv4 layer only, so IPv6 connections still meet
// the IPv6 block.
FilterSpec permit_tunnel_interface(std::uint64_t tunnel_luid) {
  return spec(key::kTunnelInterface, "VUVO tunnel interface", Layer::ale_auth_connect_v4, Action::permit,
              kWeightTunnel, {Condition::local_interface(tunnel_luid)});
}

// UDP and TCP need a filter and a key each because the protocol condition holds one value. DNS
// falls back to TCP when an answer is too long for UDP.
FilterSpec permit_dns_bootstrap_udp(const AppId& service_program, Ipv4 resolver) {
  return spec(key::kDnsBootstrapUdp, "VUVO endpoint DNS bootstrap UDP", Layer::ale_auth_connect_v4,
              Action::permit, kWeightControl,
              {Condition::app(service_program), Condition::remote_address(resolver),
               Condition::protocol(kProtocolUdp), Condition::remote_port(53)});
}

FilterSpec permit_dns_bootstrap_tcp(const AppId& service_program, Ipv4 resolver) {
  return spec(key::kDnsBootstrapTcp, "VUVO endpoint DNS bootstrap TCP", Layer::ale_auth_connect_v4,
              Action::permit, kWeightControl,
              {Condition::app(service_program), Condition::remote_address(resolver),
               Condition::protocol(kProtocolTcp), Condition::remote_port(53)});
}

// Boot denies work on the IP packet layer, below connections, so they also stop traffic that never
// opens one. Their keys are not in kGuardKeys, so applying or resetting the kill switch leaves
// them alone. The maximum and update pairs have separate keys and can be removed independently.
FilterSpec block_maximum_boot_ipv4() {
  return boot_deny(key::kMaximumBootDenyV4, "VUVO maximum boot deny", Layer::outbound_ippacket_v4);
}
FilterSpec block_maximum_boot_ipv6() {
  return boot_deny(key::kMaximumBootDenyV6, "VUVO maximum boot deny", Layer::outbound_ippacket_v6);
}
FilterSpec block_update_boot_ipv4() {
  return boot_deny(key::kUpdateBootDenyV4, "VUVO update boot deny", Layer::outbound_ippacket_v4);
}
FilterSpec block_update_boot_ipv6() {
  return boot_deny(key::kUpdateBootDenyV6, "VUVO update boot deny", Layer::outbound_ippacket_v6);
}

// Uses all six conditions that add_wfp_filter accepts. The application id arrives already
// resolved, because a builder has no way to report a failed lookup.
FilterSpec permit_nested_transport_via_entry(const MultihopRequest& r, const AppId& program) {
  return spec(key::kNestedViaEntry, "VUVO nested transport via entry only", Layer::ale_auth_connect_v4,
              Action::permit, kWeightEndpoint,
              {Condition::app(program), Condition::local_interface(r.entry_luid),
               Condition::remote_address(r.exit_address), Condition::protocol(kProtocolUdp),
               Condition::remote_port(r.exit_port), Condition::local_port(r.local_port)});
}

// The not-equal match makes this a block on every interface but one. With entry index 12, a packet
// to the exit address leaving by interface 3 matches and is dropped, while one leaving by 12 does
// not match. Ports and protocol are left out, so nothing at all reaches the exit address outside
// the entry tunnel.
FilterSpec block_exit_endpoint_outside_entry(const MultihopRequest& r) {
  return spec(key::kForbidExitOutsideEntry, "VUVO forbid exit endpoint outside entry",
              Layer::outbound_ippacket_v4, Action::block, kWeightEndpoint,
              {Condition::remote_address(r.exit_address),
               Condition::interface_index(r.entry_index, MatchType::not_equal)});
}

// This and the peer check below must stay two filters. Joined in one, both not-equal conditions
// would have to hold, and a packet from the wrong peer on the right interface would get through.
FilterSpec block_nested_inbound_off_entry(const MultihopRequest& r) {
  return spec(key::kNestedInboundEntry, "VUVO nested inbound entry interface", Layer::inbound_transport_v4,
              Action::block, kWeightEndpoint,
              {Condition::protocol(kProtocolUdp), Condition::local_port(r.local_port),
               Condition::local_interface(r.entry_luid, MatchType::not_equal)});
}

FilterSpec block_nested_inbound_unauthorized_peer(const MultihopRequest& r) {
  return spec(key::kNestedInboundPeer, "VUVO nested inbound authorized peer", Layer::inbound_transport_v4,
              Action::block, kWeightEndpoint,
              {Condition::protocol(kProtocolUdp), Condition::local_port(r.local_port),
               Condition::remote_address(r.exit_address, MatchType::not_equal)});
}

// Blocks all IPv4 transport leaving by the entry interface at weight 1. The inner ciphertext
// permit, at 13 on the same layer, is the exception that lets the exit tunnel's own packets pass;
// without it the nested tunnel could not send.
FilterSpec block_entry_only_application_transport(const MultihopRequest& r) {
  return spec(key::kProhibitEntryOnly, "VUVO prohibit entry-only application transport",
              Layer::outbound_transport_v4, Action::block, kWeightBlock,
              {Condition::local_interface(r.entry_luid)});
}

FilterSpec permit_inner_ciphertext_transport(const MultihopRequest& r) {
  return spec(key::kInnerCiphertext, "VUVO authorized inner ciphertext transport", Layer::outbound_transport_v4,
              Action::permit, kWeightEndpoint,
              {Condition::local_interface(r.entry_luid), Condition::remote_address(r.exit_address),
               Condition::protocol(kProtocolUdp), Condition::remote_port(r.exit_port),
               Condition::local_port(r.local_port)});
}

// Asks within the caller's session, so it sees the state of the running transaction. A failed
// lookup keeps its own code and is not reported as an absent guard.
WinCode require_guard(FirewallSession& session) {
  auto present = wfp_filter_present(session, key::kGuardedOutboundV4);
  if (!present) return present.error();
  return *present ? code::kSuccess : code::kFilterNotFound;
}

}  // namespace vuvo::wfp
