#pragma once
// The pipe loop: one client at a time, one framed request per connection, the reply written back,
// then the connection closed. What a request body means is the RequestProcessor's business, so the
// loop can be run and tested on its own.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/accounts.h"
#include "platform/sessions.h"
#include "service_protocol/pipe_frame.h"
#include "support/json.h"
#include "support/secret.h"

namespace vuvo::service_host {

inline constexpr std::string_view kPipeName = service_protocol::kServicePipeName;
inline constexpr std::uint32_t kMaxRequestBytes = service_protocol::kMaxFrameBytes;

class RequestProcessor {
 public:
  virtual ~RequestProcessor() = default;
  // Takes the request body (zero-filled storage, wiped on release) and always returns a reply.
  virtual json::Reply process(SecretBytes body) = 0;
};

struct PipeDeadlines {
  // From accept until the whole frame has arrived; a client that stalls is cut off.
  std::chrono::milliseconds receive{5000};
  // From the end of processing until the whole reply is in the client's receive queue (a reply larger
  // than the socket's buffer waits for the client to read).
  std::chrono::milliseconds reply{5000};
};

struct PipeServerContext {
  std::filesystem::path root;
  std::string pipe_name{kPipeName};
  platform::AccessList access;
  const platform::Sessions* sessions = nullptr;
  RequestProcessor* processor = nullptr;
  const std::atomic<bool>* service_running = nullptr;
  PipeDeadlines deadlines;
};

enum class PipeServerEnd { stopped, instance_failed };

// Runs until the service is stopping (after the client in hand) or until no instance can be made.
PipeServerEnd serve_pipe(const PipeServerContext& context);

}  // namespace vuvo::service_host
