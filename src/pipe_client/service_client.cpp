#include "pipe_client/service_client.h"

#include <algorithm>
#include <array>
#include <thread>

#include "support/secret.h"

namespace vuvo::pipe_client {
namespace {

namespace sp = service_protocol;

Result<PipeResponse> failure(std::string_view code, std::string message = {}) {
  return std::unexpected(Error{std::string(code), std::move(message)});
}

// Opens the pipe; only a busy pipe is tried again.
Result<platform::PipeConnection> open_with_busy_retry(platform::PipeConnector& connector) {
  for (int attempt = 0;; ++attempt) {
    auto connection = connector.open();
    if (connection || connection.error().code != "pipe_busy" || attempt == kBusyRetries) return connection;
    std::this_thread::sleep_for(kBusyPause);
  }
}

}  // namespace

Result<PipeResponse> ServiceClient::call_service(sp::RequestEnvelope envelope) const {
  return call_service(std::move(envelope), options_.exchange_limit);
}

Result<PipeResponse> ServiceClient::call_service(sp::RequestEnvelope envelope,
                                                 std::chrono::milliseconds exchange_limit) const {
  if (validate(envelope) != sp::ValidationClass::valid) return failure("invalid_request");

  // The process that must be serving the pipe, as the service manager records it.
  auto service = services_.query_service(sp::kServiceName);
  if (!service) return failure("service_unavailable", "service query: " + service.error().code);
  if (service->status.current_state != platform::ServiceState::running || service->pid <= 0)
    return failure("service_unavailable", "the service is not running");

  auto connection = open_with_busy_retry(connector_);
  if (!connection) return failure("service_unavailable", "pipe: " + connection.error().code);
  // Checked before a byte of the request leaves: a stranger on the pipe's path learns nothing.
  if (connection->peer_pid() != service->pid) return failure("service_identity_mismatch");

  const auto deadline = std::chrono::steady_clock::now() + std::min(exchange_limit, options_.exchange_limit);
  {
    // The text and its whole buffer are wiped when they go out of scope, on every path; the blocks it
    // outgrows while it is written are wiped as they are released.
    SecretText text;
    text.reserve(kRequestBufferCapacity);
    if (auto written = sp::serialize_request_envelope(envelope, text); !written)
      return failure("invalid_request", "request not serialisable");
    if (text.size() > sp::kMaxFrameBytes)
      return failure("invalid_request", "request text above the frame limit");
    const auto count = sp::frame_count_bytes(static_cast<std::uint32_t>(text.size()));
    if (auto written = connection->write_all(count, deadline); !written)
      return failure("service_unavailable", "write: " + written.error().code);
    if (auto written = connection->write_all(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, deadline);
        !written)
      return failure("service_unavailable", "write: " + written.error().code);
  }

  std::array<std::uint8_t, 4> count_bytes{};
  if (auto read = connection->read_exact(count_bytes, deadline); !read)
    return failure("service_unavailable", "read: " + read.error().code);
  const std::uint32_t count = sp::frame_count(count_bytes);
  if (!sp::is_valid_frame_count(count))
    return failure("invalid_response", "reply length " + std::to_string(count));
  // The reply may carry the session's tokens: wiping storage, zero-filled.
  SecretBytes body(count);
  if (auto read = connection->read_exact(body.bytes(), deadline); !read)
    return failure("service_unavailable", "read: " + read.error().code);
  connection->close();

  auto reply = parse_pipe_response(body.view());
  if (!reply) return failure("invalid_response", reply.error().message);
  if (reply->version != sp::kProtocolVersion) return failure("invalid_response", "reply version");
  return reply;
}

}  // namespace vuvo::pipe_client
