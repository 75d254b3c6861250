#include "netstack/netstack.h"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "endpoint_dns/dns_message.h"

extern "C" {
#include "lwip/api.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/sockets_priv.h"
#include "lwip/sockets.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

namespace vuvo::measurement {
namespace {

constexpr auto kStep = std::chrono::milliseconds(50);
constexpr int kDnsPort = 53;
constexpr auto kResolverWait = std::chrono::seconds(2);
constexpr int kDnsRounds = 2;

std::once_flag g_tcpip_once;
std::atomic<bool> g_stack_made{false};

void start_tcpip() {
  std::call_once(g_tcpip_once, [] {
    sys_sem_t done;
    sys_sem_new(&done, 0);
    tcpip_init([](void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }, &done);
    sys_sem_wait(&done);
    sys_sem_free(&done);
  });
}

struct CoreLock {
  CoreLock() { sys_lock_tcpip_core(); }
  ~CoreLock() { sys_unlock_tcpip_core(); }
};

ip4_addr_t lwip_address(Ipv4 a) {
  ip4_addr_t out;
  out.addr = lwip_htonl(a.to_u32());
  return out;
}

sockaddr_in sockaddr_of(Ipv4 a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = lwip_htons(port);
  sa.sin_addr.s_addr = lwip_htonl(a.to_u32());
  return sa;
}

int milliseconds_left(const Signal& signal, std::optional<Signal::TimePoint> until) {
  auto step = kStep;
  if (until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*until - signal.clock().monotonic_now());
    if (left < step) step = std::max(left, std::chrono::milliseconds(0));
  }
  return static_cast<int>(step.count());
}

// "cancelled" once the signal has ended, "timeout" once `until` has passed.
Result<void> still_running(const Signal& signal, std::optional<Signal::TimePoint> until) {
  if (signal.ended()) return fail("cancelled");
  if (until && signal.clock().monotonic_now() >= *until) return fail("timeout");
  return ok();
}

// Waits until the socket is ready for the events, the signal ends or `until` passes.
Result<void> wait_for(int fd, short events, const Signal& signal, std::optional<Signal::TimePoint> until) {
  for (;;) {
    if (auto s = still_running(signal, until); !s) return s;
    pollfd p{fd, events, 0};
    const int r = lwip_poll(&p, 1, milliseconds_left(signal, until));
    if (r > 0) return ok();
    if (r < 0 && errno != EINTR && errno != EAGAIN) return fail("poll_failed", std::strerror(errno));
  }
}

}  // namespace

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) lwip_close(fd_);
}

Result<std::size_t> TcpConnection::read(std::span<std::uint8_t> into, const Signal& signal,
                                        std::optional<Signal::TimePoint> until) {
  for (;;) {
    // Before every receive, not only in the wait: while the peer sends faster than we read, data is
    // always queued, the receive never waits, and the signal and the limit would go unseen.
    if (auto s = still_running(signal, until); !s) return std::unexpected(s.error());
    const auto n = lwip_recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR)
      return fail("read_failed", std::strerror(errno));
    if (auto w = wait_for(fd_, POLLIN, signal, until); !w) return std::unexpected(w.error());
  }
}

Result<void> TcpConnection::write(std::span<const std::uint8_t> bytes, const Signal& signal) {
  while (!bytes.empty()) {
    const auto n = lwip_send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR)
      return fail("write_failed", std::strerror(errno));
    if (auto w = wait_for(fd_, POLLOUT, signal, std::nullopt); !w) return std::unexpected(w.error());
  }
  return ok();
}

void TcpConnection::reset() {
  // The socket API has no abort (SO_LINGER 0 resets only while our own data is unacknowledged), so
  // the connection's control block is aborted directly, under the core lock, as a reset from the peer
  // would end it; the socket then only reports the error and closes. The structure comes from the
  // headers of the very build we link.
  CoreLock lock;
  lwip_sock* sock = lwip_socket_dbg_get_socket(fd_);
  if (sock && sock->conn && NETCONNTYPE_GROUP(netconn_type(sock->conn)) == NETCONN_TCP && sock->conn->pcb.tcp)
    tcp_abort(sock->conn->pcb.tcp);
}

Ipv4 TcpConnection::local_address() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  lwip_getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return Ipv4::from_u32(lwip_ntohl(sa.sin_addr.s_addr));
}

struct Netstack::Impl {
  netif nif{};
  Ipv4 address;
  std::vector<Ipv4> resolvers;
  PacketOut out;
  std::vector<std::uint8_t> out_buffer;

  static err_t output(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<Impl*>(n->state);
    if (!self->out) return ERR_OK;
    self->out_buffer.resize(p->tot_len);
    pbuf_copy_partial(p, self->out_buffer.data(), p->tot_len, 0);
    self->out(self->out_buffer);
    return ERR_OK;
  }
  static err_t init(struct netif* n) {
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->output = output;
    n->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }
};

Netstack::Netstack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Netstack::~Netstack() {
  CoreLock lock;
  netif_set_down(&impl_->nif);
  netif_remove(&impl_->nif);
}

Result<std::unique_ptr<Netstack>> Netstack::create(Ipv4 address, std::vector<Ipv4> resolvers, int mtu,
                                                   PacketOut out) {
  if (g_stack_made.exchange(true)) return fail("stack_unavailable", "one stack per process");
  start_tcpip();
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  impl->resolvers = std::move(resolvers);
  impl->out = std::move(out);
  const ip4_addr_t ip = lwip_address(address), mask = lwip_address(Ipv4{{255, 255, 255, 255}}),
                   gw = lwip_address(Ipv4{});
  {
    CoreLock lock;
    if (!netif_add(&impl->nif, &ip, &mask, &gw, impl.get(), Impl::init, tcpip_input))
      return fail("stack_unavailable", "netif_add failed");
    impl->nif.mtu = static_cast<u16_t>(mtu);
    // Every destination leaves through this one interface, so the tunnel carries it or nothing does.
    netif_set_default(&impl->nif);
    netif_set_up(&impl->nif);
    netif_set_link_up(&impl->nif);
  }
  return std::unique_ptr<Netstack>(new Netstack(std::move(impl)));
}

void Netstack::detach_output() {
  // The callback runs only under the core lock (the tcpip thread holds it while it works, callers of
  // the socket API take it), so clearing it under the lock waits for one in flight.
  CoreLock lock;
  impl_->out = nullptr;
}

void Netstack::input(std::span<const std::uint8_t> packet) {
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  // Handed to the stack under its core lock rather than through its mailbox, which drops packets
  // when a burst outruns the tcpip thread.
  CoreLock lock;
  if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
}

Result<std::vector<Ipv4>> Netstack::lookup(std::string_view name, const Signal& signal) {
  const int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fail("lookup_failed", "no socket");
  struct Close {
    int fd;
    ~Close() { lwip_close(fd); }
  } close_fd{fd};
  for (int round = 0; round < kDnsRounds; ++round) {
    for (const Ipv4 resolver : impl_->resolvers) {
      std::uint16_t id = 0;
      RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
      const auto query = endpoint_dns::build_a_query(id, name);
      const auto to = sockaddr_of(resolver, kDnsPort);
      if (lwip_sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
          0)
        continue;
      const auto until = signal.clock().monotonic_now() + kResolverWait;
      for (;;) {
        if (auto w = wait_for(fd, POLLIN, signal, until); !w) {
          if (w.error().code == "cancelled") return fail("cancelled");
          break;  // this resolver's wait is over: ask the next one
        }
        std::array<std::uint8_t, 1500> reply{};
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = lwip_recvfrom(fd, reply.data(), reply.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // Only the resolver asked may answer.
        if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) continue;
        const std::span<const std::uint8_t> message(reply.data(), static_cast<std::size_t>(n));
        if (!endpoint_dns::check_resolver_reply(message, query)) continue;
        const auto question_end = *endpoint_dns::skip_dns_name(message, endpoint_dns::kHeaderBytes) + 4;
        std::vector<Ipv4> addresses;
        (void)endpoint_dns::find_answer(message, question_end, endpoint_dns::read_u16(message, 6), 128,
                                        [&](const endpoint_dns::AnswerRecord& r) {
                                          if (r.type == 1 && r.klass == 1 && r.data.size() == 4) {
                                            const Ipv4 a{{r.data[0], r.data[1], r.data[2], r.data[3]}};
                                            if (endpoint_dns::is_usable_answer_address(a))
                                              addresses.push_back(a);
                                          }
                                          return false;
                                        });
        if (!addresses.empty()) return addresses;
      }
    }
  }
  return fail("lookup_failed", "no resolver answered");
}

Result<std::unique_ptr<TcpConnection>> Netstack::connect(Ipv4 address, std::uint16_t port,
                                                         const Signal& signal,
                                                         std::chrono::milliseconds timeout) {
  const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("connect_failed", "no socket");
  auto connection = std::make_unique<TcpConnection>(fd);
  lwip_fcntl(fd, F_SETFL, O_NONBLOCK);
  const int one = 1;
  lwip_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto to = sockaddr_of(address, port);
  if (lwip_connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    return fail("connect_failed", std::strerror(errno));
  if (auto w = wait_for(fd, POLLOUT, signal, signal.clock().monotonic_now() + timeout); !w)
    return std::unexpected(w.error());
  int err = 0;
  socklen_t len = sizeof err;
  lwip_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return fail("connect_failed", std::strerror(err));
  return connection;
}

}  // namespace vuvo::measurement
