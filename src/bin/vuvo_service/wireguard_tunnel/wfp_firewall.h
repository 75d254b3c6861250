/*
 * Adapts a wfp::Wfp object to the TunnelFirewall interface, so the tunnel routine can ask for its
 * guard, endpoint, interface and multihop filters without depending on the filter module itself.
 */
#pragma once
// The tunnel's firewall needs, served by the service's firewall module.
#include "wfp/wfp.h"
#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::wireguard_tunnel {

class WfpTunnelFirewall final : public TunnelFirewall {
 public:
  // Keeps a reference without owning it, so the Wfp object must outlive this adapter.
  explicit WfpTunnelFirewall(wfp::Wfp& wfp) : wfp_(wfp) {}
  Result<bool> is_guard_block_active() override;
  Result<void> apply_guard_filters(const std::optional<ControlException>& exception) override;
  Result<void> add_wireguard_endpoint_filter(Ipv4 server, std::uint16_t server_port,
                                             std::uint16_t listen_port) override;
  Result<void> add_tunnel_interface_filter(std::uint64_t luid) override;
  Result<bool> is_tunnel_protection_complete() override;
  Result<void> apply_multihop_filters(const MultihopFilterRequest& request) override;

 private:
  wfp::Wfp& wfp_;
};

}  // namespace vuvo::wireguard_tunnel
