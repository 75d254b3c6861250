#pragma once
// The WireGuard session as the connection manager holds it: one leg of its tunnel slot (a single
// tunnel, or the exit of a chain). Dropping the leg takes the adapter down and closes it, with its
// host route through the entry and its copy of the access token.
#include <memory>
#include <string>

#include "manager/tunnel_session.h"
#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::backends {

// The backend's health report in the manager's form. The manager fills what only it knows (the
// chain's metrics and route, the transport mode); a WireGuard tunnel has no process of its own.
manager::TunnelReport to_manager_report(wireguard_tunnel::TunnelReport report);

class WireGuardLeg final : public manager::TunnelLeg {
 public:
  WireGuardLeg(wireguard_tunnel::WireGuardBackend& backend, wireguard_tunnel::WireGuardSession session,
               std::string location_id)
      : backend_(backend), session_(std::move(session)), location_id_(std::move(location_id)) {}
  ~WireGuardLeg() override;

  Transport transport() const override { return Transport::wireguard; }
  const std::string& location_id() const override { return location_id_; }
  std::optional<manager::TunnelReport> check_health() override;
  Result<void> verify(const manager::Cancellation& cancel) override;
  void set_access_token(const SecretText& token) override;
  // Only an OpenVPN leg can carry a chain's exit.
  std::optional<manager::EntryLeg> entry_leg() override { return std::nullopt; }
  std::optional<std::uint32_t> process_id() const override { return std::nullopt; }
  std::shared_ptr<std::atomic<bool>> connected_flag() const override { return nullptr; }

  wireguard_tunnel::WireGuardSession& session() { return session_; }

 private:
  wireguard_tunnel::WireGuardBackend& backend_;
  wireguard_tunnel::WireGuardSession session_;
  std::string location_id_;
};

// The entry of a chain in the form the WireGuard routine takes.
wireguard_tunnel::EntryLeg to_wireguard_entry(const manager::EntryLeg& entry);

// The backend's connect as the workers call it: the session starts from the request's DNS
// configuration, control address and entry, and the routine blocks until the tunnel is verified.
Result<std::unique_ptr<manager::TunnelLeg>> connect_wireguard_leg(wireguard_tunnel::WireGuardBackend& backend,
                                                                  const manager::LegRequest& request,
                                                                  const manager::Cancellation& cancel);

}  // namespace vuvo::backends
