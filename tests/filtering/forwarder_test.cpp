// The loopback forwarder's sockets and threads with a scripted handler, and forwarded queries through
// the filtering context to the fixture DoH resolver.
#include "filtering/forwarder.h"

#include <gtest/gtest.h>

#include "dns_query.h"

#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "dns_client.h"
#include "filter_fixture.h"

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;
using filtering::dns_rcode;
using filtering::DnsBytes;
using filtering::LoopbackForwarder;

DnsBytes q(std::uint16_t id, std::uint16_t qtype = 1, std::string_view name = "www.example.invalid") {
  return make_query(name, id, qtype);
}

// Answers NOERROR (the question echoed) after the gate opens.
struct GatedHandler {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> calls{0};
  std::size_t answer_size = 0;
  DnsBytes operator()(std::span<const std::uint8_t> query) {
    ++calls;
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
    DnsBytes a = filtering::dns_error_response(query, 0);
    if (answer_size > a.size()) a.resize(answer_size, 0);
    return a;
  }
  void set(bool value) {
    {
      std::lock_guard lock(mutex);
      open = value;
    }
    cv.notify_all();
  }
};

std::unique_ptr<LoopbackForwarder> start(GatedHandler& handler) {
  filtering::ForwarderSettings s;
  s.port = 0;
  auto f = LoopbackForwarder::start(s, [&handler](std::span<const std::uint8_t> m) { return handler(m); });
  EXPECT_TRUE(f);
  return std::move(*f);
}

TEST(LoopbackForwarder, AnswersOverUdpAndTcpAndKeepsTheTcpLimits) {
  GatedHandler handler;
  auto forwarder = start(handler);
  UdpClient udp;
  udp.send(q(1), forwarder->port());
  auto a = udp.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(filtering::dns_id(*a), 1);

  udp.send(Bytes{0x42}, forwarder->port());  // under 2 bytes: an empty datagram comes back
  a = udp.receive();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());

  {
    TcpClient tcp(forwarder->port());
    ASSERT_TRUE(tcp.connected());
    for (int i = 0; i < 16; ++i) tcp.send(q(static_cast<std::uint16_t>(100 + i)));
    for (int i = 0; i < 16; ++i) {
      auto answer = tcp.receive();
      ASSERT_TRUE(answer) << i;
      EXPECT_EQ(filtering::dns_id(*answer), 100 + i);
    }
    tcp.send(q(116));
    EXPECT_FALSE(tcp.receive());  // the 17th query is not read
  }
  for (const std::size_t bad : {16u, 4097u}) {
    TcpClient tcp(forwarder->port());
    tcp.send_raw(Bytes{static_cast<std::uint8_t>(bad >> 8), static_cast<std::uint8_t>(bad)});
    tcp.send_raw(Bytes(bad, 0));
    EXPECT_TRUE(tcp.closed_by_peer()) << bad;
  }
  EXPECT_EQ(handler.calls.load(), 2 + 16);
}

TEST(LoopbackForwarder, BindFailsWhenThePortIsTaken) {
  GatedHandler handler;
  auto first = start(handler);
  filtering::ForwarderSettings s;
  s.port = first->port();
  auto second = LoopbackForwarder::start(s, [&](std::span<const std::uint8_t> m) { return handler(m); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "proxy_unavailable");
}

// More parallel queries than the queue holds: the overflow is answered SERVFAIL at once, every query
// gets its answer, and stopping does not wait on a stuck thread.
TEST(LoopbackForwarder, OverflowIsAnsweredServfailAndNothingHangs) {
  GatedHandler handler;
  handler.set(false);
  auto forwarder = start(handler);
  UdpClient udp;
  constexpr int kQueries = 100;
  for (int i = 0; i < kQueries; ++i) udp.send(q(static_cast<std::uint16_t>(i)), forwarder->port());
  int servfail = 0;
  while (auto a = udp.receive(700ms)) {
    EXPECT_EQ(dns_rcode(*a), filtering::kRcodeServFail);
    ++servfail;
  }
  // Four in the workers and 64 queued at most; at least 64 queued before the queue fills.
  EXPECT_GE(servfail, kQueries - 68);
  EXPECT_LE(servfail, kQueries - 64);
  handler.set(true);
  int answered = 0;
  while (auto a = udp.receive(1500ms)) {
    EXPECT_EQ(dns_rcode(*a), 0);
    ++answered;
  }
  EXPECT_EQ(servfail + answered, kQueries);
  const auto started = std::chrono::steady_clock::now();
  forwarder->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// One query at a time goes to the worker that went idle last, every time: its thread and the kept
// HTTPS connection it used are the warm ones (taking the workers in turn cost about 0.15 ms a query).
TEST(LoopbackForwarder, SequentialQueriesStayOnTheWorkerThatWentIdleLast) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  GatedHandler gate;
  auto record = [&](std::span<const std::uint8_t> m) {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    return gate(m);
  };
  filtering::ForwarderSettings s;
  s.port = 0;
  auto forwarder = LoopbackForwarder::start(s, record);
  ASSERT_TRUE(forwarder);
  UdpClient udp;
  // Every worker busy at once, then all idle again.
  gate.set(false);
  for (std::uint16_t i = 0; i < 4; ++i) udp.send(q(i), (*forwarder)->port());
  for (int i = 0; i < 200 && gate.calls.load() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(gate.calls.load(), 4);
  gate.set(true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(udp.receive(2s));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(threads.size(), 4u) << "the burst did not reach every worker";
    threads.clear();
  }
  for (std::uint16_t i = 10; i < 30; ++i) {
    // A pause as between a program's lookups: the worker that answered is back among the idle ones.
    std::this_thread::sleep_for(5ms);
    udp.send(q(i), (*forwarder)->port());
    const auto a = udp.receive(2s);
    ASSERT_TRUE(a);
    ASSERT_EQ(filtering::dns_id(*a), i);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 1u);
}

std::unique_ptr<LoopbackForwarder> start_with(GatedHandler& handler, std::size_t tcp_connections) {
  filtering::ForwarderSettings s;
  s.port = 0;
  s.tcp_connections = tcp_connections;
  auto f = LoopbackForwarder::start(s, [&handler](std::span<const std::uint8_t> m) { return handler(m); });
  EXPECT_TRUE(f);
  return std::move(*f);
}

// The length and the first half of a query, then nothing.
void send_half(TcpClient& tcp) {
  const DnsBytes query = q(7);
  Bytes half{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
  half.insert(half.end(), query.begin(), query.begin() + static_cast<std::ptrdiff_t>(query.size() / 2));
  tcp.send_raw(half);
}

TEST(LoopbackForwarder, AHalfSentTcpQueryDoesNotDelayAnotherClient) {
  GatedHandler handler;
  auto forwarder = start(handler);
  TcpClient holder(forwarder->port());
  send_half(holder);
  std::this_thread::sleep_for(50ms);  // the holder is being served before the other client comes
  for (std::uint16_t id = 20; id < 23; ++id) {
    const auto asked = std::chrono::steady_clock::now();
    TcpClient other(forwarder->port());
    other.send(q(id));
    const auto answer = other.receive();
    ASSERT_TRUE(answer) << id;
    EXPECT_EQ(filtering::dns_id(*answer), id);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << id;
  }
  std::this_thread::sleep_for(1s);  // held for a second: still within its limit, so still served
  const DnsBytes query = q(7);
  holder.send_raw(Bytes(query.begin() + static_cast<std::ptrdiff_t>(query.size() / 2), query.end()));
  const auto answer = holder.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(filtering::dns_id(*answer), 7);
}

// At the bound a new client waits in the backlog; it is served as soon as a slot frees, and a client
// that stays silent past the limit loses its connection.
TEST(LoopbackForwarder, TcpClientsAboveTheBoundWaitForAFreeSlot) {
  GatedHandler handler;
  auto forwarder = start_with(handler, 2);
  auto first = std::make_unique<TcpClient>(forwarder->port());
  TcpClient second(forwarder->port());
  send_half(*first);
  send_half(second);
  std::this_thread::sleep_for(50ms);
  TcpClient third(forwarder->port());
  ASSERT_TRUE(third.connected());  // the backlog takes it
  third.send(q(30));
  ::pollfd pfd{third.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 300), 0);  // not served while both slots are held
  const auto freed = std::chrono::steady_clock::now();
  first.reset();
  const auto answer = third.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(filtering::dns_id(*answer), 30);
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 500ms);
  EXPECT_TRUE(second.closed_by_peer());  // the 2 s limit for the rest of its query ran out
}

TEST(LoopbackForwarder, StopIsPromptWhileClientsAreConnected) {
  GatedHandler handler;
  auto forwarder = start(handler);
  TcpClient idle(forwarder->port());
  TcpClient half(forwarder->port());
  send_half(half);
  TcpClient served(forwarder->port());
  served.send(q(40));
  ASSERT_TRUE(served.receive());  // between two queries on a kept connection
  const auto started = std::chrono::steady_clock::now();
  forwarder->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
  for (TcpClient* c : {&idle, &half, &served}) EXPECT_TRUE(c->closed_by_peer());
}

// --- through the filtering context and the fixture resolver -----------------------------------

class ForwardedQueryTest : public FilterTest {};

TEST_F(ForwardedQueryTest, RefusesWhatItWillNotForward) {
  connect_filtering();
  DnsBytes two_questions = q(1);
  two_questions[5] = 2;
  const auto formerr = context->handle_dns_query(two_questions);
  EXPECT_EQ(dns_rcode(formerr), filtering::kRcodeFormErr);
  EXPECT_EQ(formerr.size(), 12u);
  const auto any = context->handle_dns_query(q(2, 255));
  EXPECT_EQ(dns_rcode(any), filtering::kRcodeRefused);
  EXPECT_EQ(any.size(), q(2, 255).size());
  server.clear_requests();
  EXPECT_EQ(dns_rcode(context->handle_dns_query(q(3, 254))), 0);  // forwarded
  EXPECT_EQ(server.count("POST", "/dns-query"), 1u);
  const auto seen = server.requests().back();
  EXPECT_EQ(seen.header("Content-Type"), "application/dns-message");
  EXPECT_EQ(seen.header("Accept"), "application/dns-message");
  const DnsBytes sent = q(3, 254);
  EXPECT_EQ(seen.body, std::string(sent.begin(), sent.end()));
  context->deactivate_filtering();
  EXPECT_EQ(dns_rcode(context->handle_dns_query(q(4))), filtering::kRcodeServFail);
}

// Failures of the path or the credential clear `verified`; a resolver that only rejects one message
// must not, since any local program can send such a message.
TEST_F(ForwardedQueryTest, OnlyPathAndCredentialFailuresClearVerified) {
  struct Case {
    const char* what;
    std::function<void(FilterServerKnobs&)> change;
    bool clears_verified;
  };
  const Case cases[] = {
      {"content type with a parameter", [](FilterServerKnobs& k) { k.doh_content_type = "application/dns-message; x=1"; }, true},
      {"filtering off while a category is applied", [](FilterServerKnobs& k) { k.filtering_header = "off"; }, true},
      {"revision header missing", [](FilterServerKnobs& k) { k.revision_header = ""; }, true},
      {"revision header differs", [](FilterServerKnobs& k) { k.revision_header = "8"; }, true},
      {"status 500", [](FilterServerKnobs& k) { k.doh_status = 500; }, true},
      {"status 401", [](FilterServerKnobs& k) { k.doh_status = 401; }, true},
      {"status 400", [](FilterServerKnobs& k) { k.doh_status = 400; }, false},
      {"status 415", [](FilterServerKnobs& k) { k.doh_status = 415; }, false},
      {"answer with another ID", [](FilterServerKnobs& k) { k.answer_id_delta = 1; }, false},
      {"answer of 11 bytes", [](FilterServerKnobs& k) { k.answer_truncate = 11; }, false},
  };
  connect_filtering();
  const FilterServerKnobs base = server.knobs();
  for (const Case& c : cases) {
    ASSERT_TRUE(context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, [] { return false; }));
    server.with(c.change);
    EXPECT_EQ(dns_rcode(context->handle_dns_query(q(9))), filtering::kRcodeServFail) << c.what;
    EXPECT_EQ(context->verified(), !c.clears_verified) << c.what;
    EXPECT_EQ(context->describe_filter_state(true).status == Status::unavailable, c.clears_verified) << c.what;
    server.with([&](FilterServerKnobs& k) {
      auto expires = k.expires_at;
      k = base;
      k.expires_at = expires;
    });
  }
}

TEST_F(ForwardedQueryTest, UdpAnswersAreFittedAndTcpAnswersSentWhole) {
  connect_filtering();
  server.with([](FilterServerKnobs& k) { k.answer_size = 1300; });
  const std::uint16_t port = *context->forwarder_port();
  UdpClient udp;
  udp.send(q(0x77), port);
  auto a = udp.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), q(0x77).size());
  EXPECT_EQ((*a)[2] & 0x02, 0x02);  // TC
  EXPECT_EQ(dns_rcode(*a), 0);

  DnsBytes edns = q(0x78);
  edns[11] = 1;
  edns.insert(edns.end(), {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0});  // OPT, 4096
  udp.send(edns, port);
  a = udp.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 1300u);

  TcpClient tcp(port);
  tcp.send(q(0x79));
  a = tcp.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 1300u);
  EXPECT_EQ((*a)[2] & 0x02, 0);
}

TEST_F(ForwardedQueryTest, SequentialQueriesReuseOneConnection) {
  connect_filtering();
  server.clear_requests();
  for (std::uint16_t i = 0; i < 5; ++i) ASSERT_EQ(dns_rcode(context->handle_dns_query(q(i))), 0);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) EXPECT_EQ(r.remote_port, seen[0].remote_port);
}

}  // namespace
}  // namespace vuvo::testing
