#pragma once
// The outer UDP transport of a user-space WireGuard device: open with receive functions, batched
// sends to one endpoint, endpoint parsing and printing. The device reaches the network only through
// this interface, so a wrapper can count and restrict every datagram.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vuvo::platform {

struct UdpEndpoint {
  std::uint32_t address = 0;  // IPv4, host order
  std::uint16_t port = 0;
  // "a.b.c.d:port", the form parse_endpoint reads back.
  std::string text() const;
  bool operator==(const UdpEndpoint&) const = default;
};

struct ReceivedDatagram {
  std::vector<std::uint8_t> data;  // the buffer (sized by the bind on first use)
  std::size_t size = 0;            // bytes received into it
  UdpEndpoint source;
  std::span<const std::uint8_t> bytes() const { return {data.data(), size}; }
};

// Fills up to batch.size() datagrams (at least one) and returns how many; an error once the bind is
// closed ("closed") or the socket failed.
using ReceiveFunc = std::function<Result<std::size_t>(std::span<ReceivedDatagram> batch)>;

class UdpBind {
 public:
  virtual ~UdpBind() = default;
  // Opens on the port (0: any) and returns the receive functions, one per socket.
  virtual Result<std::vector<ReceiveFunc>> open(std::uint16_t port) = 0;
  // Wakes every blocked receive function, which then returns "closed".
  virtual Result<void> close() = 0;
  virtual Result<void> set_mark(std::uint32_t mark) = 0;
  virtual Result<void> send(std::span<const std::span<const std::uint8_t>> datagrams,
                            const UdpEndpoint& to) = 0;
  // Strict "a.b.c.d:port" (decimal, no leading zeros in the address parts).
  virtual Result<UdpEndpoint> parse_endpoint(std::string_view text) const = 0;
  virtual std::size_t batch_size() const = 0;
};

// An IPv4 UDP socket in the calling thread's network namespace, batched with recvmmsg/sendmmsg.
std::unique_ptr<UdpBind> make_udp_bind();

}  // namespace vuvo::platform
