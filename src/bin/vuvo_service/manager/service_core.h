#pragma once
// The connection manager behind the service host: the pipe server's validated requests go to the
// dispatcher and the tick thread's rounds to the upkeep round.
#include <memory>

#include "bin/vuvo_service/host/service_core.h"
#include "connection_manager.h"
#include "dispatcher.h"

namespace vuvo::manager {

class ManagerServiceCore final : public service_host::ServiceCore {
 public:
  ManagerServiceCore(std::shared_ptr<ConnectionManager> manager, DispatchServices services)
      : manager_(std::move(manager)), services_(services) {}

  json::Reply dispatch_request(service_protocol::RequestEnvelope envelope) override {
    return manager::dispatch_request(*manager_, services_, std::move(envelope));
  }
  void tick() override { tick_connection_manager(*manager_); }

  const std::shared_ptr<ConnectionManager>& manager() const { return manager_; }

 private:
  std::shared_ptr<ConnectionManager> manager_;
  DispatchServices services_;
};

}  // namespace vuvo::manager
