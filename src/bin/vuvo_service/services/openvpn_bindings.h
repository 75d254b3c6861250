#pragma once
// The OpenVPN backend's two services for the connection manager: whether the tunnel's process still
// runs, and the start-up removal of what an earlier run's tunnels left behind.
//
// The manager keeps only the process id it was given. On Linux a process id is free for anyone once
// its process has been reaped, so a check by id alone can take a stranger for the tunnel. The answer
// therefore comes from the process objects the service itself holds: every program started through
// `WatchedProcessLauncher` is known by its handle for as long as its object lives, and an id that is
// not one of them is never alive.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "openvpn_tunnel/linux_host.h"
#include "openvpn_cleanup/openvpn_cleanup.h"
#include "platform/process.h"
#include "platform/tap.h"
#include "services/tunnel_services_impl.h"

namespace vuvo::services {

// Starts programs through `launcher` and remembers each started process while its object lives. The
// OpenVPN backend must start openvpn through it, or no OpenVPN process is ever seen as alive (so the
// manager takes the tunnel for lost: blocked, never open).
//
// `is_process_alive(pid)` holds when a process of that id started here is still held and has not
// ended. An ended one keeps answering "not alive" while its object lives, whoever took its id since.
// Should two held processes share an id (the first ended and was reaped, the id came round again),
// the answer is "not alive": the manager cannot say which one it means, and a wrong "not alive" costs
// a reconnect where a wrong "alive" would keep a dead tunnel.
class WatchedProcessLauncher final : public platform::ProcessLauncher, public ProcessQuery {
 public:
  // `launcher` must outlive this object; the processes may outlive both.
  explicit WatchedProcessLauncher(platform::ProcessLauncher& launcher);
  ~WatchedProcessLauncher() override;
  WatchedProcessLauncher(const WatchedProcessLauncher&) = delete;
  WatchedProcessLauncher& operator=(const WatchedProcessLauncher&) = delete;

  Result<std::unique_ptr<platform::Job>> create_job(const platform::JobOptions& options = {}) override;
  Result<std::unique_ptr<platform::Process>> start(const platform::ProcessSpec& spec,
                                                   platform::Job* job = nullptr) override;

  bool is_process_alive(std::uint32_t pid) override;

  struct Table;

 private:
  platform::ProcessLauncher& launcher_;
  std::shared_ptr<Table> table_;
};

// The manager's start-up clean-up over the OpenVPN backend's own: openvpn processes running the
// service folder's openvpn program are stopped, the product's adapters deleted with the tap tool
// (only when it matches the pin the build shipped) and the runtime files removed.
class OpenVpnStartupCleanup final : public OpenVpnLeftovers {
 public:
  // Both must outlive this object.
  OpenVpnStartupCleanup(platform::TapAdapters& adapters, platform::ProcessLauncher& launcher);
  OpenVpnStartupCleanup(const OpenVpnStartupCleanup&) = delete;
  OpenVpnStartupCleanup& operator=(const OpenVpnStartupCleanup&) = delete;

  Result<void> clean_stale_adapters(const std::filesystem::path& service_dir) override;

 private:
  openvpn_cleanup::ShippedOpenVpnCleanup cleanup_;
};

}  // namespace vuvo::services
