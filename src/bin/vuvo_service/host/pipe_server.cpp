#include "bin/vuvo_service/host/pipe_server.h"

#include <array>
#include <cstring>

#include "platform/local_pipe.h"
#include "support/json_reply.h"

namespace vuvo::service_host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStopRecheck{500};

void serve_one(const PipeServerContext& context, platform::PipeServer& server, platform::PipeConnection& connection) {
  // The client must sit in the session that owns the console; its user was checked at accept. Its
  // pidfd, from the kernel's record of the connect, keeps a pid that went to another process since
  // from being judged in its place.
  auto pidfd = connection.peer_pidfd();
  if (!pidfd || !context.sessions->in_console_session(connection.peer_pid(), pidfd->get())) return;
  const auto frame_deadline = Clock::now() + context.deadlines.receive;
  std::array<std::uint8_t, 4> count_bytes{};
  if (!connection.read_exact(count_bytes, frame_deadline)) return;
  const std::uint32_t count = service_protocol::frame_count(count_bytes);
  if (!service_protocol::is_valid_frame_count(count)) return;
  SecretBytes body(count);
  if (!connection.read_exact(body.bytes(), frame_deadline)) return;

  json::Reply reply = context.processor->process(std::move(body));
  // A reply may carry the account's tokens (update_session); the reply object keeps them in plain
  // strings, so they are overwritten as soon as the encoded text exists, and the text itself is
  // written in secret storage.
  SecretText text = json::dump_secret(reply);
  json::wipe_reply_strings(reply);
  SecretBytes frame(4 + text.size());
  const auto reply_count = service_protocol::frame_count_bytes(static_cast<std::uint32_t>(text.size()));
  std::memcpy(frame.data(), reply_count.data(), reply_count.size());
  std::memcpy(frame.data() + 4, text.data(), text.size());
  text.clear();

  // Busy while the request is dispatched, ready for the next client before it can have its reply:
  // all but the reply's last byte go out, the next instance is put in place while the client wakes
  // up to them, and only then the last byte, so a client that comes back as soon as it has its
  // reply waits in the new instance's queue instead of being refused. A failure of the instance is
  // met again, and reported, by the next accept_client.
  const auto reply_deadline = Clock::now() + context.deadlines.reply;
  const auto bytes = frame.bytes();
  if (!connection.write_all(bytes.first(bytes.size() - 1), reply_deadline)) return;
  (void)server.open_next_instance();
  if (!connection.write_all(bytes.last(1), reply_deadline)) return;
  // While the client reads its reply, the instance after the next is made ready.
  (void)server.prepare_next_instance();
  // No wait for the client to take its reply before the disconnect: once write_all is done, every
  // byte of it is in the client's receive queue, which our close does not empty (the client reads
  // the reply, then the end of the stream). A reply larger than the socket's buffer was already
  // waited for, against the deadline, by write_all itself.
}

}  // namespace

PipeServerEnd serve_pipe(const PipeServerContext& context) {
  auto server = platform::PipeServer::create(context.root, context.pipe_name, context.access);
  if (!server) return PipeServerEnd::instance_failed;
  while (context.service_running->load()) {
    // The wait is bounded so a Stop whose wake-up fell between two instances is still seen.
    auto connection = server->accept_client(kStopRecheck);
    if (!connection) {
      if (connection.error().code == "instance_failed") return PipeServerEnd::instance_failed;
      continue;  // refused peer or a failed accept: next instance
    }
    // The Stop wake-up, or a client that came in while stopping: closed unread.
    if (!context.service_running->load()) break;
    serve_one(context, *server, *connection);
  }
  return PipeServerEnd::stopped;
}

}  // namespace vuvo::service_host
