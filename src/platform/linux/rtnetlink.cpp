/*
 * Talks to the kernel's routing tables over netlink sockets, in two separate ways. exchange()
 * opens a socket for one request, sends it and feeds the answers to a handler, which can use
 * attributes() to index them. ChangeWatch and Announcements instead keep a subscribed socket and
 * care only that something arrived, not what it said; both build on subscribe() and drain().
 * Sockets belong to the network namespace of the thread that opens them.
 */
#include "platform/linux/rtnetlink.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <memory>
#include <string>

namespace vuvo::platform::rtnl {

namespace {

// The whole message, headers and attributes together, must fit in this many bytes: header_ points
// into the buffer, so it cannot be enlarged later.
constexpr std::size_t kRequestBytes = 4096;
constexpr std::size_t kReceiveBytes = 65536;
// Applies to each receive, not to the exchange as a whole; a long dump may take longer as long as
// data keeps coming.
constexpr int kReceiveSeconds = 2;

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// The errno travels as decimal text in the message, which errno_of() turns back into a number.
Error kernel_error(int err) { return Error{"netlink_failed", std::to_string(err)}; }

}  // namespace

Request::Request(std::uint16_t type, std::uint16_t flags) : buffer_(kRequestBytes, 0) {
  header_ = mnl_nlmsg_put_header(buffer_.data());
  header_->nlmsg_type = type;
  header_->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
}

namespace {

// A route netlink socket, non-blocking, subscribed to `groups` (RTMGRP_* bits) in the network namespace
// of the calling thread; invalid when it cannot be made.
UniqueFd subscribe(std::uint32_t groups) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  // Binding with a group mask is what subscribes. A failed bind drops the socket, so callers need
  // to test validity only.
  if (fd.valid() && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

struct Drained {
  bool any = false;     // at least one announcement was taken
  bool lost = false;    // the socket overran (ENOBUFS): announcements were dropped, something changed
  bool broken = false;  // the socket failed otherwise and is no use
};

// Takes every announcement queued on a subscribed socket, without waiting.
Drained drain(int fd) {
  Drained out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out.any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The overrun is reported once; what was queued after it is read on.
    if (n < 0 && errno == ENOBUFS) {
      out.lost = true;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) out.broken = true;
    return out;
  }
}

// The groups whose announcements can change a routing answer.
constexpr std::uint32_t group_bit(int group) { return 1u << (group - 1); }
constexpr std::uint32_t kRoutingGroups = group_bit(RTNLGRP_LINK) | group_bit(RTNLGRP_IPV4_IFADDR) |
                                         group_bit(RTNLGRP_IPV4_ROUTE) | group_bit(RTNLGRP_IPV4_RULE) |
                                         group_bit(RTNLGRP_IPV6_IFADDR) | group_bit(RTNLGRP_IPV6_ROUTE) |
                                         group_bit(RTNLGRP_IPV6_RULE);

}  // namespace

ChangeWatch::ChangeWatch() = default;
ChangeWatch::~ChangeWatch() = default;

// The caller holds the mutex. The namespace's device and inode are kept only on success; after a
// failure the descriptor stays invalid, so the next changed() tries again and answers true.
bool ChangeWatch::open_here() {
  fd_.reset();
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) return false;
  fd_ = subscribe(kRoutingGroups);
  if (!fd_.valid()) return false;
  ns_dev_ = ns.st_dev;
  ns_ino_ = ns.st_ino;
  return true;
}

bool ChangeWatch::changed() {
  std::lock_guard lock(mutex_);
  struct stat ns {};
  if (!fd_.valid() || ::stat("/proc/thread-self/ns/net", &ns) != 0 || ns.st_dev != ns_dev_ || ns.st_ino != ns_ino_) {
    (void)open_here();
    // Whatever happened before the new subscription was not heard, so the only correct answer is
    // "changed".
    return true;
  }
  const Drained drained = drain(fd_.get());
  if (!drained.lost && !drained.broken) return drained.any;
  // Notifications were lost, or the socket is no use: listen afresh.
  (void)open_here();
  return true;
}

Announcements::Announcements(std::uint32_t groups) : fd_(subscribe(groups)) {}

void Announcements::wait(std::chrono::steady_clock::time_point until, std::chrono::milliseconds fallback) {
  // Rounded up: 0.3 ms left becomes 1 ms. Rounding down would give 0, and a caller looping until
  // the deadline would spin.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  // The 60-second cap keeps the count within poll's int. A wait may thus end before `until` with
  // nothing announced, so callers check the time themselves.
  const auto span = fd_.valid() ? std::min(left, std::chrono::milliseconds(60'000)) : std::min(left, fallback);
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(span.count())) <= 0 || !(p.revents & (POLLIN | POLLERR))) return;
  // An overrun means announcements were lost: something changed all the same.
  (void)drain(fd_.get());
}

int errno_of(const Error& error) {
  // Other errors carry free text in the message, so the code is tested before a number is read
  // from it.
  if (error.code != "netlink_failed") return 0;
  try {
    return std::stoi(error.message);
  } catch (...) {
    return 0;
  }
}

Result<void> exchange(Request& request, const MessageHandler& on_message) {
  std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open(NETLINK_ROUTE));
  if (!nl) return std::unexpected(kernel_error(errno));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::unexpected(kernel_error(errno));
  timeval tv{kReceiveSeconds, 0};
  ::setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int on = 1;
  // Kernel refusals then name the failing attribute in the ack, which keeps errors exact.
  ::setsockopt(mnl_socket_get_fd(nl.get()), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);

  nlmsghdr* header = request.header();
  // NLM_F_DUMP is two bits, 0x300, and NLM_F_REPLACE is one of them, 0x100. Testing for either bit
  // would take a replace for a dump and send it without asking for an ack.
  const bool dump = (header->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (!dump) header->nlmsg_flags |= NLM_F_ACK;
  static std::atomic<unsigned> sequence{1};
  // The sequence number and the port id let mnl_cb_run turn down messages that do not answer this
  // request.
  header->nlmsg_seq = sequence.fetch_add(1);
  const unsigned portid = mnl_socket_get_portid(nl.get());
  if (mnl_socket_sendto(nl.get(), header, header->nlmsg_len) < 0) return std::unexpected(kernel_error(errno));

  std::vector<char> buffer(kReceiveBytes);
  struct Context {
    const MessageHandler* handler;
  } context{&on_message};
  auto callback = [](const nlmsghdr* message, void* data) -> int {
    auto* ctx = static_cast<Context*>(data);
    if (*ctx->handler) (*ctx->handler)(message);
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buffer.data(), buffer.size());
    // An expired receive timeout shows up as EAGAIN; it is reported as ETIMEDOUT so that callers
    // can tell it apart.
    if (n < 0) return std::unexpected(kernel_error(errno == EAGAIN ? ETIMEDOUT : errno));
    // A dump ends with a done message and a change with an ack of error 0; both give MNL_CB_STOP.
    // A refusal gives a negative result with errno set. Anything else means more is to come.
    const int rc = mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), header->nlmsg_seq, portid, callback, &context);
    if (rc < 0) return std::unexpected(kernel_error(errno));
    if (rc == MNL_CB_STOP) return {};
  }
}

// The pointers lead into the message itself. Within an exchange() handler they hold only until it
// returns, because the next receive reuses the buffer.
std::vector<const nlattr*> attributes(const nlmsghdr* message, std::size_t family_header_size, std::uint16_t max_type) {
  std::vector<const nlattr*> table(static_cast<std::size_t>(max_type) + 1, nullptr);
  struct Context {
    std::vector<const nlattr*>* table;
  } context{&table};
  auto callback = [](const nlattr* attr, void* data) -> int {
    auto* ctx = static_cast<Context*>(data);
    const auto type = mnl_attr_get_type(attr);
    // Types above max_type are dropped; if a type occurs twice, the later one wins.
    if (type < ctx->table->size()) (*ctx->table)[type] = attr;
    return MNL_CB_OK;
  };
  mnl_attr_parse(message, static_cast<unsigned>(family_header_size), callback, &context);
  return table;
}

}  // namespace vuvo::platform::rtnl
