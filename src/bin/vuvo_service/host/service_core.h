#pragma once
// What the service host needs of the connection manager: one reply per valid request, and one upkeep
// round per tick. The connection manager implements it; until then IdleServiceCore answers.
#include <filesystem>
#include <functional>
#include <memory>

#include "service_protocol/request.h"
#include "support/json.h"

namespace vuvo::service_host {

class ServiceCore {
 public:
  virtual ~ServiceCore() = default;
  // Takes ownership of a request that decoded and passed validation; always returns a reply.
  virtual json::Reply dispatch_request(service_protocol::RequestEnvelope envelope) = 0;
  // One upkeep round; called by the tick thread.
  virtual void tick() = 0;
};

// Creates the core with the service folder (the folder of the service's executable).
using StartServiceCore = std::function<std::shared_ptr<ServiceCore>(const std::filesystem::path& service_dir)>;

// The service before the connection manager exists: `get_service_status` is answered
// {"ok":true,"status":"ready","version":1}; every other operation is refused with
// {"error":"operation_unavailable","ok":false,"version":1}. Ticks do nothing.
class IdleServiceCore final : public ServiceCore {
 public:
  json::Reply dispatch_request(service_protocol::RequestEnvelope envelope) override;
  void tick() override {}
};

}  // namespace vuvo::service_host
