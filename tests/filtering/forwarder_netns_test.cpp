// The forwarder on the real 127.0.0.1:53, inside a network namespace of the test's own (with the
// fixture resolver beside it), so no system resolver is disturbed. A veth pair whose both ends stay
// in the namespace gives the test a non-loopback local address to send from.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dns_query.h"

#include <cstdlib>

#include "dns_client.h"
#include "filter_fixture.h"

namespace vuvo::testing {
namespace {

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Does not derive from FilterTest, because a socket belongs to the namespace its thread is in when
// it is created: server is a pointer so that it can be built after the switch.
class ForwarderNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here still runs TearDown, where the unset flags and descriptor leave nothing to
    // undo.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    name_ = "vfilt" + std::to_string(::getpid());
    ASSERT_EQ(sh("ip netns add " + name_), 0);
    // Set right after the add, so a failure in a later step still deletes the namespace.
    created_ = true;
    ASSERT_EQ(sh("ip -n " + name_ + " link set lo up"), 0);
    ASSERT_EQ(sh("ip -n " + name_ + " link add vf0 type veth peer name vf1"), 0);
    ASSERT_EQ(sh("ip -n " + name_ + " addr add 10.77.0.1/24 dev vf0"), 0);
    ASSERT_EQ(sh("ip -n " + name_ + " link set vf0 up"), 0);
    ASSERT_EQ(sh("ip -n " + name_ + " link set vf1 up"), 0);
    // This thread, and every thread it starts (servers, forwarder), works inside the namespace.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // Enters only if the way back could be opened too, since TearDown needs original_ to return.
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    ASSERT_TRUE(entered_);
    server = std::make_unique<FilterServer>();
    server->with([this](FilterServerKnobs& k) {
      k.expires_at = [this] { return rfc3339_text(clock.system_now() + std::chrono::seconds(120)); };
    });
    Categories ads;
    ads.ads = true;
    serve_categories(*server, ads);
    context = filtering::FilterContext::create({clock, *connector, random, network}, settings_for(*server, 53), false);
  }
  void TearDown() override {
    // Context and server go first, while the thread is still in the namespace. Then the thread
    // returns, because later tests run on it, and the namespace is deleted last. The flags keep
    // this right after a SetUp that stopped halfway.
    context.reset();
    server.reset();
    if (entered_) (void)::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
    if (created_) sh("ip netns del " + name_);
  }

  std::string name_;
  bool created_ = false;
  bool entered_ = false;
  int original_ = -1;
  FakeClock clock;
  std::unique_ptr<platform::HttpsConnector> connector = platform::make_https_connector();
  platform::SystemRandom random;
  FakeFilterNetwork network;
  std::unique_ptr<FilterServer> server;
  std::shared_ptr<filtering::FilterContext> context;
};

TEST_F(ForwarderNetnsTest, ServesLoopbackPeersOnPort53AndIgnoresOthers) {
  ASSERT_TRUE(context->activate_filtering(sample_intent(), access_token()));
  ASSERT_EQ(context->forwarder_port(), 53);
  ASSERT_TRUE(context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, [] { return false; }));
  const auto query = make_query("www.example.invalid", 0x5151, 1);

  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    UdpClient udp(source);
    ASSERT_TRUE(udp.bound()) << source;
    udp.send(query, 53);
    auto a = udp.receive();
    ASSERT_TRUE(a) << source;
    EXPECT_EQ(filtering::dns_rcode(*a), 0) << source;
    // Low byte of the answer count in the DNS header (bytes 6 and 7): one record.
    EXPECT_EQ((*a)[7], 1) << source;
  }
  UdpClient outsider("10.77.0.1");
  ASSERT_TRUE(outsider.bound());
  // The address is local to the namespace, so only the non-loopback source sets this query apart
  // from the two served above.
  outsider.send(query, 53);
  EXPECT_FALSE(outsider.receive(std::chrono::milliseconds(600)));

  TcpClient tcp(53);
  ASSERT_TRUE(tcp.connected());
  tcp.send(query);
  auto a = tcp.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(filtering::dns_id(*a), 0x5151);

  // A second forwarder cannot take the port while the first holds it.
  filtering::ForwarderSettings taken;
  auto second = filtering::LoopbackForwarder::start(taken, [](std::span<const std::uint8_t>) { return filtering::DnsBytes{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "proxy_unavailable");

  context->deactivate_filtering();
  UdpClient after;
  after.send(query, 53);
  EXPECT_FALSE(after.receive(std::chrono::milliseconds(300)));
}

TEST_F(ForwarderNetnsTest, TcpPeerWithoutLoopbackAddressGetsNothing) {
  ASSERT_TRUE(context->activate_filtering(sample_intent(), access_token()));
  // Uses plain socket calls because the source address must be bound before connecting.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "10.77.0.1", &local.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Succeeds even though the peer gets no service: the kernel completes the handshake for a
  // listening socket before the program accepts.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const auto query = make_query("www.example.invalid", 1, 1);
  // DNS over TCP puts a two-byte length, high byte first, before the message. The fixed zero holds
  // for queries under 256 bytes; a plain one for this name takes 12 + 21 + 4 = 37.
  Bytes framed{0, static_cast<std::uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  (void)::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
  timeval tv{2, 0};
  // Bounds the recv below, which gives 0 on a close and -1 on a reset or once 2 s have passed.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t b[2];
  EXPECT_LE(::recv(fd, b, sizeof b, 0), 0);  // closed (or reset) without an answer
  ::close(fd);
}

}  // namespace
}  // namespace vuvo::testing
