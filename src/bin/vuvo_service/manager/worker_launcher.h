#pragma once
// Where the upkeep round hands work to threads of its own. The recovery worker and the rotation
// switch launcher live with the connection workers; the round only decides that one is due.
#include <cstdint>
#include <memory>

namespace vuvo::manager {

class ConnectionManager;

class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;

  // Starts `run_recovery` on a new detached thread. `worker_busy` is already claimed for it and the
  // phase is verifying; the worker gives the flag back when it ends. A thread that cannot be started
  // ends the process.
  virtual void start_recovery(std::shared_ptr<ConnectionManager> manager, std::uint64_t generation,
                              bool was_reconnecting, bool ticket_used) = 0;

  // The rotation switch launcher without an access token (the round found the switch due).
  virtual void launch_rotation_switch(std::shared_ptr<ConnectionManager> manager) = 0;
};

}  // namespace vuvo::manager
