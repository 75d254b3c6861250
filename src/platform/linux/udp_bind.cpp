/*
 * Sends and receives IPv4 UDP datagrams in batches through one nonblocking socket that several
 * threads may use while another closes it. open binds the socket and hands back one receive
 * function. send and receive raise a user count under the mutex, then work on the descriptor
 * without holding the mutex, so they do not block each other. close sets a flag, signals an
 * eventfd to wake a waiting receive, and closes the socket once the count is back to zero.
 */
#include "platform/udp_bind.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "support/ipv4.h"

namespace vuvo::platform {

std::string UdpEndpoint::text() const {
  return Ipv4::from_u32(address).to_string() + ":" + std::to_string(port);
}

namespace {

constexpr std::size_t kBatch = 32;

// Endpoints hold address and port in host byte order, the socket calls want network order: port
// 4660 (0x1234) becomes the bytes 12 34.
sockaddr_in to_sockaddr(const UdpEndpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.address);
  return sa;
}

class LinuxUdpBind final : public UdpBind {
 public:
  // close waits until no receive is left that could still poll the eventfd; only then may the
  // eventfd go.
  ~LinuxUdpBind() override {
    (void)close();
    if (wake_ >= 0) ::close(wake_);
  }

  Result<std::vector<ReceiveFunc>> open(std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) return fail("already_open");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket_failed", std::strerror(errno));
    // The zeroed address binds to all local interfaces, and port 0 lets the kernel choose a port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int e = errno;
      ::close(fd);
      return fail("bind_failed", std::strerror(e));
    }
    // Larger socket buffers keep a burst of the peer's datagrams from being dropped while the device
    // decrypts the previous batch.
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      ::close(fd);
      return fail("eventfd_failed");
    }
    // Stored only after every step that can fail, so a failed open leaves the object closed.
    fd_ = fd;
    closed_ = false;
    std::vector<ReceiveFunc> fns;
    // The function captures this object, which must outlive it.
    fns.push_back([this](std::span<ReceivedDatagram> batch) { return receive(batch); });
    return fns;
  }

  Result<void> close() override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return ok();
    // Set under the mutex that enter takes: from here on no new user gets in and the count can
    // only fall.
    closed_ = true;
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    // The socket itself is closed once no send or receive can still be inside it: a descriptor closed
    // under one could be reused by another socket of the process before the call reaches it.
    while (users_ > 0) {
      // Leave needs the mutex to lower the count; waiting with it held would never end.
      mutex_.unlock();
      ::usleep(1000);
      mutex_.lock();
    }
    ::close(fd_);
    fd_ = -1;
    return ok();
  }

  // Does nothing and reports success while the socket is closed or for mark 0. A mark given before
  // open is not remembered, so call this after open.
  Result<void> set_mark(std::uint32_t mark) override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || mark == 0) return ok();
    if (::setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return fail("set_mark_failed");
    return ok();
  }

  Result<void> send(std::span<const std::span<const std::uint8_t>> datagrams,
                    const UdpEndpoint& to) override {
    const auto fd = enter();
    if (!fd) return std::unexpected(fd.error());
    const Leave leave{this};
    sockaddr_in sa = to_sockaddr(to);
    std::size_t done = 0;
    while (done < datagrams.size()) {
      // 70 datagrams go out as 32, 32 and 6 when the kernel takes each batch whole.
      const std::size_t n = std::min(kBatch, datagrams.size() - done);
      mmsghdr msgs[kBatch]{};
      iovec iov[kBatch]{};
      for (std::size_t i = 0; i < n; ++i) {
        // iovec has no const pointer; sending only reads the data.
        iov[i].iov_base = const_cast<std::uint8_t*>(datagrams[done + i].data());
        iov[i].iov_len = datagrams[done + i].size();
        msgs[i].msg_hdr.msg_name = &sa;
        msgs[i].msg_hdr.msg_namelen = sizeof sa;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Checked before each batch so that a long send does not hold up close until its end.
      if (closed_) return fail("closed");
      const int sent = ::sendmmsg(*fd, msgs, static_cast<unsigned>(n), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == ENOBUFS) {
          // This wait does not watch the eventfd; the 100 ms limit is what brings the loop back to
          // the check of closed_.
          pollfd p{*fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return fail("send_failed", std::strerror(errno));
      }
      // The kernel may take fewer than n; the next round starts at the first one not sent. After
      // an error, the datagrams already counted here have gone out.
      done += static_cast<std::size_t>(sent);
    }
    return ok();
  }

  Result<UdpEndpoint> parse_endpoint(std::string_view text) const override {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("invalid_endpoint");
    const auto ip = parse_ipv4(text.substr(0, colon));
    const auto port_text = text.substr(colon + 1);
    if (!ip || port_text.empty() || port_text.size() > 16) return fail("invalid_endpoint");
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return fail("invalid_endpoint");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Tested after each digit, so value never exceeds 655359 and cannot overflow. Leading zeros
      // are allowed: "00080" gives 80.
      if (value > 65535) return fail("invalid_endpoint");
    }
    return UdpEndpoint{ip->to_u32(), static_cast<std::uint16_t>(value)};
  }

  std::size_t batch_size() const override { return kBatch; }

 private:
  // The open socket's descriptor, counted as in use until the matching Leave; "closed" once closing.
  Result<int> enter() {
    // The check and the count happen under one lock; otherwise close could see no users and close
    // the descriptor just before it is used.
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || closed_) return fail("closed");
    ++users_;
    return fd_;
  }
  // Lowers the count on each return path. Create it only after enter has succeeded, or the count
  // would fall below the real number of users.
  struct Leave {
    LinuxUdpBind* b;
    ~Leave() {
      std::lock_guard lock(b->mutex_);
      --b->users_;
    }
  };

  Result<std::size_t> receive(std::span<ReceivedDatagram> batch) {
    const auto entered = enter();
    if (!entered) return std::unexpected(entered.error());
    const int fd = *entered;
    const Leave leave{this};
    const std::size_t n = std::min({batch.size(), kBatch});
    for (;;) {
      if (closed_) return fail("closed");
      mmsghdr msgs[kBatch]{};
      iovec iov[kBatch]{};
      sockaddr_in from[kBatch]{};
      for (std::size_t i = 0; i < n; ++i) {
        auto& d = batch[i].data;
        // An IPv4 UDP payload is at most 65507 bytes, so no datagram is cut off.
        if (d.size() < 65536) d.resize(65536);  // once per buffer
        iov[i].iov_base = d.data();
        iov[i].iov_len = d.size();
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Reads first and polls only when nothing is waiting, which saves a system call under load.
      const int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (got > 0) {
        for (int i = 0; i < got; ++i) {
          // The buffer keeps its full length; only the first size bytes belong to this datagram.
          batch[i].size = msgs[i].msg_len;
          batch[i].source = UdpEndpoint{ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port)};
        }
        return static_cast<std::size_t>(got);
      }
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return fail("receive_failed", std::strerror(errno));
      // Reached when nothing was waiting or a signal interrupted the read. The eventfd ends the
      // wait early on close, and the one-second limit leads back to the check of closed_ in any
      // case.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(p, 2, 1000);
      if (p[1].revents) return fail("closed");
    }
  }

  std::mutex mutex_;
  int fd_ = -1;
  int wake_ = -1;
  int users_ = 0;  // sends and receives inside the socket
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<UdpBind> make_udp_bind() { return std::make_unique<LinuxUdpBind>(); }

}  // namespace vuvo::platform
