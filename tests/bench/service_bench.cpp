// The service beside the plain mechanisms it drives, measured in one run inside a network namespace of
// the benchmark's own. The machine is shared, so every figure is the median of interleaved rounds
// (service, then the plain mechanism, alternating which goes first) with the minimum and maximum
// beside it. Output, one line per figure:
//   ratio NAME SERVICE_MS REFERENCE_MS RATIO
//   spread NAME service MIN MAX reference MIN MAX rounds N
//   commit_growth FILTERS_IN_PLACE MEDIAN_MS MIN_MS MAX_MS rounds N
// The run fails only when an operation it measures fails; the times themselves are not judged here.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "bin/vuvo_service/host/pipe_server.h"
#include "bin/vuvo_service/host/service_main.h"
#include "fixtures/netns.h"
#include "platform/accounts.h"
#include "service_host/harness.h"
#include "wfp/wfp_fixture.h"

namespace vuvo::bench {
namespace {

using namespace vuvo::wfp::testing;
using vuvo::testing::capture;
using vuvo::testing::sh;

constexpr std::uint64_t kLuidBase = 0x0006000000000000ull;  // bench LUIDs: base + interface index

// Echoes a fixed reply, as cheap a request as the service can get.
class EchoProcessor final : public service_host::RequestProcessor {
 public:
  json::Reply process(SecretBytes) override {
    json::Reply reply;
    reply["ok"] = true;
    return reply;
  }
};

class ServiceBench : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string id = std::to_string(::getpid());
    ns_ = "vuvob" + id;
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    home_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    ASSERT_EQ(sh("ip link set lo up"), 0);
    root_ = make_temp_dir("vuvo-bench");
    programs_.emplace(root_);
    options_.root = root_;
    ASSERT_NO_FATAL_FAILURE(cgroups_.create("vuvo-bench-" + id));
    options_.cgroup2_mount = cgroups_.base();
    options_.luid_to_index = [](std::uint64_t luid) -> std::optional<std::uint32_t> {
      if ((luid & 0xffff000000000000ull) != kLuidBase) return std::nullopt;
      return static_cast<std::uint32_t>(luid & 0xffffffff);
    };
    firewall_.emplace(options_, sink_);
    wfp_.emplace(*firewall_, programs_->settings);
    std::printf("# times in milliseconds; medians of interleaved rounds, min and max on the spread line\n");
  }

  void TearDown() override {
    wfp_.reset();
    firewall_.reset();
    if (home_ns_ >= 0) {
      ::setns(home_ns_, CLONE_NEWNET);
      ::close(home_ns_);
    }
    if (!ns_.empty()) sh("ip netns del " + ns_);
    if (!ref_ns_.empty()) sh("ip netns del " + ref_ns_);
    if (!ks_ns_.empty()) sh("ip netns del " + ks_ns_);
    cgroups_.remove();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The kill switch of a WireGuard connection: the guard, the endpoint and the tunnel interface.
  bool apply_kill_switch() {
    return wfp_->apply_guard_filters(wfp::GuardRequest{*parse_ipv4("198.51.100.10"), programs_->service}) &&
           wfp_->add_wireguard_endpoint_filter(*parse_ipv4("198.51.100.20"), 51820, 51820) &&
           wfp_->add_tunnel_interface_filter(kLuidBase + 1);
  }

  static bool nft(const std::string& command) {
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    const bool ok = nft_run_cmd_from_buffer(ctx, command.c_str()) == 0;
    nft_ctx_free(ctx);
    return ok;
  }

  std::string ns_, ref_ns_, ks_ns_;
  int home_ns_ = -1;
  fs::path root_;
  vuvo::testing::TestCgroups cgroups_;
  std::optional<ProgramSet> programs_;
  platform::LinuxFirewallOptions options_;
  platform::NftablesSink sink_;
  std::optional<platform::LinuxFirewall> firewall_;
  std::optional<wfp::Wfp> wfp_;
};

TEST_F(ServiceBench, Figures) {
  // ---- kill switch in place, beside `nft -f` (libnftables from the file, in this process) of the
  // very ruleset the service loaded.
  ASSERT_TRUE(apply_kill_switch());
  const fs::path ruleset = root_ / "kill-switch.nft";
  std::ofstream(ruleset) << capture("nft list table inet vuvo") << "\n";
  // The program cgroup the rules name: the ruleset cannot be loaded without it, so making it is part
  // of the plain mechanism as much as the load (`mkdir`, then `nft -f`). The service's round makes it
  // inside its timed part (its reset removes it as unused), and so does the reference's.
  const auto app = firewall_->get_app_id(programs_->service);
  ASSERT_TRUE(app);
  const auto cgroup = firewall_->program_cgroup(*app);
  ASSERT_TRUE(cgroup);
  ASSERT_TRUE(wfp_->reset_guard_filters());
  ASSERT_FALSE(fs::exists(*cgroup)) << "the reset left the program cgroup in place";
  // The reference loads into a namespace of its own, so the service's table stays in place throughout.
  // Loading the table's base chains where no other hook of their kind is registered on the whole
  // machine flips the kernel's static keys for those hooks, which patches the kernel's code on every
  // processor (2-3 ms here); deleting the service's table for the reference would make the reference
  // pay that whenever nothing else on the machine holds such a hook, and the service never does.
  const std::string ks_ns = ns_ + "k";
  ASSERT_EQ(sh("ip netns add " + ks_ns), 0);
  ks_ns_ = ks_ns;
  const int ks_fd = ::open(("/run/netns/" + ks_ns).c_str(), O_RDONLY | O_CLOEXEC);
  const int service_fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ks_fd, 0);
  ASSERT_GE(service_fd, 0);
  std::vector<double> mkdir_ms, load_ms;
  compare(
      "kill_switch_apply", 15,
      [&] {
        const auto start = Clock::now();
        const bool ok = apply_kill_switch();
        const double t = ms_since(start);
        return ok && wfp_->reset_guard_filters() ? t : -1.0;
      },
      [&] {
        if (::setns(ks_fd, CLONE_NEWNET) != 0) return -1.0;
        nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);  // talks to the namespace it is made in
        const auto start = Clock::now();
        bool ok = ::mkdir(cgroup->c_str(), 0755) == 0;
        const double made = ms_since(start);
        ok = ok && nft_run_cmd_from_filename(ctx, ruleset.c_str()) == 0;
        const double t = ms_since(start);
        nft_ctx_free(ctx);
        // Untimed: the namespace and the cgroup as they were, the service's table untouched.
        const bool deleted = nft("delete table inet vuvo");
        const bool removed = ::rmdir(cgroup->c_str()) == 0;
        const bool back = ::setns(service_fd, CLONE_NEWNET) == 0;
        if (!ok || !deleted || !removed || !back)
          std::fprintf(stderr, "reference: load %d, delete %d, cgroup removed %d, back %d\n", ok, deleted, removed,
                       back);
        mkdir_ms.push_back(made);
        load_ms.push_back(t - made);
        return ok && deleted && removed && back ? t : -1.0;
      });
  ::close(ks_fd);
  ::close(service_fd);
  sh("ip netns del " + ks_ns);
  ks_ns_.clear();
  std::printf("# kill_switch_apply reference: the cgroup's mkdir %.4f, the load alone %.4f (medians)\n",
              spread_of(mkdir_ms).median, spread_of(load_ms).median);

  // ---- a probe with nothing changed, beside one generation round trip over netlink.
  ASSERT_TRUE(apply_kill_switch());
  // The plain mechanism of a cheap probe: one NFT_MSG_GETGEN request and its answer over netlink.
  ASSERT_TRUE(sink_.ruleset_stamp()) << "NFT_MSG_GETGEN gave no answer";
  compare(
      "probe", 200,
      [&] {
        const auto start = Clock::now();
        const auto active = wfp_->is_guard_block_active();
        const double t = ms_since(start);
        return active && *active ? t : -1.0;
      },
      [&] {
        const auto start = Clock::now();
        const auto gen = sink_.ruleset_stamp();
        const double t = ms_since(start);
        return gen ? t : -1.0;
      });
  // The probe stays truthful: a table flushed from outside is noticed and put back before it answers.
  ASSERT_TRUE(nft("flush table inet vuvo"));
  const auto after_flush = wfp_->is_guard_block_active();
  ASSERT_TRUE(after_flush && *after_flush);
  EXPECT_NE(capture("nft list table inet vuvo").find("comment"), std::string::npos)
      << "the probe answered without putting the flushed rules back";
  ASSERT_TRUE(wfp_->reset_guard_filters());

  // ---- the growth of a commit: one filter added (a transaction of its own) with N already in place,
  // appended after them (`commit_growth`) and inserted before them (`commit_growth_insert`, a higher
  // weight). Beside each, libnftables doing the same single change (one `add rule`, one `insert rule
  // ... position`) to a table of the same N rules in a namespace of its own, so the kernel's share
  // of the growth (its commit walks the chain's rules) is seen apart from the service's.
  {
    auto session = firewall_->open_session();
    ASSERT_TRUE(session);
    auto& s = **session;
    const platform::Guid provider = platform::guid("{6B3C1D2E-0000-4000-8000-00000000BE01}");
    const platform::Guid sublayer = platform::guid("{6B3C1D2E-0000-4000-8000-00000000BE02}");
    ASSERT_EQ(s.add_provider({provider, "bench", 0}), 0u);
    ASSERT_EQ(s.add_sublayer({sublayer, "bench", 0, provider, 1}), 0u);
    auto filter = [&](std::uint32_t n, std::uint8_t weight = 1) {
      platform::Filter f;
      f.key = provider;
      f.key.bytes[10] = 0xF0;
      f.key.bytes[12] = static_cast<std::uint8_t>(n >> 24);
      f.key.bytes[13] = static_cast<std::uint8_t>(n >> 16);
      f.key.bytes[14] = static_cast<std::uint8_t>(n >> 8);
      f.key.bytes[15] = static_cast<std::uint8_t>(n);
      f.name = "bench permit";
      f.provider = provider;
      f.sublayer = sublayer;
      f.layer = platform::Layer::ale_auth_connect_v4;
      f.action = platform::Action::permit;
      f.weight = weight;
      f.conditions = {platform::Condition::remote_address(Ipv4::from_u32(0xC6120000u + n))};
      return f;
    };
    // The reference's namespace, holding only its own table.
    ref_ns_ = ns_ + "r";
    ASSERT_EQ(sh("ip netns add " + ref_ns_), 0);
    const int ref_fd = ::open(("/run/netns/" + ref_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    const int bench_fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ref_fd, 0);
    ASSERT_GE(bench_fd, 0);
    auto in_ref = [&](const std::function<double()>& step) {
      if (::setns(ref_fd, CLONE_NEWNET) != 0) return -1.0;
      const double t = step();
      return ::setns(bench_fd, CLONE_NEWNET) == 0 ? t : -1.0;
    };
    // Its context talks to the namespace it is made in.
    nft_ctx* ref = nullptr;
    ASSERT_GE(in_ref([&] {
      ref = nft_ctx_new(NFT_CTX_DEFAULT);
      return ref ? 0.0 : -1.0;
    }), 0);
    nft_ctx_buffer_output(ref);
    nft_ctx_buffer_error(ref);
    auto ref_run = [&](const std::string& command) {
      const auto start = Clock::now();
      const bool ok = nft_run_cmd_from_buffer(ref, command.c_str()) == 0;
      const double t = ms_since(start);
      return ok ? t : -1.0;
    };
    std::uint32_t in_place = 0;
    const std::uint32_t extra = 0x00FFFFFF;
    for (std::uint32_t target : {1u, 10u, 100u, 1000u}) {
      ASSERT_EQ(s.begin_transaction(), 0u);
      for (; in_place < target; ++in_place) ASSERT_EQ(s.add_filter(filter(in_place)), 0u);
      ASSERT_EQ(s.commit_transaction(), 0u);
      // The reference table: a base chain with the same rules; its objects are numbered from 1 (the
      // chain), so the rules hold 2 .. N+1 and each rule added next takes the next number.
      std::string table = "add table inet vuvo\ndelete table inet vuvo\ntable inet vuvo {\n chain c {\n"
                          "  type filter hook output priority 0; policy accept;\n";
      for (std::uint32_t n = 0; n < target; ++n)
        table += "  ip daddr " + Ipv4::from_u32(0xC6120000u + n).to_string() + " accept comment \"" +
                 filter(n).key.to_string() + "\"\n";
      table += " }\n}\n";
      ASSERT_GE(in_ref([&] { return ref_run(table); }), 0) << nft_ctx_get_error_buffer(ref);
      std::uint64_t next_handle = target + 2;
      const std::string extra_rule = "ip daddr 198.18.255.255 accept comment \"" + filter(extra).key.to_string() + "\"";
      const int rounds = target >= 1000 ? 7 : 15;
      std::vector<double> append, append_ref, insert, insert_ref;
      // The service and libnftables' append alternate round by round, which goes first alternating
      // too. libnftables' positioned insert runs in rounds of its own after them: it dumps and parses
      // every rule of the namespace (milliseconds at 1,000), and whatever ran right after it met the
      // caches and the heap it had churned (the service's append measured 1.1 ms there and 0.45 ms
      // elsewhere in the same run).
      auto service_round = [&] {
        auto start = Clock::now();
        ASSERT_EQ(s.add_filter(filter(extra)), 0u);
        append.push_back(ms_since(start));
        ASSERT_EQ(s.delete_filter(filter(extra).key), 0u);
        start = Clock::now();
        ASSERT_EQ(s.add_filter(filter(extra, 2)), 0u);
        insert.push_back(ms_since(start));
        ASSERT_EQ(s.delete_filter(filter(extra).key), 0u);
      };
      auto reference_round = [&](const std::string& command, std::vector<double>& samples) {
        const double t = in_ref([&] {
          const double t0 = ref_run(command + extra_rule);
          return t0 >= 0 && ref_run("delete rule inet vuvo c handle " + std::to_string(next_handle++)) >= 0 ? t0 : -1.0;
        });
        ASSERT_GE(t, 0) << nft_ctx_get_error_buffer(ref);
        samples.push_back(t);
      };
      for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) service_round();
        reference_round("add rule inet vuvo c ", append_ref);
        if (i % 2 == 1) service_round();
        if (HasFatalFailure()) return;
      }
      for (int i = 0; i < rounds; ++i) {
        reference_round("insert rule inet vuvo c position 2 ", insert_ref);
        if (HasFatalFailure()) return;
      }
      for (const auto& [name, samples] : {std::pair{"commit_growth", &append}, std::pair{"commit_growth_nft", &append_ref},
                                          std::pair{"commit_growth_insert", &insert},
                                          std::pair{"commit_growth_insert_nft", &insert_ref}}) {
        const Spread g = spread_of(*samples);
        std::printf("%s %u %.4f %.4f %.4f rounds %d\n", name, target, g.median, g.min, g.max, rounds);
      }
      std::fflush(stdout);
    }
    nft_ctx_free(ref);
    ::close(ref_fd);
    ::close(bench_fd);
    ASSERT_EQ(s.begin_transaction(), 0u);
    for (std::uint32_t n = 0; n < in_place; ++n) ASSERT_EQ(s.delete_filter(filter(n).key), 0u);
    ASSERT_EQ(s.delete_sublayer(sublayer), 0u);
    ASSERT_EQ(s.delete_provider(provider), 0u);
    ASSERT_EQ(s.commit_transaction(), 0u) << sink_.last_error();
  }

  std::printf("# not measured by this program: doh_query and idle_connected_cpu_percent come from connected_bench, connect_wireguard and connect_openvpn_udp from connect_bench\n");
}

// The pipe round trip, one connection per request, beside a raw Unix socket exchange; a test of its own
// so it can be run alone (--gtest_filter='*PipeRoundTrip').
TEST_F(ServiceBench, PipeRoundTrip) {
  test::log_on_console(root_);
  auto access = platform::access_list_from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  ASSERT_TRUE(access);
  platform::EmulatedSessions sessions{root_};
  EchoProcessor processor;
  std::atomic<bool> running{true};
  service_host::PipeServerContext context{root_, std::string(service_host::kPipeName), *access, &sessions,
                                          &processor, &running, {}};
  std::thread server([&] { service_host::serve_pipe(context); });
  const std::string request = test::frame(R"({"command":"bench"})");
  const std::string pipe = R"(\\.\pipe\ZezaRezEzurede.v1)";
  // A client that retries a busy pipe at once, so what it measures is the server's own readiness.
  auto open_now = [&] {
    for (int i = 0; i < 100000; ++i) {
      auto c = platform::open_pipe(root_, pipe);
      if (c || (c.error().code != "pipe_busy" && c.error().code != "pipe_not_found")) return c;
      std::this_thread::yield();
    }
    return platform::open_pipe(root_, pipe);
  };
  ASSERT_TRUE(test::open_retrying(root_));

  const std::string raw_path = (root_ / "raw.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, raw_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  std::atomic<bool> raw_running{true};
  // The same exchange without the service: accept, read the frame, answer, close.
  std::thread raw_server([&] {
    char buf[256];
    const std::string reply = test::frame(R"({"ok":true})");
    while (raw_running) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::size_t got = 0;
      while (got < request.size()) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  });

  compare(
      "pipe_round_trip", 400,
      [&] {
        const auto start = Clock::now();
        auto c = open_now();
        if (!c) return -1.0;
        if (!c->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
                          test::in_ms(2000)))
          return -1.0;
        const auto reply = test::read_reply(*c);
        const double t = ms_since(start);
        return reply ? t : -1.0;
      },
      [&] {
        const auto start = Clock::now();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd);
          return -1.0;
        }
        bool ok = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
        char buf[256];
        std::size_t got = 0;
        while (ok && got < 4 + std::strlen(R"({"ok":true})")) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) ok = false;
          else got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        const double t = ms_since(start);
        return ok ? t : -1.0;
      });

  running = false;
  (void)platform::open_pipe(root_, pipe);
  server.join();
  raw_running = false;
  ::shutdown(listener, SHUT_RDWR);
  {
    const int poke = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(poke, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(poke);
  }
  raw_server.join();
  ::close(listener);
}

}  // namespace
}  // namespace vuvo::bench
