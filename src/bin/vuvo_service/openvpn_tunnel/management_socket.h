#pragma once
// The management connection itself: a TCP connection to 127.0.0.1 with its read and write time-outs,
// the line reader and command writer over it, the check that the port belongs to the process we
// started, and the reader thread that watches a running tunnel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "openvpn_tunnel/management_protocol.h"
#include "support/error.h"
#include "support/secret.h"

namespace vuvo::openvpn_tunnel {

inline constexpr std::chrono::milliseconds kManagementReadTimeout{200};
inline constexpr std::chrono::milliseconds kManagementWriteTimeout{1000};
inline constexpr std::chrono::milliseconds kManagementConnectTimeout{200};
inline constexpr std::size_t kManagementReadChunk = 8'192;

// Who listens where: the owner check asks this, so tests can script the socket table.
class PortOwnerTable {
 public:
  virtual ~PortOwnerTable() = default;
  // True when a TCP socket of process `pid` is bound to 127.0.0.1 at `port` (any state).
  virtual bool is_management_port_owned_by(std::uint32_t pid, std::uint16_t port) = 0;
};

// The system's table: /proc/net/tcp of the caller's network namespace, matched to the process by the
// socket inodes among its open descriptors.
class ProcPortOwnerTable final : public PortOwnerTable {
 public:
  bool is_management_port_owned_by(std::uint32_t pid, std::uint16_t port) override;
};

class ManagementConnection {
 public:
  explicit ManagementConnection(int fd) : fd_(fd) {}
  ~ManagementConnection();
  ManagementConnection(const ManagementConnection&) = delete;
  ManagementConnection& operator=(const ManagementConnection&) = delete;

  // Errors "management_failed".
  Result<void> set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);
  // One line with its line end; nothing when none completed within the read time-out (a partial
  // line is kept for the next call). Errors "process_exited" (the peer closed), "management_invalid",
  // "management_failed".
  Result<std::optional<SecretText>> read_line();
  // Errors "management_failed".
  Result<void> send(std::string_view bytes);
  // A second handle on the same socket, for the stop command. Error "management_failed".
  Result<std::unique_ptr<ManagementConnection>> duplicate() const;
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  ManagementLineBuffer lines_;
};

// A free loopback port: bound with port 0, read, closed. Error "management_failed".
Result<std::uint16_t> pick_management_port();
// One attempt, waiting at most `timeout`. Error "management_failed".
Result<std::unique_ptr<ManagementConnection>> connect_management(std::uint16_t port,
                                                                 std::chrono::milliseconds timeout);

// What the reader thread is given; it owns the connection and its copy of the credentials.
struct ReaderContext {
  std::unique_ptr<ManagementConnection> connection;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<std::atomic<bool>> stop;
  Credentials credentials;
};

// The thread body: watches state lines and prompts until the stop flag, an error or a TLS error.
// Leaves the connected flag cleared whenever it ends.
void read_openvpn_management(ReaderContext context);

}  // namespace vuvo::openvpn_tunnel
