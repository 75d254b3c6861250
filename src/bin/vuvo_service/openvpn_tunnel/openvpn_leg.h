#pragma once
// The OpenVPN session as the connection manager holds it: one leg of its tunnel slot (single, or the
// entry or exit of a chain). Dropping the leg tears the session down.
#include <memory>

#include "manager/tunnel_session.h"
#include "openvpn_tunnel/openvpn_tunnel.h"

namespace vuvo::openvpn_tunnel {

class OpenVpnLeg final : public manager::TunnelLeg {
 public:
  OpenVpnLeg(OpenVpnBackend& backend, std::unique_ptr<OpenVpnSession> session)
      : backend_(backend), session_(std::move(session)) {}
  ~OpenVpnLeg() override { close_openvpn_session(std::move(session_)); }

  Transport transport() const override { return session_->transport; }
  const std::string& location_id() const override { return session_->location_id; }
  std::optional<manager::TunnelReport> check_health() override;
  Result<void> verify(const manager::Cancellation& cancel) override;
  void set_access_token(const SecretText& token) override { set_openvpn_access_token(*session_, token); }
  std::optional<manager::EntryLeg> entry_leg() override;
  std::optional<std::uint32_t> process_id() const override;
  std::shared_ptr<std::atomic<bool>> connected_flag() const override { return session_->connected; }

  OpenVpnSession& session() { return *session_; }

 private:
  OpenVpnBackend& backend_;
  std::unique_ptr<OpenVpnSession> session_;
};

// The backend's connect as the workers call it. A request without a control address fails
// "network_unavailable" (the control API cannot be reached without one).
Result<std::unique_ptr<manager::TunnelLeg>> connect_openvpn_leg(OpenVpnBackend& backend,
                                                                const manager::LegRequest& request,
                                                                const manager::Cancellation& cancel);

}  // namespace vuvo::openvpn_tunnel
