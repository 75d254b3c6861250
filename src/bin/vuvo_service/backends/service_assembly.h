#pragma once
// The running service put together: the platform facilities built once from the system root, the
// tunnels-and-protection stack, both tunnel backends, the worker threads, the dispatcher's services
// and the connection manager, all behind the service host's `ServiceCore`.
#include <filesystem>
#include <memory>
#include <optional>

#include "bin/vuvo_service/host/service_core.h"
#include "manager/connection_manager.h"
#include "platform/clock.h"

namespace vuvo::backends {

struct AssemblySettings {
  std::filesystem::path root = "/";
  // The folder of the service's executable: its data folder and where its program files lie.
  std::filesystem::path service_dir;
  // The running executable (its firewall identity and HTTPS permit); nullopt when it cannot be had.
  std::optional<std::filesystem::path> executable;
  // The connection manager's clock; the assembly's own system clock when null. Must outlive the core.
  platform::Clock* manager_clock = nullptr;
};

class ServiceAssembly;

// The connection manager behind the host. Destroying the core stops the service's own work in
// order: the generation moves on so that running workers stop at their next check, the core waits
// for the last worker thread, then drops the manager (its live tunnel closes) and the parts under it.
class AssembledServiceCore final : public service_host::ServiceCore {
 public:
  explicit AssembledServiceCore(std::unique_ptr<ServiceAssembly> assembly);
  ~AssembledServiceCore() override;

  json::Reply dispatch_request(service_protocol::RequestEnvelope envelope) override;
  void tick() override;

  const std::shared_ptr<manager::ConnectionManager>& manager() const;

 private:
  std::unique_ptr<ServiceAssembly> assembly_;
};

// Builds every part and starts the connection manager (its start-up runs here, on the calling thread).
std::shared_ptr<AssembledServiceCore> start_service_core(AssemblySettings settings);

}  // namespace vuvo::backends
