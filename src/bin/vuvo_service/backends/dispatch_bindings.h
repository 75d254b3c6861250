#pragma once
// The dispatcher's services (`manager::DispatchServices`) over the service's real modules.
#include <filesystem>

#include "filtering/filter_context.h"
#include "manager/dispatch_services.h"
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "support/hex.h"

namespace vuvo::backends {

// The process-wide DNS-filtering context as the request arms steer it.
class FilterContextControl final : public manager::DnsFilteringControl {
 public:
  explicit FilterContextControl(filtering::FilterContext& context) : context_(context) {}
  bool is_filtering_active() override { return context_.running(); }
  // The context's deactivation: flags cleared and its generation moved on first, so a profile
  // operation in flight stops at its next check; then the forwarder stops.
  void stop_for_disconnect() override { context_.deactivate_filtering(); }

 private:
  filtering::FilterContext& context_;
};

// The backends' program files against the pins the build took from the copies it ships.
class PinnedBackendFiles final : public manager::BackendFiles {
 public:
  PinnedBackendFiles(openvpn_tunnel::OpenVpnHost& openvpn_host, const Sha256Digest& wireguard_pin)
      : openvpn_host_(openvpn_host), wireguard_pin_(wireguard_pin) {}
  // The dispatcher names the Windows library file; here the same folder holds the WireGuard
  // program the driver stand-in runs, and that is what is checked.
  bool verify_wireguard_library(const std::filesystem::path& library) override;
  bool verify_openvpn_binaries(const std::filesystem::path& service_dir) override;

 private:
  openvpn_tunnel::OpenVpnHost& openvpn_host_;
  Sha256Digest wireguard_pin_;
};

}  // namespace vuvo::backends
