#pragma once
// The helper's user-space TCP/IP stack: lwIP (Debian's build, its own tcpip thread) with one virtual
// interface whose packets go to the WireGuard device and come from it. Name lookups (an A query over
// lwIP UDP to the configured resolvers: the build has no DNS client) and TCP connections use only this
// stack, never the host's sockets. lwIP is one stack per process; the helper makes one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "run_signal.h"
#include "support/error.h"
#include "support/ipv4.h"

namespace vuvo::measurement {

using PacketOut = std::function<void(std::span<const std::uint8_t>)>;

// A TCP connection of the stack. Reads and writes wait in short steps and give up with
// "cancelled" once the signal has ended.
class TcpConnection {
 public:
  explicit TcpConnection(int fd) : fd_(fd) {}
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  // Bytes read (0: the peer closed), or an error ("cancelled", "read_failed", "timeout").
  vuvo::Result<std::size_t> read(std::span<std::uint8_t> into, const Signal& signal,
                                 std::optional<Signal::TimePoint> until = {});
  vuvo::Result<void> write(std::span<const std::uint8_t> bytes, const Signal& signal);
  Ipv4 local_address() const;
  // Resets the connection at once (RST) instead of ending it in order, so a peer still sending (a body
  // left unread) stops rather than writing on until its own time limit. Close it afterwards.
  void reset();

 private:
  int fd_;
};

class Netstack {
 public:
  // "stack_unavailable" when lwIP or the interface cannot be set up (or a stack exists already).
  static vuvo::Result<std::unique_ptr<Netstack>> create(Ipv4 address, std::vector<Ipv4> resolvers, int mtu,
                                                        PacketOut out);
  ~Netstack();

  // A packet from the tunnel for the interface (any thread).
  void input(std::span<const std::uint8_t> packet);
  // Drops the packet sink: once this returns, no output callback is running or will run (the stack's
  // timers may still try to send; those packets go nowhere).
  void detach_output();
  // IPv4 addresses of the name's A records, in the answer's order, from the first resolver that
  // gives a usable answer.
  vuvo::Result<std::vector<Ipv4>> lookup(std::string_view name, const Signal& signal);
  vuvo::Result<std::unique_ptr<TcpConnection>> connect(Ipv4 address, std::uint16_t port, const Signal& signal,
                                                       std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit Netstack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vuvo::measurement
