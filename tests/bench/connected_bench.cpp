// The figures that need a connected service: the real vuvo_service in the end-to-end world (client
// and provider namespaces of the benchmark's own), connected over WireGuard.
//   doh_query: a DNS query through the service's loopback forwarder against the same DoH exchange
//     sent straight to the filter resolver from the same namespace over the same tunnel, on a kept
//     connection as the forwarder keeps its own. A `#` line adds the floor under that ratio: what
//     two loopback UDP legs cost when each wakes a thread that slept through such an exchange.
//   idle_connected_cpu_percent: the CPU time of the service process (all its threads) and of every
//     process below it except the tunnel program, over a window in which nobody asks it anything,
//     as a share of one core; wireguard-go's own over the same windows is the reference.
// Both connect first and wait until protected, and disconnect afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "endpoint_dns/dns_message.h"
#include "fixtures/doh/filter_server.h"
#include "fixtures/e2e/pipe_client.h"
#include "fixtures/e2e/world.h"
#include "platform/https.h"

namespace vuvo::bench {
namespace {

using namespace std::chrono_literals;
namespace sp = service_protocol;
using e2e::World;

constexpr const char* kAdsProbe = "ads.probe.vuvo-filter.invalid";
constexpr const char* kQueryName = "www.ordinary.example";

// A process's parent and name from /proc/PID/stat (the name sits in parentheses and may hold
// spaces), and the CPU time of its threads from /proc/PID/task/TID/schedstat (nanoseconds; the clock
// ticks of /proc/PID/stat are 10 ms, too coarse for a process that is idle by design). A thread that
// ends inside a window takes its time with it, so the figure can only come out low by what such
// threads ran; an idle connection starts none.
struct ProcessTime {
  pid_t parent = 0;
  std::string name;
  unsigned long long cpu_ns = 0;
};

std::optional<ProcessTime> read_process(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir / "stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  ProcessTime t;
  t.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  if (!(rest >> state >> t.parent)) return std::nullopt;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir / "task", ec)) {
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (sched >> on_cpu) t.cpu_ns += on_cpu;
  }
  return t;
}

// Every process at or below `root`, by process id.
std::map<pid_t, ProcessTime> process_tree(pid_t root) {
  std::map<pid_t, ProcessTime> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (auto t = read_process(pid)) all[pid] = *t;
  }
  std::map<pid_t, ProcessTime> tree;
  for (const auto& [pid, t] : all) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        tree[pid] = t;
        break;
      }
      const auto up = all.find(p);
      if (up == all.end()) break;
      p = up->second.parent;
    }
  }
  return tree;
}

// CPU time of the tree split into the tunnel program's and everything else's.
struct TreeTime {
  unsigned long long service_ns = 0, tunnel_ns = 0;
};

TreeTime tree_time(pid_t root) {
  TreeTime out;
  for (const auto& [pid, t] : process_tree(root)) (t.name == "wireguard-go" ? out.tunnel_ns : out.service_ns) += t.cpu_ns;
  return out;
}

// What any UDP DNS forwarder in front of the direct exchange pays on top of it: a datagram to a
// thread blocked on a loopback socket, and the answer back to a client that has slept as long as
// the exchange took. Each leg wakes a thread that slept about a millisecond, which costs far more
// here (a virtual machine) than waking one that has just gone to sleep. So an echo thread holds each
// answer for as long as the direct exchange just before it took (`direct` gives its milliseconds,
// negative on failure), and the two legs are timed without the hold: from the client's send until
// the echo has the datagram, and from the echo's send until the client has the answer. Printed as
// a `#` line beside the doh_query rounds, from the same namespace right after them.
Result<void> udp_legs_beside(int rounds, const std::function<double()>& direct) {
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto close_all = [&] {
    for (int fd : {server, client})
      if (fd >= 0) ::close(fd);
  };
  if (server < 0 || client < 0 || ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_all();
    return fail("socket_failed");
  }
  // Written by the echo before it answers, read by the client after it has the answer.
  std::atomic<Clock::rep> echo_received{0}, echo_sends{0};
  std::atomic<Clock::rep> hold{0};  // written by the client before it sends
  std::thread echo([&] {
    std::uint8_t buffer[512];
    for (;;) {
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, 7000) != 1) return;
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n <= 1) return;  // the one-byte datagram at the end
      echo_received = Clock::now().time_since_epoch().count();
      std::this_thread::sleep_for(Clock::duration(hold.load()));
      echo_sends = Clock::now().time_since_epoch().count();
      (void)::sendto(server, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from),
                     from_length);
    }
  });
  const auto query = endpoint_dns::build_a_query(1, kQueryName);
  std::vector<double> there, back, both;
  for (int i = 0; i < rounds; ++i) {
    const double exchange_ms = direct();
    if (exchange_ms < 0) break;
    hold = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(exchange_ms)).count();
    std::uint8_t answer[512];
    pollfd p{client, POLLIN, 0};
    const auto start = Clock::now();
    const bool sent = ::sendto(client, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                               sizeof address) == static_cast<ssize_t>(query.size());
    const bool ok = sent && ::poll(&p, 1, 7000) == 1 &&
                    ::recv(client, answer, sizeof answer, 0) == static_cast<ssize_t>(query.size());
    const auto done = Clock::now();
    if (!ok) break;
    const auto ms = [](Clock::rep ticks) {
      return std::chrono::duration<double, std::milli>(Clock::duration(ticks)).count();
    };
    there.push_back(ms(echo_received.load() - start.time_since_epoch().count()));
    back.push_back(ms(done.time_since_epoch().count() - echo_sends.load()));
    both.push_back(there.back() + back.back());
  }
  const std::uint8_t end = 0;
  (void)::sendto(client, &end, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  echo.join();
  close_all();
  if (static_cast<int>(both.size()) != rounds) return fail("udp_exchange_failed");
  const Spread s = spread_of(both), a = spread_of(there), b = spread_of(back);
  std::printf("# doh_query: the two loopback UDP legs of an exchange whose answer waits as long as the direct one: "
              "median %.4f min %.4f max %.4f ms (there %.4f, back %.4f), rounds %d\n",
              s.median, s.min, s.max, a.median, b.median, rounds);
  std::fflush(stdout);
  return {};
}

class ConnectedBench : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto made = World::create({.bin_dir = VUVO_BIN_DIR, .tag = "b" + std::to_string(::getpid())});
    ASSERT_TRUE(made) << made.error().code << " " << made.error().message;
    world = std::move(*made);
    // The filter resolver filters what the profile says, so the ads category verifies.
    world->filter_server().with([](testing::FilterServerKnobs& k) {
      k.categories.ads = true;
      k.rcodes[kAdsProbe] = 3;
    });
    auto started = world->start_service();
    ASSERT_TRUE(started) << started.error().code << " " << started.error().message;
    client = std::make_unique<e2e::PipeClient>(world->root());
    const auto policy = client->call(sp::SetTransportPolicy{e2e::transport_policy({Transport::wireguard})});
    ASSERT_TRUE(policy && policy->body.find("\"ok\":true") != std::string::npos);
  }

  void TearDown() override {
    if (HasFailure() && world) std::printf("--- service log\n%s\n---\n", world->service_log().c_str());
    client.reset();
    world.reset();
  }

  void connect(bool filtered) {
    auto request = e2e::connect_request(e2e::kLocationMain, ConnectionMode::wireguard, e2e::kAccessToken);
    if (filtered) {
      Intent intent;
      intent.installation_id = "4f1c2b3a4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8";
      intent.categories.ads = true;
      request.filtering = intent;
    }
    const auto reply = client->call(std::move(request));
    ASSERT_TRUE(reply && reply->body.find("\"ok\":true") != std::string::npos) << (reply ? reply->body : "");
    const auto watch = e2e::wait_for_state(*client, {"protected"}, 45s, {"issue", "disconnected"});
    ASSERT_TRUE(watch.reached) << watch.body;
  }

  void disconnect() {
    ASSERT_TRUE(client->call(sp::Disconnect{}));
    ASSERT_TRUE(e2e::wait_for_state(*client, {"disconnected"}, 20s).reached);
  }

  std::unique_ptr<World> world;
  std::unique_ptr<e2e::PipeClient> client;
};

// Connected over WireGuard and left alone.
TEST_F(ConnectedBench, IdleCpu) {
  ASSERT_NO_FATAL_FAILURE(connect(false));
  const auto pid = world->service_pid();
  ASSERT_TRUE(pid);
  std::this_thread::sleep_for(3s);  // the connect's own after-work (first upkeep rounds) settles
  constexpr auto kWindow = 10s;
  constexpr int kWindows = 5;
  std::vector<double> service_share, tunnel_share;
  for (int i = 0; i < kWindows; ++i) {
    const TreeTime before = tree_time(*pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const TreeTime after = tree_time(*pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(client->call(sp::GetConnectionState{}, 5s));  // still answering, outside the window
    service_share.push_back(100.0 * static_cast<double>(after.service_ns - before.service_ns) / 1e9 / seconds);
    tunnel_share.push_back(100.0 * static_cast<double>(after.tunnel_ns - before.tunnel_ns) / 1e9 / seconds);
  }
  const auto watch = e2e::wait_for_state(*client, {"protected"}, 1s);
  ASSERT_TRUE(watch.reached) << "the connection did not stay protected while idle: " << watch.body;
  const Spread s = spread_of(service_share), w = spread_of(tunnel_share);
  std::printf("idle_connected_cpu_percent %.3f\n", s.median);
  std::printf("spread idle_connected_cpu_percent service %.3f %.3f reference %.3f %.3f rounds %d\n", s.min, s.max,
              w.min, w.max, kWindows);
  std::printf("# idle: windows of %lld s, CPU time from schedstat; the reference is wireguard-go, median %.3f%%\n",
              static_cast<long long>(kWindow.count()), w.median);
  std::fflush(stdout);
  ASSERT_NO_FATAL_FAILURE(disconnect());
}

// A query through the forwarder, beside the same DoH exchange without it.
TEST_F(ConnectedBench, DohQuery) {
  ASSERT_NO_FATAL_FAILURE(connect(true));
  testing::FilterServer& filter = world->filter_server();
  auto measured = e2e::run_in_namespace(world->client_ns(), [&]() -> Result<void> {
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) return fail("socket_failed");
    sockaddr_in forwarder{};
    forwarder.sin_family = AF_INET;
    forwarder.sin_port = htons(53);
    forwarder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto connector = platform::make_https_connector();
    platform::HttpsClientSettings settings;
    settings.host = e2e::kFilterHost;
    settings.pinned_address = e2e::kProductResolver;
    settings.local_address = e2e::kWireGuardClientTunnel;
    settings.ca_file = filter.ca_file();
    auto doh = connector->open(settings);
    if (!doh) return std::unexpected(doh.error());
    std::uint16_t id = 1;
    // The direct DoH exchange on the kept connection; the milliseconds of its send, or -1.
    auto direct = [&] {
      const auto query = endpoint_dns::build_a_query(++id, kQueryName);
      const SecretText token(filter.current_token());
      const SecretText body(std::string(query.begin(), query.end()));
      platform::HttpsRequest request;
      request.method = "POST";
      request.path = "/dns-query";
      request.headers = {{"Accept", "application/dns-message"}};
      request.bearer_token = &token;
      request.body = &body;
      request.content_type = "application/dns-message";
      const auto start = Clock::now();
      const auto response = (*doh)->send(request);
      const double t = ms_since(start);
      return response && response->status == 200 && response->body.size() >= 12 ? t : -1.0;
    };
    compare(
        "doh_query", 200,
        [&] {
          const auto query = endpoint_dns::build_a_query(++id, kQueryName);
          const auto start = Clock::now();
          if (::sendto(udp, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&forwarder),
                       sizeof forwarder) < 0)
            return -1.0;
          pollfd p{udp, POLLIN, 0};
          std::uint8_t answer[4096];
          const ssize_t n = ::poll(&p, 1, 7000) == 1 ? ::recv(udp, answer, sizeof answer, 0) : -1;
          const double t = ms_since(start);
          const bool ok = n >= 12 && answer[0] == (id >> 8) && answer[1] == (id & 0xff) && (answer[3] & 0x0f) == 0;
          return ok ? t : -1.0;
        },
        direct);
    ::close(udp);
    return udp_legs_beside(200, direct);
  });
  ASSERT_TRUE(measured) << measured.error().code << " " << measured.error().message;
  ASSERT_NO_FATAL_FAILURE(disconnect());
}

}  // namespace
}  // namespace vuvo::bench
