#pragma once
// Local named pipes: "\\.\pipe\NAME" is the Unix stream socket <root>/run/vuvo/pipe/NAME, in a folder
// owned by root with mode 0755.
//
// Server: one process owns a name (a flock'd lock file beside the socket; the first instance wins).
// It serves one client at a time: each instance is a fresh listening socket that stops taking clients
// (shut, its descriptor closed later) as soon as a client is accepted, so every other client is
// refused ("pipe_busy") until the next instance exists. The server puts the next instance in place
// itself (open_next_instance) the moment it is done with the request in hand, before the client can
// have its whole reply, so a client that comes back right after its reply finds it listening.
// The socket file carries the access list (a POSIX ACL: a connect needs write permission on it), so a
// user the list grants nothing is refused at connect ("access_denied") and never takes the instance.
// The peer's uid and groups (SO_PEERCRED, SO_PEERGROUPS) are checked against the access list again at
// accept; a peer it does not grant read and write is disconnected before a byte is read. The folder
// is checked once, when the server is made, and every later file operation goes through its
// descriptor. Reads and writes run against per-connection deadlines, so a client that stalls cannot
// hold the server.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/accounts.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace vuvo::platform {

// Maps "\\.\pipe\NAME" to its socket path. Error code "invalid_pipe_name" for another prefix or a
// NAME that is empty, holds '/' or a NUL, or is "." or "..".
Result<std::filesystem::path> pipe_socket_path(const std::filesystem::path& root, std::string_view pipe_name);

using PipeDeadline = std::chrono::steady_clock::time_point;

// One connected end (server instance or client). Error codes of the I/O calls: "pipe_closed" (the other
// end went away, or nothing more to read), "timed_out" (the deadline passed), "io_error".
class PipeConnection {
 public:
  explicit PipeConnection(int fd) : fd_(fd) {}
  PipeConnection(PipeConnection&& other) noexcept : fd_(other.fd_), peer_(other.peer_) { other.fd_ = -1; }
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection();

  // Fills the whole buffer or fails.
  Result<void> read_exact(std::span<std::uint8_t> out, PipeDeadline deadline);
  // Writes every byte or fails.
  Result<void> write_all(std::span<const std::uint8_t> data, PipeDeadline deadline);
  // Waits until the other end has read everything written so far, or has gone away. Not needed for
  // delivery (written bytes are in the other end's queue and outlive our close); for a caller that
  // must know the other end has taken them.
  Result<void> flush(PipeDeadline deadline);
  // The other end's process (SO_PEERCRED, taken when it connected; asked once per connection).
  pid_t peer_pid() const;
  uid_t peer_uid() const;
  // A pidfd for the other end's very process, as the kernel recorded it when it connected
  // (SO_PEERPIDFD): it shows that process's end even after its pid went to another. A kernel before
  // 6.5 has no such record; then it is the process that has the peer's pid now. Error "io_error"
  // (the peer has ended, among others).
  Result<UniqueFd> peer_pidfd() const;
  void close();
  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }

 private:
  friend class PipeServer;
  // What the kernel recorded of the other end when it connected; it never changes for a connection,
  // so it is asked for once.
  struct Peer {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
  };
  const std::optional<Peer>& peer() const;

  int fd_ = -1;
  mutable std::optional<Peer> peer_;
};

class PipeServer {
 public:
  // Takes the name for this process (first instance). Error codes: "pipe_in_use" when another process
  // serves the name, "invalid_pipe_name" (also for a path too long for a socket address),
  // "unsafe_owner" when the pipe folder is not root's alone, "io_error".
  static Result<PipeServer> create(const std::filesystem::path& root, std::string_view pipe_name,
                                   AccessList access);

  PipeServer(PipeServer&&) noexcept;
  PipeServer& operator=(PipeServer&&) noexcept;
  ~PipeServer();

  // Creates the single instance (a listening socket at the path) unless one is waiting, and waits for
  // one client, at most `wait` when given. Once a client is taken the instance is shut, on every path,
  // so others see "pipe_busy" until the next instance is put in place. Error codes: "timed_out" (no client came; the
  // instance stays), "instance_failed" (the socket cannot be made: the server should give up),
  // "access_denied" (a peer the access list refuses connected and was dropped), "io_error" (this
  // connection failed; the next instance may do better).
  Result<PipeConnection> accept_client(std::optional<std::chrono::milliseconds> wait = std::nullopt);

  // Puts the next instance at the path, listening, unless one is there already; from then on one
  // client can wait for the next accept_client. Error code "instance_failed".
  Result<void> open_next_instance();
  // Makes the next instance ahead of time, bound beside the path with its file's access list set and
  // not listening (nobody can connect to it yet), so that open_next_instance is one listen and one
  // exchange of names; removes what the last exchange left beside the path and closes the shut
  // instance. Error code "instance_failed"; open_next_instance tries again.
  Result<void> prepare_next_instance();

  const std::filesystem::path& socket_path() const;

 private:
  struct State;
  explicit PipeServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens the pipe as a client. Error codes: "pipe_not_found" (no server), "pipe_busy" (the server exists
// but is serving someone else: retry), "access_denied", "invalid_pipe_name", "io_error".
//
// How the socket's answers map: ENOENT is "pipe_not_found" (the server replaces its socket by a rename,
// so the path never vanishes between two instances while a server lives); ECONNREFUSED is "pipe_busy"
// (the socket exists and nobody listens: the server is serving another client, or it died and left
// its socket, which a bounded retry then reports as unavailable); EAGAIN is "pipe_busy" (one client
// already waits in the listener's queue).
Result<PipeConnection> open_pipe(const std::filesystem::path& root, std::string_view pipe_name);

// How a pipe client opens its connection: one attempt per call, no retry. Error code "pipe_busy" means
// the server exists and another attempt may succeed; any other code is final.
class PipeConnector {
 public:
  virtual ~PipeConnector() = default;
  virtual Result<PipeConnection> open() = 0;
};

// open_pipe for one fixed pipe.
class LocalPipeConnector final : public PipeConnector {
 public:
  LocalPipeConnector(std::filesystem::path root, std::string pipe_name)
      : root_(std::move(root)), pipe_name_(std::move(pipe_name)) {}
  Result<PipeConnection> open() override { return open_pipe(root_, pipe_name_); }

 private:
  std::filesystem::path root_;
  std::string pipe_name_;
};

}  // namespace vuvo::platform
