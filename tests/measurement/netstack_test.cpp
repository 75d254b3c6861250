// The tunnel stack's TCP reads on the real lwIP stack: a connection to the stack's own address (lwIP
// loops it back inside the process, nothing reaches the packet sink) with a sender that never pauses,
// so every read of a slower reader finds data already queued.
#include "netstack/netstack.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clock.h"

extern "C" {
#include "lwip/def.h"
#include "lwip/sockets.h"
}

namespace vuvo::measurement {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 8080;

sockaddr_in lwip_sockaddr(Ipv4 a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = lwip_htons(port);
  sa.sin_addr.s_addr = lwip_htonl(a.to_u32());
  return sa;
}

TEST(TunnelTcp, ReadsEndAtTheSignalOrLimitWhileDataIsAlwaysQueued) {
  const Ipv4 own{{10, 77, 0, 2}};
  auto stack = Netstack::create(own, {}, 1280, [](std::span<const std::uint8_t>) {});
  ASSERT_TRUE(stack);
  const int listener = lwip_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const auto at = lwip_sockaddr(own, kPort);
  ASSERT_EQ(lwip_bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(lwip_listen(listener, 1), 0);

  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> sent{0};
  std::thread sender([&] {
    const int fd = lwip_accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const timeval limit{0, 100'000};  // so the stop is seen while the window is full
    lwip_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::vector<std::uint8_t> block(64 * 1024, 0x5a);
    while (!stop) {
      const auto n = lwip_send(fd, block.data(), block.size(), 0);
      if (n > 0) sent += n;
      if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN) break;
    }
    lwip_close(fd);
  });

  const platform::SystemClock clock;
  const Signal root(clock);
  auto connection = (*stack)->connect(own, kPort, root, 5000ms);
  ASSERT_TRUE(connection) << connection.error().code;
  TcpConnection& tcp = **connection;

  struct Case {
    const char* name;
    // Sets up the signal and the limit of the reads; `stop_at` is when they are to end (after the
    // cancel for the first case).
    std::function<void(const Signal& s, std::optional<Signal::TimePoint>& until, Signal::TimePoint stop_at)>
        arm;
    bool cancel;  // cancelled by hand at stop_at instead
    const char* error;
  };
  const Case cases[] = {
      {"cancelled (the input closed)", [](const Signal&, auto&, Signal::TimePoint) {}, true, "cancelled"},
      {"a deadline of the signal (budget, run limit, grant expiry)",
       [](const Signal& s, auto&, Signal::TimePoint t) { s.add_deadline(t); }, false, "cancelled"},
      {"the operation's own limit (TLS handshake, headers)",
       [](const Signal&, auto& until, Signal::TimePoint t) { until = t; }, false, "timeout"},
  };
  std::array<std::uint8_t, 4096> buf{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Signal s = root.child();
    std::optional<Signal::TimePoint> until;
    const auto stop_at = clock.monotonic_now() + 300ms;
    c.arm(s, until, stop_at);
    // A reader slower than the sender: 4 KiB every 2 ms, so the 64 KiB window stays full.
    std::int64_t late_bytes = 0;
    std::string error;
    while (clock.monotonic_now() < stop_at + 2s) {
      if (c.cancel && clock.monotonic_now() >= stop_at) s.cancel();
      const auto before = clock.monotonic_now();
      auto r = tcp.read(buf, s, until);
      if (!r) {
        error = r.error().code;
        break;
      }
      ASSERT_GT(*r, 0u) << "the sender closed";
      if (before >= stop_at) late_bytes += static_cast<std::int64_t>(*r);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(late_bytes, 0) << "bytes read after the signal ended or the limit passed";
    EXPECT_LT(clock.monotonic_now() - stop_at, 200ms);
  }
  EXPECT_GT(sent.load(), 0);

  stop = true;
  connection->reset();
  sender.join();
  lwip_close(listener);
}

}  // namespace
}  // namespace vuvo::measurement
