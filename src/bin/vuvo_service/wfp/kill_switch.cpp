// The kill switch and the per-tunnel exceptions to it.
#include <system_error>

#include "platform/linux/resolv_conf.h"
#include "wfp/wfp.h"

namespace vuvo::wfp {

namespace fs = std::filesystem;

namespace {

// Limits how many listed entries are examined, usable or not: a usable address in seventeenth
// place is never reached.
constexpr std::size_t kMaxResolvers = 16;

// Stricter than require_guard, which looks at the IPv4 block alone. Returning kFilterNotFound from
// a step aborts the transaction around it.
WinCode require_guard_pair(FirewallSession& session) {
  for (const Guid& k : {key::kGuardedOutboundV4, key::kGuardedOutboundV6}) {
    auto present = wfp_filter_present(session, k);
    if (!present) return present.error();
    if (!*present) return code::kFilterNotFound;
  }
  return code::kSuccess;
}

}  // namespace

// The platform's reader, so that the firewall's exception and the IP Helper's list never disagree.
WfpResult<std::vector<std::string>> read_resolv_conf_servers(const fs::path& path) {
  auto servers = platform::resolv_conf::read_servers(path);
  // Whatever made the read fail, callers see this one code.
  if (!servers) return std::unexpected(code::kFileNotFound);
  return std::move(*servers);
}

WfpSettings default_wfp_settings(const fs::path& root) {
  WfpSettings s;
  s.desktop_program = root / "C/Program Files/ROZI VIR/varu-ziziver-uzuvo1.exe";
  s.own_program_path = []() -> std::optional<fs::path> {
    std::error_code ec;
    // A link that cannot be read becomes nullopt, which reset_guard_filters turns into
    // kInvalidParameter.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
  };
  // The root is captured by copy because the function object outlives this call and its reference
  // parameter.
  s.system_dns_servers = [root] { return read_resolv_conf_servers(root / "etc/resolv.conf"); };
  return s;
}

Wfp::Wfp(Firewall& firewall, WfpSettings settings) : firewall_(firewall), settings_(std::move(settings)) {}

WfpResult<void> Wfp::transaction(const std::function<WinCode(FirewallSession&)>& steps) {
  if (WinCode c = run_wfp_transaction(firewall_, steps)) return std::unexpected(c);
  return {};
}

// Rebuilds the kill switch from nothing in one transaction: two blocks, loopback and DHCP permits,
// plus control and user session permits when their addresses are known, seven filters at most.
// Without a request there is no control permit. If any step fails, the previous set stays in
// force.
WfpResult<void> Wfp::apply_guard_filters(const std::optional<GuardRequest>& request) {
  if (request && !is_usable_remote_ipv4(request->control_address)) return std::unexpected(code::kInvalidParameter);
  // Copied before the transaction opens, so the mutex is not held during firewall calls and a
  // later store does not affect this run.
  const std::optional<Ipv4> user_session = read_user_session_address();
  return transaction([&](FirewallSession& s) -> WinCode {
    if (WinCode c = ensure_wfp_provider(s)) return c;
    // Clears all seventeen keys, because adding an existing key fails. That includes the tunnel,
    // endpoint, DNS and multi-hop filters, which are not put back here, so their owners must add
    // them again afterwards.
    if (WinCode c = delete_wfp_filters(s, kGuardKeys)) return c;
    if (request) {
      auto service = firewall_.get_app_id(request->service_program);
      if (!service) return service.error();
      if (WinCode c = add_wfp_filter(s, permit_control_https(*service, request->control_address))) return c;
    }
    if (user_session) {
      auto desktop = firewall_.get_app_id(settings_.desktop_program);
      if (!desktop) return desktop.error();
      if (WinCode c = add_wfp_filter(s, permit_user_session_https(*desktop, *user_session))) return c;
    }
    if (WinCode c = add_wfp_filter(s, permit_loopback_ipv4())) return c;
    if (WinCode c = add_wfp_filter(s, permit_loopback_ipv6())) return c;
    if (WinCode c = add_wfp_filter(s, permit_dhcp_renewal())) return c;
    if (WinCode c = add_wfp_filter(s, block_guarded_outbound_ipv4())) return c;
    return add_wfp_filter(s, block_guarded_outbound_ipv6());
  });
}

// What a reset does depends on the stored user session address. With one, the kill switch stays up
// and is rebuilt with that address as the control address and this process's own executable as the
// permitted program. Without one, all seventeen keys are deleted and the guard is gone.
WfpResult<void> Wfp::reset_guard_filters() {
  if (const auto address = read_user_session_address()) {
    // Calling an empty std::function throws, so an unset callback is treated like a path that
    // could not be found.
    const auto own = settings_.own_program_path ? settings_.own_program_path() : std::nullopt;
    if (!own) return std::unexpected(code::kInvalidParameter);
    return apply_guard_filters(GuardRequest{*address, *own});
  }
  return transaction([](FirewallSession& s) { return delete_wfp_filters(s, kGuardKeys); });
}

void Wfp::store_user_session_address(std::optional<Ipv4> address) {
  std::lock_guard lock(user_session_mutex_);
  user_session_address_ = address;
}

std::optional<Ipv4> Wfp::read_user_session_address() const {
  std::lock_guard lock(user_session_mutex_);
  return user_session_address_;
}

// Swaps or, given nullopt, removes just the user session permit. The stored address is not updated
// here; apply_guard_filters rebuilds from the stored one, so callers must keep the two in step
// with store_user_session_address.
WfpResult<void> Wfp::replace_user_session_filter(std::optional<Ipv4> address) {
  // Held to the same address rule as every other exception: a permit to 0.0.0.0, loopback or a
  // multicast group has no business in the kill switch.
  if (address && !is_usable_remote_ipv4(*address)) return std::unexpected(code::kInvalidParameter);
  return transaction([&](FirewallSession& s) -> WinCode {
    if (WinCode c = delete_wfp_filter(s, key::kUserSessionHttps)) return c;
    if (!address) return code::kSuccess;
    auto desktop = firewall_.get_app_id(settings_.desktop_program);
    // Failing here also undoes the delete above, so the old permit survives.
    if (!desktop) return desktop.error();
    return add_wfp_filter(s, permit_user_session_https(*desktop, *address));
  });
}

// The tunnel permit is the broadest exception, so it demands both blocks, IPv4 and IPv6, before it
// goes in. Zero is refused as an interface identifier.
WfpResult<void> Wfp::add_tunnel_interface_filter(std::uint64_t tunnel_luid) {
  if (tunnel_luid == 0) return std::unexpected(code::kInvalidParameter);
  return transaction([&](FirewallSession& s) -> WinCode {
    if (WinCode c = require_guard_pair(s)) return c;
    if (WinCode c = delete_wfp_filter(s, key::kTunnelInterface)) return c;
    return add_wfp_filter(s, permit_tunnel_interface(tunnel_luid));
  });
}

// Replaces whatever endpoint was current, OpenVPN's included, since both use one key. Old and new
// change over in a single commit, so no moment exists with both or neither in force.
WfpResult<void> Wfp::add_wireguard_endpoint_filter(Ipv4 endpoint, std::uint16_t endpoint_port,
                                                   std::uint16_t listen_port) {
  if (listen_port == 0 || endpoint_port == 0 || !is_usable_remote_ipv4(endpoint))
    return std::unexpected(code::kInvalidParameter);
  return transaction([&](FirewallSession& s) -> WinCode {
    if (WinCode c = require_guard(s)) return c;
    if (WinCode c = delete_wfp_filter(s, key::kCurrentEndpoint)) return c;
    return add_wfp_filter(s, permit_wireguard_endpoint(endpoint, endpoint_port, listen_port));
  });
}

WfpResult<void> Wfp::add_openvpn_endpoint_filter(Ipv4 endpoint, std::uint16_t port, OpenVpnTransport transport,
                                                 const fs::path& openvpn_program) {
  if (port == 0 || !is_usable_remote_ipv4(endpoint)) return std::unexpected(code::kInvalidParameter);
  return transaction([&](FirewallSession& s) -> WinCode {
    if (WinCode c = require_guard(s)) return c;
    if (WinCode c = delete_wfp_filter(s, key::kCurrentEndpoint)) return c;
    auto openvpn = firewall_.get_app_id(openvpn_program);
    if (!openvpn) return openvpn.error();
    // Any transport other than tcp is treated as UDP.
    const std::uint8_t protocol = transport == OpenVpnTransport::tcp ? kProtocolTcp : kProtocolUdp;
    return add_wfp_filter(s, permit_openvpn_endpoint(*openvpn, endpoint, port, protocol));
  });
}

WfpResult<void> Wfp::add_endpoint_dns_bootstrap_filters(const fs::path& service_program) {
  // Resolved before the transaction opens, so a missing or unusable resolver costs no firewall
  // session.
  auto resolver = first_system_resolver();
  if (!resolver) return std::unexpected(resolver.error());
  return transaction([&](FirewallSession& s) -> WinCode {
    if (WinCode c = require_guard(s)) return c;
    auto service = firewall_.get_app_id(service_program);
    if (!service) return service.error();
    // No delete comes first, so the pair must have been removed before this is called again; an
    // existing key ends the transaction with kAlreadyExists.
    if (WinCode c = add_wfp_filter(s, permit_dns_bootstrap_udp(*service, *resolver))) return c;
    return add_wfp_filter(s, permit_dns_bootstrap_tcp(*service, *resolver));
  });
}

WfpResult<void> Wfp::remove_endpoint_dns_bootstrap_filters() {
  static constexpr Guid kPair[] = {key::kDnsBootstrapUdp, key::kDnsBootstrapTcp};
  return transaction([](FirewallSession& s) { return delete_wfp_filters(s, kPair); });
}

WfpResult<Ipv4> Wfp::first_system_resolver() {
  if (!settings_.system_dns_servers) return std::unexpected(code::kNotFound);
  auto servers = settings_.system_dns_servers();
  if (!servers) return std::unexpected(servers.error());
  for (std::size_t i = 0; i < servers->size() && i < kMaxResolvers; ++i) {
    const auto address = parse_ipv4((*servers)[i]);
    if (address && is_usable_remote_ipv4(*address)) return *address;
  }
  return std::unexpected(code::kNotFound);
}

}  // namespace vuvo::wfp
