// call_service against a scripted connector and service record: the busy retry, the service states
// that end the exchange before the pipe is opened, and the request rules checked before anything
// else. The connection itself is a real socket pair whose far end answers like the service.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixtures/fake_clock.h"
#include "pipe_client/service_client.h"
#include "service_protocol/pipe_frame.h"

namespace vuvo::pipe_client {
namespace {

using namespace std::chrono_literals;
namespace sp = service_protocol;

// The service manager's answer, as the test sets it.
class ScriptedServices final : public platform::ServiceStatusSource {
 public:
  // Counts the call before anything else, so a query that ends in failure is counted too and a
  // test can prove that none was made. A failed answer is handed on with its error, a good one as
  // a copy, so the same answer serves repeated queries.
  Result<platform::ServiceQuery> query_service(std::string_view name) override {
    ++queries;
    EXPECT_EQ(name, "ZezaRezEzurede");
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }
  // A pid of 0 is how the tests describe a service that is running by its state but has no
  // process.
  static platform::ServiceQuery running(pid_t pid) {
    platform::ServiceQuery q;
    q.status.current_state = platform::ServiceState::running;
    q.pid = pid;
    return q;
  }
  // This process is the default because it creates both ends of the socket pair, so the recorded
  // pid and the pid of the peer agree unless a test changes one.
  Result<platform::ServiceQuery> answer = running(::getpid());
  int queries = 0;
};

// Fails the first opens with the given codes, then hands out one end of a socket pair whose other end
// reads one frame and answers {"ok":true,"version":1}. The server's pid is this process.
class ScriptedConnector final : public platform::PipeConnector {
 public:
  // The threads use requests_seen through this, and destroying a joinable std::thread terminates
  // the program, so they are joined before any member goes away.
  ~ScriptedConnector() override {
    for (auto& t : servers_) t.join();
  }
  Result<platform::PipeConnection> open() override {
    open_times.push_back(std::chrono::steady_clock::now());
    // The time was pushed first, so the size is the number of this attempt counted from 1. With
    // five failures, attempt 5 reads failures[4] and attempt 6 gets a socket.
    if (open_times.size() <= failures.size()) return fail(failures[open_times.size() - 1]);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail("io_error");
    // The descriptor is captured by value because the array is gone once open returns; the
    // connection built from it belongs to the thread.
    servers_.emplace_back([fd = fds[1], this] {
      platform::PipeConnection end(fd);
      // One deadline covers both reads and both writes, so a client that never sends cannot hold
      // up the join in the destructor for good.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      std::array<std::uint8_t, 4> count{};
      if (!end.read_exact(count, deadline)) return;
      std::string body(sp::frame_count(count), '\0');
      if (!end.read_exact({reinterpret_cast<std::uint8_t*>(body.data()), body.size()}, deadline)) return;
      // Counted only after a whole frame has arrived and before the reply is written, so a client
      // that holds a reply can rely on the count.
      requests_seen += 1;
      const std::string reply = R"({"ok":true,"version":1})";
      const auto reply_count = sp::frame_count_bytes(static_cast<std::uint32_t>(reply.size()));
      (void)end.write_all(reply_count, deadline);
      (void)end.write_all({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, deadline);
    });
    return platform::PipeConnection(fds[0]);
  }

  std::vector<std::string> failures;
  std::vector<std::chrono::steady_clock::time_point> open_times;
  std::atomic<int> requests_seen{0};

 private:
  std::vector<std::thread> servers_;
};

// The client is built from the other three, so it must stay last: members are set up in this order
// and destroyed in reverse.
struct Fixture {
  ScriptedServices services;
  ScriptedConnector connector;
  testing::FakeClock clock;
  ServiceClient client{services, connector, clock};
};

Result<PipeResponse> status_call(Fixture& f) {
  return f.client.call_service(sp::RequestEnvelope{1, sp::GetServiceStatus{}});
}

TEST(ServiceClientBusy, FiveBusyOpensThenServedAfterFivePauses) {
  Fixture f;
  // Attempts 1 to 5 fail and attempt 6 connects, which gives five gaps of at least 20 ms, or 100
  // ms in total. The gaps are measured on the real steady clock, and only lower bounds are checked
  // so that a slow machine does not fail the test.
  f.connector.failures.assign(5, "pipe_busy");
  const auto start = std::chrono::steady_clock::now();
  auto reply = status_call(f);
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_TRUE(reply->ok);
  ASSERT_EQ(f.connector.open_times.size(), 6u);
  EXPECT_GE(f.connector.open_times.back() - start, 100ms);
  for (std::size_t i = 1; i < f.connector.open_times.size(); ++i)
    EXPECT_GE(f.connector.open_times[i] - f.connector.open_times[i - 1], 20ms)
        << "pause before attempt " << i;
  EXPECT_EQ(f.connector.requests_seen.load(), 1);
}

TEST(ServiceClientBusy, SixBusyOpensAreUnavailableWithoutASeventh) {
  Fixture f;
  // A seventh open would have been given a working socket, so the error together with the count of
  // six shows that the client gave up by itself.
  f.connector.failures.assign(6, "pipe_busy");
  auto reply = status_call(f);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "service_unavailable");
  EXPECT_EQ(f.connector.open_times.size(), 6u);
  EXPECT_EQ(f.connector.requests_seen.load(), 0);
}

TEST(ServiceClientBusy, AnyOtherOpenFailureIsUnavailableAtOnce) {
  for (const char* code : {"pipe_not_found", "access_denied", "io_error"}) {
    Fixture f;
    // The busy answer comes first to show that another code also ends a retry already under way. A
    // third open would succeed, so a wrong retry would show up as a reply.
    f.connector.failures = {"pipe_busy", code};
    auto reply = status_call(f);
    ASSERT_FALSE(reply) << code;
    EXPECT_EQ(reply.error().code, "service_unavailable") << code;
    EXPECT_EQ(f.connector.open_times.size(), 2u) << code << " was retried";
  }
}

TEST(ServiceClientServiceState, OnlyARunningServiceWithAProcessIsTried) {
  struct Case {
    const char* what;
    Result<platform::ServiceQuery> answer;
  };
  // Starts from a running record and changes only the state, so the starting and stopping cases
  // keep a live pid and are refused for their state alone.
  auto in_state = [](platform::ServiceState state, pid_t pid) {
    auto q = ScriptedServices::running(pid);
    q.status.current_state = state;
    return q;
  };
  const Case cases[] = {
      {"not installed", fail("service_does_not_exist")},
      {"store not root's alone", fail("unsafe_owner")},
      {"stopped", in_state(platform::ServiceState::stopped, 0)},
      {"starting", in_state(platform::ServiceState::start_pending, ::getpid())},
      {"stopping", in_state(platform::ServiceState::stop_pending, ::getpid())},
      {"running without a process", in_state(platform::ServiceState::running, 0)},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.services.answer = c.answer;
    auto reply = status_call(f);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error().code, "service_unavailable") << c.what;
    EXPECT_TRUE(f.connector.open_times.empty()) << c.what << ": the pipe was opened";
  }
}

TEST(ServiceClientIdentity, AServerThatIsNotTheRecordedProcessGetsNoRequest) {
  Fixture f;
  // The peer's pid is this process, so a record one higher can never match it. The service counts
  // as running and the pipe does open, which leaves the identity check as the reason to stop.
  f.services.answer = ScriptedServices::running(::getpid() + 1);
  auto reply = status_call(f);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "service_identity_mismatch");
  EXPECT_EQ(f.connector.requests_seen.load(), 0);
}

TEST(ServiceClientRules, ARequestTheSharedRulesRefuseTouchesNothing) {
  // Each entry breaks a different rule: the version, the form of a location id, and the form of a
  // token.
  const sp::RequestEnvelope refused[] = {
      {2, sp::GetServiceStatus{}},
      {1, sp::ConfigureMultiHop{"loc_short"}},
      {1, sp::RenewAccessToken{SecretText("not a token")}},
  };
  for (const auto& envelope : refused) {
    Fixture f;
    auto reply = f.client.call_service(envelope);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "invalid_request");
    // Zero queries as well as zero opens: the rules have to run before the service manager is
    // asked.
    EXPECT_EQ(f.services.queries, 0);
    EXPECT_TRUE(f.connector.open_times.empty());
  }
}

}  // namespace
}  // namespace vuvo::pipe_client
