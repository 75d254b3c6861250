#pragma once
// The latency scan: for up to eight locations, how long opening a TCP connection to each location's
// OpenVPN TCP endpoint takes, measured twice and reported in the order of the request (the desktop
// program picks the fastest). It runs on its own worker while no tunnel is up; a start, a cancel or
// the manager leaving its idle state moves the scan counter on, and a superseded scan writes nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "control_api/control_client.h"
#include "manager/connection_manager.h"
#include "manager/test_records.h"
#include "manager/worker_launcher.h"
#include "openvpn/sanitiser.h"
#include "platform/clock.h"
#include "support/error.h"
#include "support/ipv4.h"
#include "support/secret.h"

namespace vuvo::fastest_service {

inline constexpr std::chrono::milliseconds kConnectTimeout{1500};
inline constexpr std::chrono::milliseconds kProbePause{150};
inline constexpr std::size_t kProbesPerLocation = 2;

// What the scan asks of the rest of the service. Tests pass a scripted fake.
class ScanServices {
 public:
  virtual ~ScanServices() = default;
  // The control host's address by the service's own DNS query (any address; the scan decides
  // whether it is usable).
  virtual Result<Ipv4> resolve_control_address() = 0;
  // The location's OpenVPN TCP endpoint from the control API (6 s); error codes go into `reason`.
  virtual Result<openvpn::Ipv4Endpoint> lookup_endpoint(std::string_view location_id, const SecretText& access_token,
                                                        Ipv4 control_address) = 0;
  // The manager's idle test.
  virtual bool is_idle_without_protection() = 0;
};

// Moves the scan counter on and writes the cancelled state, only while `generation` is current.
void cancel_fastest_test_if_current(manager::FastestTest& test, std::uint64_t generation);

// Opens and at once closes one TCP connection; the elapsed milliseconds (with fraction) on success.
std::optional<double> time_tcp_connect(const openvpn::Ipv4Endpoint& endpoint, std::chrono::milliseconds timeout,
                                       const platform::Clock& clock);

// Runs one admitted scan to its end (the thread body of run_fastest_server_test). The token is wiped
// when it returns.
void scan_fastest_server(manager::FastestTest& test, manager::FastestRun run, ScanServices& services,
                         const platform::Clock& clock);

// The scan's services as the running service provides them. Both must outlive the object.
class ManagerScanServices final : public ScanServices {
 public:
  ManagerScanServices(manager::ConnectionManager& manager, const control_api::ControlApi& api);
  Result<Ipv4> resolve_control_address() override;
  Result<openvpn::Ipv4Endpoint> lookup_endpoint(std::string_view location_id, const SecretText& access_token,
                                                Ipv4 control_address) override;
  bool is_idle_without_protection() override;

 private:
  manager::ConnectionManager& manager_;
  const control_api::ControlApi& api_;
};

}  // namespace vuvo::fastest_service
