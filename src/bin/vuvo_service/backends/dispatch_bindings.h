#pragma once
// The dispatcher's services (`manager::DispatchServices`) and the two OpenVPN-owned answers of the
// manager's TunnelServices, over the service's real modules.
#include <cstdint>
#include <filesystem>

#include "filtering/filter_context.h"
#include "manager/dispatch_services.h"
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "openvpn_tunnel/stale_cleanup.h"
#include "services/tunnel_services_impl.h"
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

// Whether the process still runs: it exists and is neither a zombie nor dead. The pid comes from a
// session this service started and still holds, so it cannot have been reused meanwhile.
bool is_process_running(std::uint32_t pid);

// The OpenVPN backend's answers to the manager: its process watch and the start-up clean-up.
class OpenVpnManagerBindings final : public services::ProcessQuery, public services::OpenVpnLeftovers {
 public:
  explicit OpenVpnManagerBindings(openvpn_tunnel::StaleCleanup cleanup) : cleanup_(std::move(cleanup)) {}
  bool is_process_alive(std::uint32_t pid) override { return is_process_running(pid); }
  Result<void> clean_stale_adapters(const std::filesystem::path& service_dir) override {
    return openvpn_tunnel::clean_stale_adapters(cleanup_, service_dir);
  }

 private:
  openvpn_tunnel::StaleCleanup cleanup_;
};

}  // namespace vuvo::backends
