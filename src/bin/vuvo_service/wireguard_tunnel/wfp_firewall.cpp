/*
 * Passes each firewall request of the connect routine on to the WFP layer, converting the argument
 * structs on the way in and the results on the way out through translate. It keeps no state of its
 * own between calls.
 */
#include "wireguard_tunnel/wfp_firewall.h"

#include <string>

namespace vuvo::wireguard_tunnel {

namespace {

// The firewall answers in platform codes; the routine maps any failure to its own code.
template <class T>
Result<T> translate(const wfp::WfpResult<T>& r) {
  if (r) {
    // A void result has no value to dereference, so the choice is made at compile time.
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return *r;
    }
  }
  // The platform code survives as decimal text in the message: code 5 becomes "5".
  return fail("firewall_failed", std::to_string(static_cast<unsigned long>(r.error())));
}

}  // namespace

Result<bool> WfpTunnelFirewall::is_guard_block_active() { return translate(wfp_.is_guard_block_active()); }

Result<void> WfpTunnelFirewall::apply_guard_filters(const std::optional<ControlException>& exception) {
  // Stays empty when there is no exception, and the guard is then requested without an opening for
  // the control server.
  std::optional<wfp::GuardRequest> request;
  if (exception) request = wfp::GuardRequest{exception->control_address, exception->service_program};
  return translate(wfp_.apply_guard_filters(request));
}

Result<void> WfpTunnelFirewall::add_wireguard_endpoint_filter(Ipv4 server, std::uint16_t server_port,
                                                              std::uint16_t listen_port) {
  return translate(wfp_.add_wireguard_endpoint_filter(server, server_port, listen_port));
}

Result<void> WfpTunnelFirewall::add_tunnel_interface_filter(std::uint64_t luid) {
  return translate(wfp_.add_tunnel_interface_filter(luid));
}

Result<bool> WfpTunnelFirewall::is_tunnel_protection_complete() {
  return translate(wfp_.is_tunnel_protection_complete());
}

Result<void> WfpTunnelFirewall::apply_multihop_filters(const MultihopFilterRequest& r) {
  // Copied field by field between two separate types, so a field added to one must be added here
  // as well.
  wfp::MultihopRequest request;
  request.entry_luid = r.entry_luid;
  request.entry_index = r.entry_index;
  request.exit_address = r.exit_address;
  request.exit_port = r.exit_port;
  request.local_port = r.local_port;
  request.program = r.program;
  return translate(wfp_.apply_multihop_filters(request));
}

}  // namespace vuvo::wireguard_tunnel
