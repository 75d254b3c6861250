#pragma once
// Body bytes to reply: decode, wipe the body, validate, dispatch. Anything that does not decode or
// validate gets the one fixed `invalid_request` reply; nothing says why.
#include "bin/vuvo_service/host/pipe_server.h"
#include "bin/vuvo_service/host/service_core.h"
#include "platform/clock.h"

namespace vuvo::service_host {

// {"error":"invalid_request","ok":false,"version":1}
json::Reply invalid_request_reply();

class ProtocolProcessor final : public RequestProcessor {
 public:
  ProtocolProcessor(ServiceCore& core, const platform::Clock& clock) : core_(core), clock_(clock) {}
  json::Reply process(SecretBytes body) override;

 private:
  ServiceCore& core_;
  const platform::Clock& clock_;
};

}  // namespace vuvo::service_host
