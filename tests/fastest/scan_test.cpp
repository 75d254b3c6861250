// The latency scan against real loopback sockets: a listener that accepts, a port that refuses, a
// listener whose queue is full so that connection attempts run into the 1.5 s limit, and one that
// starts listening only after the first attempt. Lookups and the idle test are scripted.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "fastest_service/scan.h"
#include "fixtures/fake_clock.h"
#include "manager/test_state.h"

namespace vuvo::fastest_service {
namespace {

using namespace std::chrono_literals;
const Ipv4 kLoopback{{127, 0, 0, 1}};
// The control address that the scripted resolver gives by default. It is neither private nor
// loopback, so the scan goes on to look up locations; the ranges that stop it have a test of their
// own below.
const Ipv4 kControl{{203, 0, 113, 5}};

// A loopback TCP socket bound to a free port; listening when asked.
class LoopbackPort {
 public:
  // The port in the address stays zero, so bind lets the kernel choose a free one and getsockname
  // reads the choice back. Binding alone reserves the port but does not open it: until listen()
  // runs, connection attempts to it are refused.
  LoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPort() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  // Nothing here ever calls accept. The kernel completes handshakes on its own while the backlog
  // has room, which is all a connection-time probe needs.
  void listen(int backlog = 16) { ::listen(fd_, backlog); }
  // Fills a zero-length accept queue, so that the kernel drops every further SYN.
  void black_hole() {
    // On Linux a backlog of zero still admits one waiting connection, so the first client below
    // fills the queue and the second makes sure of it.
    listen(0);
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because the connection that finds the queue full gets no answer and would
      // otherwise hold up the test here.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // The clients stay open until the destructor, so that the queue remains full for the whole
      // scan.
      clients_.push_back(c);
    }
    ::usleep(50'000);
  }
  openvpn::Ipv4Endpoint endpoint() const { return {kLoopback, port_}; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
};

// Scripted answers for the scan. The tests fill in the endpoints and hooks before a scan and read
// the counters after it.
class FakeScanServices final : public ScanServices {
 public:
  Result<Ipv4> resolve_control_address() override {
    ++resolutions;
    return control;
  }
  Result<openvpn::Ipv4Endpoint> lookup_endpoint(std::string_view location_id, const SecretText& token,
                                                Ipv4 control_address) override {
    // The lock is held while on_lookup runs, so a hook must not call lookup_endpoint itself.
    std::lock_guard lock(mu);
    looked_up.emplace_back(location_id);
    EXPECT_EQ(token.view(), "at_token");
    EXPECT_EQ(control_address, kControl);
    if (on_lookup) on_lookup(std::string(location_id));
    // A location without a scripted endpoint makes at() throw, so a lookup the test did not plan
    // for cannot pass unnoticed.
    return endpoints.at(std::string(location_id));
  }
  bool is_idle_without_protection() override {
    // The count goes up before the hook runs, so hooks see checks numbered from 1, and a hook that
    // changes idle already affects the answer of that same check.
    ++idle_checks;
    if (on_idle) on_idle(idle_checks);
    return idle;
  }

  std::mutex mu;
  Result<Ipv4> control = kControl;
  std::map<std::string, Result<openvpn::Ipv4Endpoint>> endpoints;
  std::vector<std::string> looked_up;
  std::function<void(const std::string&)> on_lookup;
  std::function<void(int)> on_idle;
  int resolutions = 0;
  int idle_checks = 0;
  bool idle = true;
};

class LatencyScan : public ::testing::Test {
 protected:
  // Starts a run and then moves the admission clock past the 60 s cooldown, so that one test can
  // scan several times in a row.
  std::uint64_t admit(std::size_t count) {
    auto run = manager::start_fastest_test(test_, count, admission_clock_);
    EXPECT_TRUE(run.has_value());
    admission_clock_.advance(60s);
    return run.value_or(0);
  }
  void scan(std::vector<std::string> locations) {
    // The size is taken here, before the vector is moved into the run on the next line.
    const std::uint64_t run = admit(locations.size());
    scan_fastest_server(test_, manager::FastestRun{run, std::move(locations), SecretText("at_token")}, services_,
                        clock_);
  }
  service_protocol::TestState state() { return manager::read_fastest_test_state(test_); }

  manager::FastestTest test_;
  FakeScanServices services_;
  // The scan runs on real time, so its pauses and limits can be measured; only the cooldown
  // between starts uses the fake clock.
  platform::SystemClock clock_;
  testing::FakeClock admission_clock_;
};

TEST_F(LatencyScan, MeasuresEightLocationsInRequestOrder) {
  // Held by pointer because a growing vector would otherwise copy the ports, and the destructor of
  // each copy closes the descriptor.
  std::vector<std::unique_ptr<LoopbackPort>> ports;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ports.push_back(std::make_unique<LoopbackPort>());
    ports.back()->listen();
    ids.push_back("loc_" + std::to_string(7 - i));  // not sorted, so the order shown is the request's
    services_.endpoints.emplace(ids.back(), ports.back()->endpoint());
  }
  const auto started = std::chrono::steady_clock::now();
  scan(ids);
  const auto took = std::chrono::steady_clock::now() - started;
  // Two 150 ms pauses per location.
  EXPECT_GE(took, 8 * 300ms);
  // Eight locations at 300 ms make 2.4 s of pauses; the 2 s on top are slack for the connections
  // and a busy machine.
  EXPECT_LT(took, 8 * 300ms + 2s);

  const auto s = state();
  EXPECT_EQ(s.status, "complete");
  EXPECT_EQ(s.completed, 8u);
  EXPECT_EQ(s.total, 8u);
  EXPECT_FALSE(s.current_location.has_value());
  EXPECT_FALSE(s.error.has_value());
  ASSERT_EQ(s.measurements.size(), 8u);
  // Read after the scan and from the same clock, so the age of a measurement below does not come
  // out negative.
  const auto now = clock_.unix_seconds();
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& m = s.measurements[i];
    EXPECT_EQ(m.location_id, ids[i]);
    EXPECT_TRUE(m.reachable);
    EXPECT_EQ(m.successful_samples, 2);
    ASSERT_TRUE(m.setup_latency_ms.has_value());
    EXPECT_GT(*m.setup_latency_ms, 0.0);
    EXPECT_LT(*m.setup_latency_ms, 100.0);
    EXPECT_FALSE(m.reason.has_value());
    EXPECT_LE(now - m.measured_at, 5u);
  }
  EXPECT_EQ(services_.resolutions, 1);
}

TEST_F(LatencyScan, RecordsRefusedTimedOutAndHalfReachableEndpoints) {
  LoopbackPort refusing;     // bound, never listening: connections are refused at once
  LoopbackPort black_holed;  // its queue is full: attempts run into the limit
  black_holed.black_hole();
  LoopbackPort late;  // refuses the first attempt, accepts the second
  services_.endpoints.emplace("loc_refuse", refusing.endpoint());
  services_.endpoints.emplace("loc_hole", black_holed.endpoint());
  services_.endpoints.emplace("loc_late", late.endpoint());
  services_.endpoints.emplace("loc_gone", fail("location_unavailable"));
  services_.on_lookup = [&](const std::string& id) {
    if (id != "loc_late") return;
    // Checks are counted from this lookup, whatever number the earlier locations used. With 10
    // checks made so far, 11 follows the lookup, 12 belongs to the first attempt, and the port
    // starts listening during 13, in time for the second attempt.
    const int after_lookup = services_.idle_checks + 1;  // the check that follows the lookup
    // The number is captured by value because it is a local of the lookup hook, which has returned
    // by the time this hook runs.
    services_.on_idle = [&late, after_lookup](int check) {
      if (check == after_lookup + 2) late.listen();  // after the first attempt's own check
    };
  };
  const auto started = std::chrono::steady_clock::now();
  scan({"loc_refuse", "loc_hole", "loc_late", "loc_gone"});
  const auto took = std::chrono::steady_clock::now() - started;
  // Both attempts on loc_hole must use up their full limit, 3 s together; the refused ones add
  // next to nothing.
  EXPECT_GE(took, 2 * 1500ms);
  EXPECT_LT(took, 2 * 1500ms + 3s);

  const auto s = state();
  EXPECT_EQ(s.status, "complete");
  ASSERT_EQ(s.measurements.size(), 4u);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(s.measurements[i].successful_samples, 0) << i;
    EXPECT_FALSE(s.measurements[i].reachable);
    EXPECT_FALSE(s.measurements[i].setup_latency_ms.has_value());
    EXPECT_EQ(s.measurements[i].reason, "endpoint_unavailable");
  }
  // One success out of two is counted, but the location is still unreachable and shows no latency.
  EXPECT_EQ(s.measurements[2].successful_samples, 1);
  EXPECT_FALSE(s.measurements[2].reachable);
  EXPECT_FALSE(s.measurements[2].setup_latency_ms.has_value());
  EXPECT_EQ(s.measurements[2].reason, "endpoint_unavailable");
  // The lookup's own error code becomes the reason, and the scan still ends as complete, unlike
  // after the rejections in the next test.
  EXPECT_EQ(s.measurements[3].reason, "location_unavailable");
  EXPECT_EQ(s.measurements[3].successful_samples, 0);
}

TEST_F(LatencyScan, StopsAfterAGatewayRejection) {
  LoopbackPort open;
  open.listen();
  services_.endpoints.emplace("loc_1", open.endpoint());
  services_.endpoints.emplace("loc_2", fail("session_expired"));
  services_.endpoints.emplace("loc_3", open.endpoint());
  scan({"loc_1", "loc_2", "loc_3"});
  auto s = state();
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error, "gateway_rejected_scan");
  // The rejected location counts as completed and keeps its measurement; loc_3 is not even looked
  // up.
  EXPECT_EQ(s.completed, 2u);
  EXPECT_EQ(s.total, 3u);
  EXPECT_FALSE(s.current_location.has_value());
  ASSERT_EQ(s.measurements.size(), 2u);
  EXPECT_EQ(s.measurements[1].reason, "session_expired");
  EXPECT_EQ(services_.looked_up, (std::vector<std::string>{"loc_1", "loc_2"}));

  // emplace leaves an existing key alone, so without this clear loc_1 would keep its open endpoint
  // from the first scan.
  services_.endpoints.clear();
  services_.looked_up.clear();
  services_.endpoints.emplace("loc_1", fail("configuration_rate_limited"));
  services_.endpoints.emplace("loc_2", open.endpoint());
  scan({"loc_1", "loc_2"});
  s = state();
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.completed, 1u);
  EXPECT_EQ(services_.looked_up.size(), 1u);
}

TEST_F(LatencyScan, WithoutAUsableControlAddressEveryLocationIsNetworkUnavailable) {
  for (Result<Ipv4> control : {Result<Ipv4>(Ipv4{{192, 168, 1, 10}}), Result<Ipv4>(Ipv4{{10, 1, 2, 3}}),
                               Result<Ipv4>(Ipv4{{172, 31, 0, 1}}), Result<Ipv4>(Ipv4{{127, 0, 0, 53}}),
                               Result<Ipv4>(fail("endpoint_resolution_unavailable"))}) {
    services_.control = control;
    const auto started = std::chrono::steady_clock::now();
    scan({"loc_1", "loc_2", "loc_3"});
    // The pauses for three locations alone would take 900 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);  // no probes, no pauses
    const auto s = state();
    EXPECT_EQ(s.status, "complete");
    ASSERT_EQ(s.measurements.size(), 3u);
    for (const auto& m : s.measurements) {
      EXPECT_EQ(m.reason, "network_unavailable");
      EXPECT_EQ(m.successful_samples, 0);
    }
  }
  // The list is not cleared between rounds, so this covers all five.
  EXPECT_TRUE(services_.looked_up.empty());
}

TEST_F(LatencyScan, ACancelDuringTheScanLeavesTheCancelledStateAlone) {
  LoopbackPort open;
  open.listen();
  services_.endpoints.emplace("loc_1", open.endpoint());
  services_.endpoints.emplace("loc_2", open.endpoint());
  services_.endpoints.emplace("loc_3", open.endpoint());
  // The cancel arrives from inside the scan's own lookup, when loc_1 is already measured. The
  // lookup still returns a good endpoint, so only the cancel can keep the scan from going on to
  // loc_3.
  services_.on_lookup = [this](const std::string& id) {
    if (id == "loc_2") manager::cancel_fastest_test(test_);
  };
  scan({"loc_1", "loc_2", "loc_3"});
  const auto s = state();
  EXPECT_EQ(s.status, "cancelled");
  // The result of loc_1 is gone too: a cancelled state shows no partial measurements.
  EXPECT_TRUE(s.measurements.empty());
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.completed, 0u);
  EXPECT_EQ(s.generation, test_.scan_counter.load());
  EXPECT_EQ(services_.looked_up, (std::vector<std::string>{"loc_1", "loc_2"}));
}

TEST_F(LatencyScan, CancelsItselfWhenTheManagerLeavesIdle) {
  LoopbackPort open;
  open.listen();
  services_.endpoints.emplace("loc_1", open.endpoint());
  services_.endpoints.emplace("loc_2", open.endpoint());
  services_.on_idle = [this](int check) {
    if (check == 4) services_.idle = false;  // during the first location's probes
  };
  scan({"loc_1", "loc_2"});
  const auto s = state();
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_TRUE(s.measurements.empty());
  EXPECT_EQ(s.generation, test_.scan_counter.load());
  EXPECT_EQ(services_.looked_up.size(), 1u);

  // A cancel for a scan that is no longer current does nothing.
  const std::uint64_t counter = test_.scan_counter.load();
  // One below the current count stands for an older scan.
  cancel_fastest_test_if_current(test_, counter - 1);
  EXPECT_EQ(test_.scan_counter.load(), counter);
}

TEST_F(LatencyScan, CooldownCountsFromTheLastStart) {
  LoopbackPort open;
  open.listen();
  services_.endpoints.emplace("loc_1", open.endpoint());
  // Started directly, since the scan helper would move the admission clock by 60 s itself.
  auto run = manager::start_fastest_test(test_, 1, admission_clock_);
  ASSERT_TRUE(run.has_value());
  scan_fastest_server(test_, manager::FastestRun{*run, {"loc_1"}, SecretText("at_token")}, services_, clock_);
  EXPECT_EQ(state().status, "complete");
  admission_clock_.advance(59s);
  EXPECT_EQ(manager::start_fastest_test(test_, 1, admission_clock_).error().code, "test_cooldown");
  admission_clock_.advance(1s);
  // At exactly 60 s a start is allowed again. The refused attempt a second earlier did not restart
  // the cooldown, or this one would fail as well.
  EXPECT_TRUE(manager::start_fastest_test(test_, 1, admission_clock_).has_value());
}

}  // namespace
}  // namespace vuvo::fastest_service
