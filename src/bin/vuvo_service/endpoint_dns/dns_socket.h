#pragma once
// Sockets for the service's own DNS exchanges: an owned descriptor, time-outs, and a connect that
// gives up after a deadline.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>

#include "support/ipv4.h"

namespace vuvo::endpoint_dns {

class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd();
  SocketFd(SocketFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

sockaddr_in socket_address(Ipv4 address, std::uint16_t port);

// Receive or send time-out of the socket; a zero duration would mean "never", so it is raised to 1 ms.
bool set_receive_timeout(int fd, std::chrono::milliseconds timeout);
bool set_send_timeout(int fd, std::chrono::milliseconds timeout);

// Connects within the deadline and leaves the socket blocking again.
bool connect_within(int fd, const sockaddr_in& to, std::chrono::milliseconds timeout);

}  // namespace vuvo::endpoint_dns
