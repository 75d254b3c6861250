/*
 * Opens IPv4 test sockets in constructors, closes them in destructors, and turns failures into
 * plain values so a test can assert on them. Setup failures are not thrown: a test checks bound()
 * or connected() before it relies on the socket. The UDP side hands over whole datagrams, while
 * the TCP side adds and strips the two-byte length prefix of DNS over TCP.
 */
#pragma once
// Small blocking DNS clients over UDP and TCP for the forwarder's tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vuvo::testing {

using Bytes = std::vector<std::uint8_t>;

class UdpClient {
 public:
  explicit UdpClient(const std::string& source = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &sa.sin_addr);
    // The port stays zero, so the kernel picks a free one; the source address lets a test appear
    // as a different loopback host.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~UdpClient() { ::close(fd_); }
  bool bound() const { return bound_; }
  void send(const Bytes& m, std::uint16_t port, const std::string& to = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, to.c_str(), &sa.sin_addr);
    (void)::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram within the limit.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500,000 us. The
    // limit must be above zero, because a zero timeval switches the time-out off.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than the biggest UDP payload, so recv cannot cut a datagram short.
    Bytes buf(70'000);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
  bool bound_ = false;
};

class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TcpClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends bytes without a prefix, for deliberately broken framing. MSG_NOSIGNAL keeps a closed
  // peer from killing the test process with SIGPIPE.
  void send_raw(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void send(const Bytes& m) {
    // Big-endian length: 300 bytes gives 0x01, 0x2c. The two bytes can express at most 65,535.
    Bytes framed{static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
    framed.insert(framed.end(), m.begin(), m.end());
    send_raw(framed);
  }
  // One length-prefixed answer; nullopt on end of stream or time-out.
  std::optional<Bytes> receive() {
    std::uint8_t prefix[2];
    if (!read_exact(prefix, 2)) return std::nullopt;
    Bytes out(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    // A zero length reads nothing and yields an empty message, not nullopt.
    if (!read_exact(out.data(), out.size())) return std::nullopt;
    return out;
  }
  // True when the peer closed (end of stream) rather than going quiet.
  bool closed_by_peer() {
    // Consumes one byte if data is waiting, so call it after the expected answers are read.
    std::uint8_t b;
    const ssize_t r = ::recv(fd_, &b, 1, 0);
    // Closing with our unread bytes still queued makes the kernel reset instead of ending the stream.
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    // TCP may deliver a message in pieces; the 3 s time-out applies to each recv, not to the whole
    // read.
    while (got < n) {
      const ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_;
  bool connected_ = false;
};

}  // namespace vuvo::testing
