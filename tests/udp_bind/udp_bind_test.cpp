// The outer UDP transport on loopback: a close while another thread is sending.
#include "platform/udp_bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace vuvo::platform {
namespace {

int loopback_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// The device sends from its own threads while the run closes the bind. A send must not use the
// descriptor after the close released it: the number is free for the next socket of the process, and a
// late send would leave through that one (the thread sanitizer sees the unguarded read of it at once).
TEST(UdpBind, CloseWhileSendingNeverSendsThroughAReusedDescriptor) {
  std::uint16_t target_port = 0;
  const int target = loopback_socket(target_port);
  ASSERT_GE(target, 0);
  const UdpEndpoint to{INADDR_LOOPBACK, target_port};
  const std::uint8_t byte = 1;
  const std::span<const std::uint8_t> one[] = {std::span(&byte, 1)};
  int through_reused = 0;
  for (int round = 0; round < 200; ++round) {
    auto bind = make_udp_bind();
    ASSERT_TRUE(bind->open(0));
    std::atomic<bool> sending{false};
    std::thread sender([&] {
      while (bind->send(one, to)) sending = true;
    });
    while (!sending) std::this_thread::yield();
    ASSERT_TRUE(bind->close());
    // The next socket of the process, very likely on the number the bind's socket had.
    std::uint16_t next_port = 0;
    const int next = loopback_socket(next_port);
    sender.join();
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      std::uint8_t b;
      if (::recvfrom(target, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) break;
      if (ntohs(from.sin_port) == next_port) ++through_reused;
    }
    ::close(next);
  }
  ::close(target);
  EXPECT_EQ(through_reused, 0) << "datagrams sent through a descriptor closed under the sender";
}

}  // namespace
}  // namespace vuvo::platform
