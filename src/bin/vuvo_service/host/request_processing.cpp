/*
 * Turns a request body into a reply. ProtocolProcessor decodes and validates it, then hands the
 * envelope to the core by move; IdleServiceCore is a core that answers the status request alone.
 */
#include "bin/vuvo_service/host/request_processing.h"

#include "service_protocol/validation.h"

namespace vuvo::service_host {

json::Reply invalid_request_reply() {
  json::Reply reply;
  reply["version"] = 1;
  reply["ok"] = false;
  reply["error"] = "invalid_request";
  return reply;
}

json::Reply ProtocolProcessor::process(SecretBytes body) {
  // The envelope is used after the body is cleared, so it must not hold views into the body.
  auto envelope = service_protocol::decode_request_frame(body.view());
  // The body may carry tokens; it goes as soon as it has been read, whatever the outcome.
  body.clear();
  if (!envelope) return invalid_request_reply();
  // Validation gets the clock as well, so its verdict may depend on the time of the call.
  if (service_protocol::validate_request(*envelope, clock_) != service_protocol::ValidationClass::valid) {
    return invalid_request_reply();
  }
  return core_.dispatch_request(std::move(*envelope));
}

json::Reply IdleServiceCore::dispatch_request(service_protocol::RequestEnvelope envelope) {
  json::Reply reply;
  reply["version"] = 1;
  if (std::holds_alternative<service_protocol::GetServiceStatus>(envelope.request)) {
    reply["ok"] = true;
    reply["status"] = "ready";
  } else {
    reply["ok"] = false;
    reply["error"] = "operation_unavailable";
  }
  return reply;
}

}  // namespace vuvo::service_host
