#pragma once
// The desktop program's one client of the service pipe: one blocking request and reply per connection,
// after checking that the pipe is served by the process the service manager reports for the service.
//
// A reply with `ok` false is a reply, not an error here: the caller reads `ok` and `error` itself.
// Error codes of call_service, and only these: "invalid_request", "service_unavailable",
// "service_identity_mismatch", "invalid_response".
#include <chrono>

#include "pipe_client/pipe_response.h"
#include "platform/clock.h"
#include "platform/local_pipe.h"
#include "platform/service_control.h"
#include "service_protocol/pipe_frame.h"
#include "service_protocol/request.h"
#include "service_protocol/validation.h"

namespace vuvo::pipe_client {

// A busy pipe is tried again at most this often, each time after the pause: at most six attempts.
inline constexpr int kBusyRetries = 5;
inline constexpr std::chrono::milliseconds kBusyPause{20};
// The request text's buffer starts with this much room and grows while the text is written.
inline constexpr std::size_t kRequestBufferCapacity = 128;

struct ServiceClientOptions {
  // The whole exchange after the pipe opened: writing the request, the service's work, reading the
  // reply. The service answers at once for most operations and within its own HTTPS limits (25 s) for
  // the session operations; past this a hung service reads as unavailable instead of holding a
  // blocking thread for ever.
  std::chrono::milliseconds exchange_limit{60'000};
};

class ServiceClient {
 public:
  // The three stay owned by the caller and must outlive the client. `services` must read from a
  // source only root can write (the service manager emulation's store is one).
  ServiceClient(platform::ServiceStatusSource& services, platform::PipeConnector& connector,
                const platform::Clock& clock, ServiceClientOptions options = {})
      : services_(services), connector_(connector), clock_(clock), options_(options) {}

  // Blocking; runs on the caller's thread. The envelope is dropped, and its secrets wiped, on every
  // path before this returns; the request text and the reply bytes live in wiping storage.
  Result<PipeResponse> call_service(service_protocol::RequestEnvelope envelope) const;
  // The same with a tighter limit on the exchange than the client's own, for a caller that must not
  // wait long (the window's event loop): a service that accepts and then stalls reads as unavailable
  // once `exchange_limit` has passed. Opening the pipe adds at most the busy retries' pauses.
  Result<PipeResponse> call_service(service_protocol::RequestEnvelope envelope,
                                    std::chrono::milliseconds exchange_limit) const;

  // The shared request rules, with this client's clock (the speed grant's expiry is read against it).
  service_protocol::ValidationClass validate(const service_protocol::RequestEnvelope& envelope) const {
    return service_protocol::validate_request(envelope, clock_);
  }

 private:
  platform::ServiceStatusSource& services_;
  platform::PipeConnector& connector_;
  const platform::Clock& clock_;
  ServiceClientOptions options_;
};

}  // namespace vuvo::pipe_client
