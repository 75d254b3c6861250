/*
 * Owns socket descriptors and wraps the calls that put a time limit on them. SocketFd closes its
 * descriptor once, on destruction or when another is moved in; the free functions take a plain
 * descriptor and leave ownership with the caller.
 */
#include "endpoint_dns/dns_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vuvo::endpoint_dns {

SocketFd::~SocketFd() {
  if (fd_ >= 0) ::close(fd_);
}

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

sockaddr_in socket_address(Ipv4 address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The octets are already in network order and are copied as they stand; only the port needs
  // converting.
  std::memcpy(&sa.sin_addr, address.octets.data(), 4);
  return sa;
}

namespace {
bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}
}  // namespace

bool set_receive_timeout(int fd, std::chrono::milliseconds timeout) { return set_timeout(fd, SO_RCVTIMEO, timeout); }
bool set_send_timeout(int fd, std::chrono::milliseconds timeout) { return set_timeout(fd, SO_SNDTIMEO, timeout); }

bool connect_within(int fd, const sockaddr_in& to, std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc != 1) return false;
    // poll also reports a refused connection as ready, so SO_ERROR tells success from failure.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    rc = 0;
  }
  if (rc != 0) return false;
  // The saved flags go back only after a successful connect; on failure the caller is expected to
  // drop the socket, as time_tcp_connect does.
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace vuvo::endpoint_dns
