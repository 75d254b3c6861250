#include "filtering/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>

namespace vuvo::filtering {
namespace {

constexpr std::size_t kUdpBuffer = 4096;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Datagram {
  DnsBytes bytes;
  sockaddr_storage source{};
  socklen_t source_len = 0;
};

sockaddr_in make_address(Ipv4 address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.to_u32());
  return sa;
}

// Linux has no exclusive-address option; leaving SO_REUSEADDR and SO_REUSEPORT off gives the same
// effect: a bind to a port another socket holds fails, and nobody can bind beside us.
Fd bound_socket(int type, Ipv4 address, std::uint16_t port) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  const sockaddr_in sa = make_address(address, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return {};
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace

bool is_loopback_peer(const void* storage) {
  const auto* ss = static_cast<const sockaddr_storage*>(storage);
  if (ss->ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(ss);
    return (ntohl(sa->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss->ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(ss);
    return IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr);
  }
  return false;
}

struct LoopbackForwarder::Shared {
  ForwarderSettings settings;
  QueryHandler handler;
  // Written once at stop and never read, so it stays readable: every poll that includes it wakes.
  Fd stop_event;
  // Written by a TCP connection thread as it ends, so the accept thread can take the next client
  // when it was at its bound, and join the finished thread.
  Fd slot_event;
  std::atomic<bool> stop{false};
  std::mutex queue_mutex;
  std::deque<Datagram> queue;
  bool stopping = false;  // under queue_mutex: the workers' wake-up condition
  std::atomic<std::size_t> workers_alive{0};
  // A datagram wakes the worker that went idle last: its thread, and the kept HTTPS connection it
  // used last, are still warm in the caches, where a wake shared by all took the workers in turn
  // (about 0.15 ms more per exchange measured on a loaded machine). One slot per worker, made
  // before the threads start; `idle` holds the slots of waiting workers, the last to wait at the back.
  struct IdleSlot {
    std::condition_variable wake;
    bool woken = false;  // under queue_mutex
  };
  std::vector<IdleSlot> slots;
  std::vector<std::size_t> idle;  // under queue_mutex

  void receive(Fd socket);
  void work(std::size_t slot, Fd socket);
  void serve_tcp(Fd listener);
  void serve_connection(int fd);
  void request_stop();

  // Waits until `fd` is ready for `events`, the stop event fires or the deadline passes; true only
  // for the first.
  bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) const;
  bool read_exact(int fd, std::uint8_t* out, std::size_t n) const;
  bool write_all(int fd, const std::uint8_t* data, std::size_t n) const;
};

bool LoopbackForwarder::Shared::wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    if (stop.load()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_event.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;  // ready, or an error the next call reports
  }
}

bool LoopbackForwarder::Shared::read_exact(int fd, std::uint8_t* out, std::size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + settings.tcp_io_limit;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (!wait_for(fd, POLLIN, deadline)) return false;
  }
  return true;
}

bool LoopbackForwarder::Shared::write_all(int fd, const std::uint8_t* data, std::size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + settings.tcp_io_limit;
  std::size_t sent = 0;
  while (sent < n) {
    const ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (!wait_for(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

void LoopbackForwarder::Shared::request_stop() {
  {
    std::lock_guard lock(queue_mutex);
    stopping = true;
    stop.store(true);
  }
  for (IdleSlot& slot : slots) slot.wake.notify_one();
  const std::uint64_t one = 1;
  (void)!::write(stop_event.get(), &one, sizeof one);
}

void LoopbackForwarder::Shared::receive(Fd socket) {
  std::uint8_t buffer[kUdpBuffer];
  pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop_event.get(), POLLIN, 0}};
  while (!stop.load()) {
    Datagram d;
    d.source_len = sizeof d.source;
    const ssize_t n = ::recvfrom(socket.get(), buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&d.source), &d.source_len);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      continue;
    }
    if (n < 0 || static_cast<std::size_t>(n) > sizeof buffer) continue;  // error, oversize
    if (!is_loopback_peer(&d.source)) continue;
    d.bytes.assign(buffer, buffer + n);
    bool queued = false;
    IdleSlot* wake = nullptr;
    {
      std::lock_guard lock(queue_mutex);
      if (queue.size() < settings.queue_capacity && workers_alive.load() > 0) {
        queue.push_back(std::move(d));
        queued = true;
        if (!idle.empty()) {
          wake = &slots[idle.back()];
          idle.pop_back();
          wake->woken = true;
        }
      }
    }
    if (queued) {
      // No idle worker: every one is busy and takes the datagram from the queue when it is done.
      if (wake != nullptr) wake->wake.notify_one();
      continue;
    }
    const DnsBytes answer = dns_error_response(d.bytes, kRcodeServFail);
    (void)::sendto(socket.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&d.source),
                   d.source_len);
  }
}

void LoopbackForwarder::Shared::work(std::size_t index, Fd socket) {
  IdleSlot& slot = slots[index];
  for (;;) {
    Datagram d;
    {
      std::unique_lock lock(queue_mutex);
      // Woken with the queue empty: a worker that had just answered took the datagram first. That
      // one is the warm one, so this one waits at the far end of the idle list.
      bool woken_for_nothing = false;
      while (queue.empty() && !stopping) {
        slot.woken = false;
        if (woken_for_nothing) {
          idle.insert(idle.begin(), index);
        } else {
          idle.push_back(index);
        }
        slot.wake.wait(lock, [&] { return slot.woken || stopping; });
        woken_for_nothing = true;
      }
      if (stopping) break;
      d = std::move(queue.front());
      queue.pop_front();
    }
    DnsBytes answer = fit_udp_response(d.bytes, handler(d.bytes));
    (void)::sendto(socket.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&d.source),
                   d.source_len);
  }
  workers_alive.fetch_sub(1);
}

void LoopbackForwarder::Shared::serve_connection(int fd) {
  for (std::size_t served = 0; served < settings.queries_per_connection; ++served) {
    if (stop.load()) return;
    std::uint8_t prefix[2];
    if (!read_exact(fd, prefix, 2)) return;
    const std::size_t length = static_cast<std::size_t>(prefix[0] << 8 | prefix[1]);
    if (length < kMinQueryBytes || length > kMaxQueryBytes) return;
    DnsBytes query(length);
    if (!read_exact(fd, query.data(), length)) return;
    const DnsBytes answer = handler(query);
    if (answer.size() > 0xffff) return;
    const std::uint8_t out_prefix[2] = {static_cast<std::uint8_t>(answer.size() >> 8),
                                        static_cast<std::uint8_t>(answer.size())};
    if (!write_all(fd, out_prefix, 2) || !write_all(fd, answer.data(), answer.size())) return;
  }
}

// Accepts loopback clients and gives each a thread of its own, up to the bound; at the bound it
// leaves new clients in the backlog until one ends. A client that holds its connection open only
// holds its own thread, for at most the read and write limits per step.
void LoopbackForwarder::Shared::serve_tcp(Fd listener) {
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;
  connections.reserve(settings.tcp_connections);  // so adding one never throws with its thread running
  auto reap = [&connections] {
    std::erase_if(connections, [](Connection& c) {
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
  };
  while (!stop.load()) {
    reap();
    const bool room = connections.size() < settings.tcp_connections;
    pollfd fds[3] = {{stop_event.get(), POLLIN, 0},
                     {slot_event.get(), POLLIN, 0},
                     {room ? listener.get() : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(slot_event.get(), &count, sizeof count);
      continue;
    }
    if (fds[2].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    Fd connection(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                            SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection || !is_loopback_peer(&peer)) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      connections.push_back({std::thread([this, done, fd = std::move(connection)]() mutable {
                               serve_connection(fd.get());
                               fd.reset();
                               done->store(true);
                               const std::uint64_t one = 1;
                               (void)!::write(slot_event.get(), &one, sizeof one);
                             }),
                             done});
    } catch (const std::system_error&) {
      // No thread to be had: this client is closed (the lambda that owned its socket is gone).
    }
  }
  for (Connection& c : connections) c.thread.join();
}

Result<std::unique_ptr<LoopbackForwarder>> LoopbackForwarder::start(const ForwarderSettings& settings,
                                                                    QueryHandler handler) {
  Fd udp;
  Fd tcp;
  // With port 0, the UDP socket picks a port and TCP must get the same number; another program may
  // hold it for TCP, so try a few.
  for (int attempt = 0; attempt < (settings.port == 0 ? 16 : 1); ++attempt) {
    udp = bound_socket(SOCK_DGRAM, settings.address, settings.port);
    if (!udp) return fail("proxy_unavailable", "UDP bind: " + std::string(std::strerror(errno)));
    tcp = bound_socket(SOCK_STREAM, settings.address, local_port(udp.get()));
    if (tcp) break;
  }
  if (!tcp) return fail("proxy_unavailable", "TCP bind: " + std::string(std::strerror(errno)));
  if (::listen(tcp.get(), 32) != 0) return fail("proxy_unavailable", "listen");
  const int flags = fcntl(tcp.get(), F_GETFL);
  if (flags < 0 || fcntl(tcp.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("proxy_unavailable", "non-blocking listener");
  }
  std::vector<Fd> duplicates;
  for (std::size_t i = 0; i < settings.udp_workers; ++i) {
    Fd dup(fcntl(udp.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return fail("proxy_unavailable", "socket duplicate");
    duplicates.push_back(std::move(dup));
  }

  std::unique_ptr<LoopbackForwarder> forwarder(new LoopbackForwarder());
  forwarder->port_ = local_port(udp.get());
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  shared->handler = std::move(handler);
  shared->stop_event = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  shared->slot_event = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->stop_event || !shared->slot_event) return fail("proxy_unavailable", "event descriptor");
  shared->workers_alive = duplicates.size();
  shared->slots = std::vector<Shared::IdleSlot>(duplicates.size());
  shared->idle.reserve(duplicates.size());
  forwarder->shared_ = shared;
  for (std::size_t i = 0; i < duplicates.size(); ++i) {
    forwarder->threads_.emplace_back(
        [shared, i, fd = std::move(duplicates[i])]() mutable { shared->work(i, std::move(fd)); });
  }
  forwarder->threads_.emplace_back([shared, fd = std::move(udp)]() mutable { shared->receive(std::move(fd)); });
  forwarder->threads_.emplace_back([shared, fd = std::move(tcp)]() mutable { shared->serve_tcp(std::move(fd)); });
  return forwarder;
}

void LoopbackForwarder::stop() {
  if (!shared_) return;
  shared_->request_stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

LoopbackForwarder::~LoopbackForwarder() { stop(); }

}  // namespace vuvo::filtering
