#pragma once
// The service's `WorkerLauncher`: every launch starts one detached std::thread that holds its own
// handle to the manager and owns its job. The launcher counts the threads it started so that service
// stop (and a test) can wait until the last one has ended.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "tunnel_session.h"
#include "worker_launcher.h"

namespace vuvo::manager {

class WorkerThreads final : public WorkerLauncher {
 public:
  // `rotation_launch` runs the rotation switch launcher (the request side's launch_rotation_switch
  // without a token) on the calling thread when the upkeep round finds a switch due.
  WorkerThreads(TunnelBackends& backends, std::function<void(std::shared_ptr<ConnectionManager>)> rotation_launch);
  ~WorkerThreads() override;

  void start_recovery(std::shared_ptr<ConnectionManager> manager, std::uint64_t generation, bool was_reconnecting,
                      bool ticket_used) override;
  void launch_rotation_switch(std::shared_ptr<ConnectionManager> manager) override;
  void start_connect_attempt(std::shared_ptr<ConnectionManager> manager, ConnectJob job) override;
  void start_rotation_switch(std::shared_ptr<ConnectionManager> manager, RotationJob job) override;
  void start_disconnect(std::shared_ptr<ConnectionManager> manager, std::uint64_t generation) override;
  void start_update_cancel_recovery(std::shared_ptr<ConnectionManager> manager, std::uint64_t generation) override;
  void start_throughput_test(std::shared_ptr<ConnectionManager> manager, ThroughputRun run) override;
  void start_fastest_server_test(std::shared_ptr<ConnectionManager> manager, FastestRun run) override;
  void start_filter_profile_load(std::shared_ptr<ConnectionManager> manager, FilterLoadJob job) override;
  void start_filter_profile_update(std::shared_ptr<ConnectionManager> manager, FilterUpdateJob job) override;
  void start_access_token_renewal(std::shared_ptr<ConnectionManager> manager, TokenRenewalJob job) override;

  // Blocks until every thread started so far has ended.
  void wait_idle();

 private:
  void spawn(std::function<void()> body);

  TunnelBackends& backends_;
  std::function<void(std::shared_ptr<ConnectionManager>)> rotation_launch_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace vuvo::manager
