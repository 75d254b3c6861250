// The kill switch on a real nftables ruleset. Every test enters a network namespace of its own
// (linked by a veth pair to a second one that holds the "internet" addresses) before the firewall is
// touched, so the machine's own ruleset is never loaded into.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "fixtures/netns.h"
#include "platform/linux/firewall_state.h"
#include "support/files.h"
#include "wfp/wfp_fixture.h"

namespace vuvo::wfp {
namespace {

using namespace vuvo::wfp::testing;
using vuvo::testing::capture;
using vuvo::testing::sh;
using vuvo::testing::socket_address;
using vuvo::testing::tcp_connect;

constexpr std::uint64_t kLuidBase = 0x0006000000000000ull;  // test LUIDs: base + interface index
const Ipv4 kLocal = *parse_ipv4("198.51.100.1");
const Ipv4 kControl = *parse_ipv4("198.51.100.10");
const Ipv4 kEntry = *parse_ipv4("198.51.100.20");
const Ipv4 kExit = *parse_ipv4("198.51.100.30");
const Ipv4 kTunPeer = *parse_ipv4("10.77.0.2");

ino_t netns_inode(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

// 0 when the datagram left, else the errno of sendto (EPERM when the firewall dropped it).
int udp_send(Ipv4 ip, std::uint16_t port, std::uint16_t local_port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  auto local = socket_address(Ipv4{}, local_port);
  if (local_port && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  auto sa = socket_address(ip, port);
  const int err = ::sendto(fd, "vuvo", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 4 ? 0 : errno;
  ::close(fd);
  return err;
}

bool readable(int fd, int ms = 1000) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// True when a UDP datagram for ip:port comes out of the tun device within a second.
bool tun_delivers(int tun, Ipv4 ip, std::uint16_t port) {
  std::array<std::uint8_t, 2048> packet{};
  for (int i = 0; i < 20 && readable(tun); ++i) {
    const ssize_t n = ::read(tun, packet.data(), packet.size());
    if (n < 28 || (packet[0] >> 4) != 4 || packet[9] != 17) continue;
    const std::size_t ihl = (packet[0] & 0xf) * 4u;
    const std::uint32_t dst = std::uint32_t{packet[16]} << 24 | packet[17] << 16 | packet[18] << 8 | packet[19];
    const std::uint16_t dport = static_cast<std::uint16_t>(packet[ihl + 2] << 8 | packet[ihl + 3]);
    if (dst == ip.to_u32() && dport == port) return true;
  }
  return false;
}

void drain(int fd) {
  std::array<char, 2048> buf{};
  while (readable(fd, 0) && ::read(fd, buf.data(), buf.size()) > 0) {
  }
}

// A real nftables sink that can spoil the next batch at its very end, so the kernel refuses it after
// taking in everything before: the batch must then change nothing at all.
class SpoilingSink final : public platform::RulesetSink {
 public:
  WinCode apply(const std::string& batch) override { return real.apply(spoiled(batch)); }
  platform::FwResult<std::vector<platform::RuleHandle>> rule_handles() override { return real.rule_handles(); }
  bool reports_handles() const override { return true; }
  platform::FwResult<std::optional<std::uint64_t>> live_generation() override { return real.live_generation(); }
  platform::FwResult<std::optional<platform::TableShape>> live_table() override { return real.live_table(); }
  std::optional<platform::RulesetStamp> ruleset_stamp() override { return real.ruleset_stamp(); }

  platform::NftablesSink real;
  bool spoil = false;

 private:
  std::string spoiled(const std::string& batch) {
    if (!spoil) return batch;
    spoil = false;
    return batch + "delete rule inet vuvo ale_connect_v4 handle 4000000000\n";
  }
};

// Our table's chains as `nft list table` prints them, by name: a table changed rule by rule lists its
// chains in another order than one loaded whole, but each chain must read the same.
std::map<std::string, std::string> chains_of(const std::string& listing) {
  std::map<std::string, std::string> chains;
  std::istringstream in(listing);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.starts_with("\tchain ")) {
      name = line.substr(7, line.find(' ', 7) - 7);
      chains[name];
    } else if (line == "\t}") {
      name.clear();
    } else if (!name.empty()) {
      chains[name] += line + "\n";
    }
  }
  return chains;
}

class WfpNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // Before the namespaces are named, so their mounts too stay in the test's own mount namespace.
    if (store_on_ramfs()) {
      ASSERT_EQ(enter_private_mounts(), "");
    }
    const std::string id = std::to_string(::getpid());
    ns_a_ = "wfpt" + id + "a";
    ns_b_ = "wfpt" + id + "b";
    ASSERT_EQ(sh("ip netns add " + ns_a_), 0);
    ASSERT_EQ(sh("ip netns add " + ns_b_), 0);
    const std::string va = "wfa" + id, vb = "wfb" + id;
    ASSERT_EQ(sh("ip -n " + ns_a_ + " link add " + va + " type veth peer name " + vb + " netns " + ns_b_), 0);
    ASSERT_EQ(sh("ip -n " + ns_a_ + " addr add 198.51.100.1/24 dev " + va), 0);
    for (const char* a : {"198.51.100.10/24", "198.51.100.20/24", "198.51.100.30/24"})
      ASSERT_EQ(sh("ip -n " + ns_b_ + " addr add " + a + " dev " + vb), 0);
    for (const auto& [ns, dev] : {std::pair{ns_a_, va}, std::pair{ns_b_, vb}}) {
      ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
      ASSERT_EQ(sh("ip -n " + ns + " link set " + dev + " up"), 0);
    }

    home_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    enter(ns_b_);
    // The "internet": listeners and receivers bound inside the second namespace stay there.
    tcp443_ = listen_tcp(443);
    tcp80_ = listen_tcp(80);
    udp67_ = bind_udp(67);
    udp51820_ = bind_udp(51820);
    enter(ns_a_);
    // From here on everything, nft included, happens in the test's own namespace.
    ASSERT_NE(netns_inode("/proc/self/ns/net"), netns_inode("/proc/1/ns/net"));
    ASSERT_EQ(netns_inode("/proc/self/ns/net"), netns_inode(("/run/netns/" + ns_a_).c_str()));
    in_test_ns_ = true;

    root_ = make_store_root("vuvo-wfp-netns");
    ASSERT_FALSE(root_.empty());
    programs_.emplace(root_);
    // The service identity is this test program itself, so a child of it passes the exe check.
    self_ = fs::canonical("/proc/self/exe");
    options_.root = root_;
    // Program cgroups of this test alone, inside the real hierarchy, removed at the end.
    ASSERT_NO_FATAL_FAILURE(cgroups_.create("vuvo-test-" + id));
    options_.cgroup2_mount = cgroups_.base();
    options_.luid_to_index = [](std::uint64_t luid) -> std::optional<std::uint32_t> {
      if ((luid & 0xffff000000000000ull) != kLuidBase) return std::nullopt;
      return static_cast<std::uint32_t>(luid & 0xffffffff);
    };
    firewall_.emplace(options_, sink_);
    wfp_.emplace(*firewall_, programs_->settings);
    lo_listener_ = listen_tcp(0, "127.0.0.1");
  }

  void TearDown() override {
    wfp_.reset();
    firewall_.reset();
    for (int fd : {tcp443_, tcp80_, udp67_, udp51820_, lo_listener_, tun_})
      if (fd >= 0) ::close(fd);
    if (home_ns_ >= 0) {
      ::setns(home_ns_, CLONE_NEWNET);
      ::close(home_ns_);
    }
    if (!ns_a_.empty()) sh("ip netns del " + ns_a_);
    if (!ns_b_.empty()) sh("ip netns del " + ns_b_);
    cgroups_.remove();
    remove_store_root(root_);
  }

  void enter(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
  }

  static int listen_tcp(std::uint16_t port, const char* ip = "0.0.0.0") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = socket_address(*parse_ipv4(ip), port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 64);
    return fd;
  }
  static int bind_udp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto sa = socket_address(Ipv4{}, port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
  }
  std::uint16_t lo_port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(lo_listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  fs::path cgroup_of(const fs::path& program) {
    auto id = firewall_->get_app_id(program);
    EXPECT_TRUE(id);
    auto dir = firewall_->program_cgroup(*id);
    EXPECT_TRUE(dir);
    return *dir;
  }

  // A stranger is a root process in no cgroup of ours; an unprivileged one runs as nobody.
  enum class Identity { stranger, service, unprivileged };

  // Runs fn in a child process carrying the given identity; returns its exit code.
  int as(Identity who, const std::function<int()>& fn) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(10);
      if (who == Identity::service && firewall_->place_process(::getpid(), self_) != 0) ::_exit(120);
      if (who == Identity::unprivileged && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(121);
      ::_exit(fn());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  int ping(Ipv4 ip) { return sh("ping -n -c1 -W1 " + ip.to_string()); }

  int open_tun() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    tun_name_ = "wft" + std::to_string(::getpid());
    std::strncpy(ifr.ifr_name, tun_name_.c_str(), IFNAMSIZ - 1);
    EXPECT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
    EXPECT_EQ(sh("ip -n " + ns_a_ + " addr add 10.77.0.1/24 dev " + tun_name_), 0);
    EXPECT_EQ(sh("ip -n " + ns_a_ + " link set " + tun_name_ + " up"), 0);
    tun_index_ = ::if_nametoindex(tun_name_.c_str());
    EXPECT_NE(tun_index_, 0u);
    return fd;
  }

  std::string ruleset() { return capture("nft list ruleset"); }

  // Our table as this namespace holds it, chain by chain, with interface names as their indexes.
  std::map<std::string, std::string> table_chains() {
    auto listing = capture("nft list table inet vuvo");
    if (!tun_name_.empty())
      for (std::size_t at; (at = listing.find("\"" + tun_name_ + "\"")) != std::string::npos;)
        listing.replace(at, tun_name_.size() + 2, std::to_string(tun_index_));
    return chains_of(listing);
  }

  // The committed store loaded whole by a fresh process, in the second namespace (which holds no
  // table of ours and where the tun device is unknown, so it lists by index).
  std::map<std::string, std::string> whole_load() {
    enter(ns_b_);
    std::string listing;
    {
      platform::NftablesSink sink;
      platform::LinuxFirewall fresh(options_, sink);
      EXPECT_TRUE(fresh.open_session().has_value()) << sink.last_error();
      listing = capture("nft list table inet vuvo");
      sh("nft delete table inet vuvo");
    }
    enter(ns_a_);
    return chains_of(listing);
  }

  std::string ns_a_, ns_b_;
  int home_ns_ = -1;
  bool in_test_ns_ = false;
  int tcp443_ = -1, tcp80_ = -1, udp67_ = -1, udp51820_ = -1, lo_listener_ = -1, tun_ = -1;
  std::string tun_name_;
  unsigned tun_index_ = 0;
  fs::path root_, self_;
  vuvo::testing::TestCgroups cgroups_;
  std::optional<ProgramSet> programs_;
  platform::LinuxFirewallOptions options_;
  platform::NftablesSink sink_;
  std::optional<platform::LinuxFirewall> firewall_;
  std::optional<Wfp> wfp_;
};

TEST_F(WfpNetns, GuardBlocksStrangersAndAdmitsOnlyItsExceptions) {
  ASSERT_EQ(tcp_connect(kControl, 443), 0) << "the test link itself does not work";
  ASSERT_EQ(ping(kControl), 0);

  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();

  // An arbitrary process reaches nothing outside.
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kEntry, 80); }), 0);
  EXPECT_NE(ping(kControl), 0);
  // The service reaches the control address on 443 and nothing else.
  EXPECT_EQ(as(Identity::service, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_NE(as(Identity::service, [] { return tcp_connect(kControl, 80); }), 0);
  EXPECT_NE(as(Identity::service, [] { return tcp_connect(kEntry, 443); }), 0);
  EXPECT_NE(as(Identity::service, [] { return udp_send(kControl, 443, 0); }), 0);
  // Loopback works for anyone.
  const auto port = lo_port();
  EXPECT_EQ(as(Identity::stranger, [port] { return tcp_connect(*parse_ipv4("127.0.0.1"), port); }), 0);
  EXPECT_EQ(ping(*parse_ipv4("127.0.0.1")), 0);
  // DHCP renewal, UDP 68 -> 67, passes for the machine's DHCP client whatever program it is and
  // wherever it runs from (a privileged process in no cgroup of ours); an unprivileged process cannot
  // bind the client port, and no other port pair passes.
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kControl, 67, 68); }), 0);
  EXPECT_TRUE(readable(udp67_));
  drain(udp67_);
  EXPECT_EQ(as(Identity::unprivileged, [] { return udp_send(kControl, 67, 68); }), EACCES);
  EXPECT_EQ(as(Identity::unprivileged, [] { return udp_send(kControl, 67, 0); }), EPERM);
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kControl, 67, 69); }), EPERM);
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kControl, 80, 68); }), EPERM);
  EXPECT_FALSE(readable(udp67_, 200));

  // Nothing of ours outside our table, and the table holds the guard.
  const std::string rules = ruleset();
  EXPECT_EQ(rules.find("table "), rules.rfind("table ")) << rules;
  EXPECT_NE(rules.find("table inet vuvo"), std::string::npos);
  EXPECT_NE(rules.find(key::kGuardedOutboundV4.to_string()), std::string::npos);

  // A process whose program is another file cannot take the service's identity.
  EXPECT_EQ(firewall_->place_process(::getpid(), programs_->service), code::kAccessDenied);

  ASSERT_TRUE(wfp_->reset_guard_filters());
  EXPECT_EQ(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
}

TEST_F(WfpNetns, TunnelInterfaceAndEndpointExceptionsAdmitExactlyTheirTraffic) {
  tun_ = open_tun();
  ASSERT_TRUE(wfp_->apply_guard_filters(std::nullopt)) << sink_.last_error();
  drain(tun_);
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kTunPeer, 5000, 0); }), EPERM);

  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(kLuidBase + tun_index_)) << sink_.last_error();
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kTunPeer, 5000, 0); }), 0);
  EXPECT_TRUE(tun_delivers(tun_, kTunPeer, 5000));
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);  // not via the tun

  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000)) << sink_.last_error();
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kEntry, 51820, 40000); }), 0);
  EXPECT_TRUE(readable(udp51820_));
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kEntry, 51820, 40001); }), EPERM);
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kEntry, 51821, 40000); }), EPERM);
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kControl, 51820, 40000); }), EPERM);
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kEntry, 51820, 40000); }), 0);
}

TEST_F(WfpNetns, FailedTransactionLeavesRulesetAndStoreUntouched) {
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000));
  const std::string rules = ruleset();
  const auto store = store_bytes(root_);

  EXPECT_EQ(wfp_->apply_guard_filters(GuardRequest{kEntry, root_ / "no such program"}).error(),
            code::kFileNotFound);
  EXPECT_EQ(ruleset(), rules);
  EXPECT_EQ(store_bytes(root_), store);
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kEntry, 51820, 40000); }), 0);
}

TEST_F(WfpNetns, CommitKilledAtAnyStepOfItsWriteLeavesStoreAndKernelAtTheOldOrTheNewTransaction) {
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
  auto keys = [](const std::vector<platform::Filter>& filters) {
    std::vector<std::string> out;
    for (const auto& f : filters) out.push_back(f.key.to_string() + " " + std::to_string(f.conditions.size()));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto seen_afresh = [&] {
    platform::NftablesSink sink;
    platform::LinuxFirewall fresh(options_, sink);
    auto session = fresh.open_session();
    EXPECT_TRUE(session) << sink.last_error();
    auto list = session ? (*session)->list_filters() : platform::FwResult<std::vector<platform::Filter>>{};
    return list ? keys(*list) : std::vector<std::string>{};
  };
  const auto old_keys = seen_afresh();
  // The new transaction, written as a journal record or (with a bound every record passes) as a new
  // snapshot: the endpoint exception alone (only a permit added: its record is left to the page
  // cache) or together with the boot-time deny pair (flushed before the commit returns).
  struct Case {
    const char* step;
    bool snapshot;
    bool with_block;
    bool durable;  // whether the transaction is in the store once the process died there
  };
  const Case cases[] = {
      {"loaded", false, false, false},          {"appended", false, false, true},
      {"loaded", false, true, false},           {"appended", false, true, true},
      {"flushed", false, true, true},           {"snapshot_written", true, false, false},
      {"snapshot_renamed", true, false, true},  {"journal_emptied", true, false, true},
  };
  std::map<bool, std::vector<std::string>> new_keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.snapshot ? " (snapshot)" : " (journal)") +
                 (c.with_block ? " with the boot-time deny" : ""));
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(20);
      auto options = options_;
      options.journal_bound = c.snapshot ? 1 : 0;
      const std::string at = c.step;
      options.on_commit_step = [at](std::string_view step) {
        if (step == at) ::raise(SIGKILL);
      };
      platform::NftablesSink sink;
      platform::LinuxFirewall firewall(options, sink);
      const WinCode done = run_wfp_transaction(firewall, [&](FirewallSession& s) -> WinCode {
        if (WinCode code = add_wfp_filter(s, permit_wireguard_endpoint(kEntry, 51820, 40000))) return code;
        if (!c.with_block) return code::kSuccess;
        if (WinCode code = add_wfp_filter(s, block_maximum_boot_ipv4())) return code;
        return add_wfp_filter(s, block_maximum_boot_ipv6());
      });
      ::_exit(done == code::kSuccess ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the commit never reached " << c.step;
    // The next process finds one of the two, with the kernel holding exactly what the store renders.
    const auto found = seen_afresh();
    if (!c.durable) {
      EXPECT_EQ(found, old_keys);
    } else {
      EXPECT_NE(found, old_keys);
      auto& expected = new_keys[c.with_block];
      if (expected.empty()) expected = found;
      EXPECT_EQ(found, expected);
    }
    EXPECT_EQ(table_chains(), whole_load());
    EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kEntry, 51820, 40000); }), c.durable ? 0 : EPERM);
    // Back to the old transaction for the next case.
    ASSERT_TRUE(wfp_->remove_maximum_boot_deny()) << sink_.last_error();
    ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
    ASSERT_EQ(seen_afresh(), old_keys);
  }
  ASSERT_EQ(new_keys[false].size(), old_keys.size() + 1);
  ASSERT_EQ(new_keys[true].size(), old_keys.size() + 3);
}

TEST_F(WfpNetns, CommitsChangingSingleRulesLeaveTheTableAWholeLoadMakes) {
  tun_ = open_tun();
  const std::uint64_t luid = kLuidBase + tun_index_;
  const std::pair<const char*, std::function<bool()>> steps[] = {
      {"guard", [&] { return bool(wfp_->apply_guard_filters(GuardRequest{kControl, self_})); }},
      {"endpoint", [&] { return bool(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000)); }},
      {"tunnel", [&] { return bool(wfp_->add_tunnel_interface_filter(luid)); }},
      {"multihop", [&] { return bool(wfp_->apply_multihop_filters({luid, tun_index_, kExit, 51820, 40001, self_})); }},
      {"multihop gone", [&] { return bool(wfp_->remove_multihop_filters()); }},
      // Every guard filter replaced under the same key by one naming another address (the tunnel's
      // exceptions go with it).
      {"guard again", [&] { return bool(wfp_->apply_guard_filters(GuardRequest{kEntry, self_})); }},
      {"endpoint again", [&] { return bool(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000)); }},
      {"guard gone", [&] { return bool(wfp_->reset_guard_filters()); }},
      {"guard back", [&] { return bool(wfp_->apply_guard_filters(GuardRequest{kControl, self_})); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    const auto before = sink_.ruleset_stamp();
    const std::size_t own = sink_.netlink_batches();
    ASSERT_TRUE(step()) << sink_.last_error();
    // A batch of single changes learns the generation its commit made from the kernel's own report.
    const auto reported = sink_.committed_stamp();
    EXPECT_EQ(reported.has_value(), sink_.netlink_batches() > own);
    EXPECT_EQ(table_chains(), whole_load());
    // Each of these steps is one transaction: one kernel commit, whether whole or in pieces.
    const auto after = sink_.ruleset_stamp();
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->generation, before->generation + 1);
    if (reported) {
      EXPECT_EQ(reported, after);
    }
  }
  // The base chains stayed: the table was changed in place, never loaded anew after the first commit.
  const auto handles = capture("nft -a list table inet vuvo | grep 'chain ale_connect_v4'");
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000));
  EXPECT_EQ(capture("nft -a list table inet vuvo | grep 'chain ale_connect_v4'"), handles);
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kEntry, 51820, 40000); }), 0);
}

// The sink sends batches of single changes as its own netlink messages; the kernel must end up with the
// very rules `nft` makes of the same text. Compared in the kernel's own terms: the expressions nft's
// netlink debugging prints for each rule, and the rule as `nft list` prints it (which also shows what
// the former leaves out, such as a cgroup match's level).
// A commit renders only the filters it touches, except those naming an interface by LUID: the LUID
// may convert to another interface by the next commit, and the rule must follow it.
TEST_F(WfpNetns, CommitOfSingleRulesRendersAgainARuleWhoseLuidNowConvertsToAnotherInterface) {
  tun_ = open_tun();
  auto index = std::make_shared<std::uint32_t>(tun_index_);
  options_.luid_to_index = [index](std::uint64_t) -> std::optional<std::uint32_t> { return *index; };
  platform::NftablesSink sink;
  platform::LinuxFirewall firewall(options_, sink);
  Wfp wfp(firewall, programs_->settings);
  ASSERT_TRUE(wfp.apply_guard_filters(GuardRequest{kControl, self_})) << sink.last_error();
  ASSERT_TRUE(wfp.add_tunnel_interface_filter(kLuidBase + 1)) << sink.last_error();
  EXPECT_EQ(table_chains(), whole_load());
  *index = 1;  // the loopback interface now
  const std::size_t own = sink.netlink_batches();
  ASSERT_TRUE(wfp.add_wireguard_endpoint_filter(kEntry, 51820, 40000)) << sink.last_error();
  EXPECT_GT(sink.netlink_batches(), own);  // a batch of single changes, not a whole load
  EXPECT_EQ(table_chains(), whole_load());
  EXPECT_EQ(capture("nft list table inet vuvo").find("\"" + tun_name_ + "\""), std::string::npos);
}

TEST_F(WfpNetns, RulesSentAsOwnNetlinkMessagesAreTheRulesNftMakesOfTheSameText) {
  const fs::path cgroup = cgroup_of(self_);
  const std::string cgroup_name = "\"" + cgroup.lexically_relative("/sys/fs/cgroup").string() + "\"";
  ASSERT_EQ(sh("nft 'add table inet vuvo; add chain inet vuvo ale_connect_v4 { type filter hook output priority 0; "
               "policy accept; }; add chain inet vuvo inbound_transport_v4 { type filter hook input priority 0; "
               "policy accept; }'"),
            0);
  struct Case {
    const char* chain;
    std::string text;
    bool own;  // sent as the sink's own messages (a set goes through libnftables)
  };
  const Case cases[] = {
      {"ale_connect_v4", "ip daddr 198.51.100.10 accept", true},
      {"ale_connect_v4", "ip daddr != 198.51.100.10 drop", true},
      {"ale_connect_v4", "meta l4proto 6 ip daddr 198.51.100.10 th dport 443 accept", true},
      {"ale_connect_v4", "th sport 68 th dport != 67 meta l4proto != 17 accept", true},
      // Two ports in one match, where the lower field stood.
      {"ale_connect_v4", "ip daddr 198.51.100.30 th dport 51820 th sport 40000 meta l4proto 17 accept", true},
      {"inbound_transport_v4", "meta l4proto 17 th sport 67 ip saddr 198.51.100.10 th dport 68 accept", true},
      {"ale_connect_v4", "socket cgroupv2 level 3 " + cgroup_name + " ip daddr 198.51.100.20 accept", true},
      {"ale_connect_v4", "socket cgroupv2 level 2 != " + cgroup_name + " drop", true},
      {"ale_connect_v4", "meta oif 1 accept", true},
      {"ale_connect_v4", "meta oif != 7 drop", true},
      {"ale_connect_v4", "meta oifname \"lo\" accept", true},
      {"inbound_transport_v4", "meta iifname \"lo\" ip saddr 198.51.100.10 th sport 53 meta iif 1 accept", true},
      {"ale_connect_v4", "meta l4proto { tcp, udp } th dport 53 accept", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    const std::size_t own_before = sink_.netlink_batches();
    ASSERT_EQ(sink_.apply("add rule inet vuvo " + std::string(c.chain) + " " + c.text + " comment \"ours" +
                          std::to_string(i) + "\"\n"),
              0u)
        << sink_.last_error();
    EXPECT_EQ(sink_.netlink_batches() - own_before, c.own ? 1u : 0u);
    // The kernel's echo of the added rule is the rule the table now holds: its chain, its comment
    // and the handle a dump of the table gives it (a batch through libnftables has no echo).
    const auto echoed = sink_.added_rules();
    ASSERT_EQ(echoed.has_value(), c.own);
    // So is the generation the commit reported: the ruleset's generation now.
    const auto committed = sink_.committed_stamp();
    ASSERT_EQ(committed.has_value(), c.own);
    if (c.own) {
      EXPECT_EQ(committed, sink_.ruleset_stamp());
    }
    if (c.own) {
      const auto dump = sink_.rule_handles();
      ASSERT_TRUE(dump);
      const auto in_table = std::find_if(dump->begin(), dump->end(),
                                         [&](const auto& r) { return r.comment == "ours" + std::to_string(i); });
      ASSERT_NE(in_table, dump->end());
      EXPECT_EQ(*echoed, std::vector<platform::RuleHandle>{*in_table});
      EXPECT_EQ(in_table->chain, c.chain);
    }
    std::ofstream(root_ / "nft.txt") << "add rule inet vuvo " << c.chain << " " << c.text << " comment \"nft" << i << "\"\n";
    ASSERT_EQ(sh("nft -f " + (root_ / "nft.txt").string()), 0);
  }
  // Each rule's expressions, and its listed text, by its comment.
  std::map<std::string, std::string> expressions, listed;
  for (const char* chain : {"ale_connect_v4", "inbound_transport_v4"}) {
    std::istringstream debug(capture(std::string("nft --debug=netlink list chain inet vuvo ") + chain));
    std::string line, body;
    while (std::getline(debug, line)) {
      if (line.starts_with("  [")) {
        // An anonymous set's name is the table's next free one: the two rules' sets differ only there.
        if (const auto at = line.find(" set __set"); at != std::string::npos)
          line.erase(at + 10, line.find(' ', at + 10) - at - 10);
        body += line + "\n";
      } else if (line.starts_with("  userdata = ")) {
        const auto text = line.substr(line.find("\\x00\\x") + 8);
        expressions[text.substr(0, text.find("\\x00"))] = body;
        body.clear();
      } else if (const auto at = line.find(" comment \""); at != std::string::npos) {
        const auto name = line.substr(at + 10, line.rfind('"') - at - 10);
        listed[name] = line.substr(0, at);
      }
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    const std::string ours = "ours" + std::to_string(i), nft = "nft" + std::to_string(i);
    ASSERT_TRUE(expressions.contains(ours) && expressions.contains(nft));
    EXPECT_FALSE(expressions[ours].empty());
    EXPECT_EQ(expressions[ours], expressions[nft]);
    EXPECT_EQ(listed[ours], listed[nft]);
  }
  // An insert at a position lands before the rule of that handle, as nft's does.
  const auto handle_of = [](const std::string& comment) {
    const auto listing = capture("nft -a list chain inet vuvo ale_connect_v4");
    const auto at = listing.find("comment \"" + comment + "\" # handle ");
    return at == std::string::npos ? std::string() : listing.substr(at + comment.size() + 20, listing.find('\n', at) - at - comment.size() - 20);
  };
  const std::string before = handle_of("ours1");
  ASSERT_FALSE(before.empty());
  const std::size_t own_before = sink_.netlink_batches();
  ASSERT_EQ(sink_.apply("insert rule inet vuvo ale_connect_v4 position " + before + " ip daddr 198.51.100.30 accept comment \"placed\"\n"), 0u)
      << sink_.last_error();
  EXPECT_EQ(sink_.netlink_batches(), own_before + 1);
  const auto listing = capture("nft list chain inet vuvo ale_connect_v4");
  const auto placed = listing.find("\"placed\""), ours0 = listing.find("\"ours0\""), ours1 = listing.find("\"ours1\"");
  ASSERT_NE(placed, std::string::npos);
  EXPECT_LT(ours0, placed);
  EXPECT_LT(placed, ours1);
  // A batch that adds nothing is told as one whose echo holds no rule, with its generation.
  const auto generation_before = sink_.ruleset_stamp();
  ASSERT_TRUE(generation_before);
  ASSERT_EQ(sink_.apply("delete rule inet vuvo ale_connect_v4 handle " + handle_of("placed") + "\n"), 0u) << sink_.last_error();
  EXPECT_EQ(sink_.added_rules(), std::vector<platform::RuleHandle>{});
  const auto deleted_at = sink_.committed_stamp();
  ASSERT_TRUE(deleted_at);
  EXPECT_EQ(deleted_at->generation, generation_before->generation + 1);
  EXPECT_EQ(deleted_at, sink_.ruleset_stamp());
  EXPECT_EQ(capture("nft list chain inet vuvo ale_connect_v4").find("\"placed\""), std::string::npos);
  // A batch the kernel refuses (a handle that does not exist) changes nothing, and says so.
  const auto ruleset_before = ruleset();
  EXPECT_NE(sink_.apply("add rule inet vuvo ale_connect_v4 ip daddr 198.51.100.40 accept comment \"gone\"\n"
                        "delete rule inet vuvo ale_connect_v4 handle 4000000000\n"),
            0u);
  EXPECT_NE(sink_.last_error().find("refused"), std::string::npos) << sink_.last_error();
  EXPECT_EQ(ruleset(), ruleset_before);
  EXPECT_FALSE(sink_.added_rules());  // nothing was committed, so nothing added is told
  EXPECT_FALSE(sink_.committed_stamp());
}

TEST_F(WfpNetns, BatchRefusedMidwayLeavesKernelAndStoreAsTheyWere) {
  SpoilingSink sink;
  platform::LinuxFirewall firewall(options_, sink);
  Wfp wfp(firewall, programs_->settings);
  ASSERT_TRUE(wfp.apply_guard_filters(GuardRequest{kControl, self_})) << sink.real.last_error();
  ASSERT_TRUE(wfp.add_wireguard_endpoint_filter(kEntry, 51820, 40000)) << sink.real.last_error();
  const std::string rules = capture("nft -a list table inet vuvo");
  const auto store = store_bytes(root_);

  // A change of single rules (the guard's filters replaced) and a deletion, each refused at its end.
  sink.spoil = true;
  EXPECT_FALSE(wfp.apply_guard_filters(GuardRequest{kEntry, self_}));
  sink.spoil = true;
  EXPECT_FALSE(wfp.reset_guard_filters());
  EXPECT_EQ(capture("nft -a list table inet vuvo"), rules);
  EXPECT_EQ(store_bytes(root_), store);
  EXPECT_FALSE(fs::exists(root_ / "var/lib/vuvo/wfp/objects.next"));
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_EQ(as(Identity::service, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_EQ(wfp.is_guard_block_active(), WfpResult<bool>(true));

  // The next commits work from what the kernel really holds.
  ASSERT_TRUE(wfp.apply_guard_filters(GuardRequest{kEntry, self_})) << sink.real.last_error();
  ASSERT_TRUE(wfp.add_wireguard_endpoint_filter(kExit, 51820, 40000)) << sink.real.last_error();
  EXPECT_EQ(table_chains(), whole_load());
  EXPECT_EQ(as(Identity::service, [] { return tcp_connect(kEntry, 443); }), 0);
  EXPECT_NE(as(Identity::service, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kEntry, 443); }), 0);
}

TEST_F(WfpNetns, ProbesAnsweredFromTheLastReadSeeWhatAnotherProcessCommitted) {
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(wfp_->is_guard_block_active(), WfpResult<bool>(true));
  // The recovery tool, say: another process with a firewall object of its own.
  auto other_process = [&](const std::function<bool(Wfp&)>& change) {
    platform::NftablesSink sink;
    platform::LinuxFirewall firewall(options_, sink);
    Wfp wfp(firewall, programs_->settings);
    return change(wfp);
  };
  ASSERT_TRUE(other_process([](Wfp& w) { return bool(w.reset_guard_filters()); }));
  EXPECT_EQ(wfp_->is_guard_block_active(), WfpResult<bool>(false));
  EXPECT_EQ(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
  ASSERT_TRUE(other_process([&](Wfp& w) { return bool(w.apply_guard_filters(GuardRequest{kControl, self_})); }));
  EXPECT_EQ(wfp_->is_guard_block_active(), WfpResult<bool>(true));
  // And this process's next commit starts from the table the other one left.
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000)) << sink_.last_error();
  EXPECT_EQ(table_chains(), whole_load());
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
}

// Two processes, each with its firewall object, on one store and one kernel. With the store on a
// filesystem whose file times move once per tick (ramfs, or any without fine-grained times), a commit
// whose record goes into the zeros written ahead leaves both store files with the very size and times
// the one before it left when both fall within one tick. Here the other process commits twice in a row
// (the second commit changing single rules, so it follows the first within a millisecond or so) and
// this one reads the store between the two: its copy must not count as the store after the second, or
// its next probe puts the kernel back to that copy and its next commit writes over the other's record.
TEST_F(WfpNetns, CommitsOfTwoProcessesWithinOneTickAreBothKeptOnDiskAndInTheKernel) {
  tun_ = open_tun();
  const std::uint64_t luid = kLuidBase + tun_index_;
  const MultihopRequest multihop{luid, tun_index_, kExit, 51820, 40001, self_};
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(luid)) << sink_.last_error();
  const std::string nested = "{2B785B1B-CFF8-5C98-96C0-17E5BC4CB986}";  // the first multi-hop filter
  const fs::path store = root_ / "var/lib/vuvo/wfp";
  // Whether the store as its files hold it (read here, by no firewall object) has the multi-hop filter.
  auto stored = [&] {
    auto state = platform::fwstate::parse(files::read_file(store / "objects.json").value_or(""));
    auto journal = platform::fwstate::read_journal(
        files::read_file(store / "objects.journal", {.max_bytes = 1u << 24}).value_or(""));
    if (!state || !journal || platform::fwstate::replay(*state, journal->records) != 0u) return false;
    return state->find_filter(*Guid::parse(nested)) != nullptr;
  };
  auto journal_stat = [&] {
    struct stat st {};
    ::stat((store / "objects.journal").c_str(), &st);
    return std::tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                      st.st_ctim.tv_nsec);
  };
  auto session = firewall_->open_session();
  ASSERT_TRUE(session) << sink_.last_error();
  int rounds = 0, unchanged_stamps = 0;
  for (; rounds < 30 && !HasFailure(); ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(20);
      platform::NftablesSink sink;
      platform::LinuxFirewall firewall(options_, sink);
      Wfp wfp(firewall, programs_->settings);
      char c = 0;
      // The first commit loads the whole table (this object has no record of the rules in place);
      // the second then sends only the rules that change.
      if (!wfp.add_wireguard_endpoint_filter(kEntry, 51820, 40000) || ::write(to_parent[1], "1", 1) != 1 ||
          ::read(to_child[0], &c, 1) != 1)
        ::_exit(2);
      ::_exit(wfp.apply_multihop_filters(multihop) ? 0 : 1);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    char c = 0;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    ::close(to_parent[0]);
    // This process reads the store the other's first commit left.
    ASSERT_EQ((*session)->begin_transaction(), 0u);
    ASSERT_EQ((*session)->abort_transaction(), 0u);
    const auto first = journal_stat();
    ASSERT_EQ(::write(to_child[1], "2", 1), 1);
    ::close(to_child[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's commits failed: " << status;
    if (journal_stat() == first) ++unchanged_stamps;
    ASSERT_TRUE(stored());
    // This process probes and commits after the other one's second commit.
    EXPECT_EQ(wfp_->is_multihop_protection_complete(), WfpResult<bool>(true));
    EXPECT_NE(capture("nft list table inet vuvo").find(nested), std::string::npos);
    ASSERT_TRUE(wfp_->add_tunnel_interface_filter(luid)) << sink_.last_error();
    EXPECT_TRUE(stored());
    EXPECT_NE(capture("nft list table inet vuvo").find(nested), std::string::npos);
    ASSERT_TRUE(wfp_->remove_multihop_filters()) << sink_.last_error();
  }
  EXPECT_EQ(table_chains(), whole_load());
  std::printf("a commit left the journal's stamp as the one before it in %d of %d rounds\n", unchanged_stamps, rounds);
  // On ramfs the test must have met what it is about.
  if (store_on_ramfs()) {
    EXPECT_GT(unchanged_stamps, 0);
  }
}

TEST_F(WfpNetns, ObjectsSurviveRestartOfTheServiceAndOfTheMachine) {
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
  wfp_.reset();
  firewall_.reset();  // the service is gone; the kernel table stays

  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
  // A new process finds the objects.
  EXPECT_EQ(as(Identity::stranger, [this] {
              platform::NftablesSink sink;
              platform::LinuxFirewall fw(options_, sink);
              Wfp probe(fw, programs_->settings);
              auto base = probe.is_guard_base_installed();
              return base && *base ? 0 : 1;
            }),
            0);

  // The machine restarts: the kernel forgets the table, the boot step renders it from the store.
  ASSERT_EQ(sh("nft delete table inet vuvo"), 0);
  EXPECT_EQ(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
  firewall_.emplace(options_, sink_);
  ASSERT_EQ(firewall_->boot_system(), 0u) << sink_.last_error();
  ASSERT_EQ(firewall_->end_boot_phase(), 0u);
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_EQ(as(Identity::service, [] { return tcp_connect(kControl, 443); }), 0);
}

TEST_F(WfpNetns, ProbeAfterAForeignFlushPutsTheKillSwitchBackBeforeItAnswers) {
  tun_ = open_tun();
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(kLuidBase + tun_index_));
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000));
  ASSERT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
  // Probes with nothing changed answer from the last comparison; the reload below must still show.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(wfp_->is_tunnel_protection_complete(), WfpResult<bool>(true));

  // Another program reloads the machine's firewall the usual way: the whole ruleset goes, the store
  // stays.
  ASSERT_EQ(sh("nft flush ruleset"), 0);
  ASSERT_EQ(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);

  // The round's probe must not call a connection protected that nothing protects any more.
  auto complete = wfp_->is_tunnel_protection_complete();
  ASSERT_TRUE(complete.has_value()) << complete.error();
  EXPECT_TRUE(*complete);
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_NE(ping(kControl), 0);
  EXPECT_EQ(as(Identity::service, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_NE(ruleset().find(key::kTunnelInterface.to_string()), std::string::npos);

  // The same for a table someone put back from an older store.
  ASSERT_EQ(sh("nft delete table inet vuvo"), 0);
  ASSERT_EQ(sh("nft add table inet vuvo && nft add chain inet vuvo gen_1"), 0);
  auto active = wfp_->is_guard_block_active();
  ASSERT_TRUE(active.has_value()) << active.error();
  EXPECT_TRUE(*active);
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
}

TEST_F(WfpNetns, ProbeAfterRulesTakenOutOfTheTablePutsThemBackBeforeItAnswers) {
  // The table and its generation chain survive each of these; only rules go.
  const std::string guard_rule_handle =
      "nft -a list chain inet vuvo ale_connect_v4 | sed -n 's/.*" + key::kGuardedOutboundV4.to_string() +
      ".*# handle \\([0-9]*\\).*/\\1/p'";
  const std::string foreign[] = {
      "nft flush table inet vuvo",
      "nft flush chain inet vuvo ale_connect_v4",
      "nft delete rule inet vuvo ale_connect_v4 handle $(" + guard_rule_handle + ")",
  };
  for (const auto& command : foreign) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
    ASSERT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
    // Probes with nothing changed answer from the last comparison; the change below must still show.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(wfp_->is_guard_base_installed(), WfpResult<bool>(true));
    ASSERT_EQ(sh(command), 0);
    ASSERT_NE(ruleset().find("chain gen_"), std::string::npos);
    ASSERT_EQ(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0) << "nothing blocks now";

    auto base = wfp_->is_guard_base_installed();
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_TRUE(*base);
    EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
    EXPECT_EQ(as(Identity::service, [] { return tcp_connect(kControl, 443); }), 0);
  }
}

// The number kept probe answers rest on: the same while nothing changed, a new one after every change
// a session could find (the kernel's ruleset, anyone's, the store's files and folder, the boot phase),
// and none while an earlier version's commit is in flight (such a session repairs first).
TEST_F(WfpNetns, ChangeNumberMovesWithEveryChangeASessionCouldFind) {
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
  const fs::path store = root_ / "var/lib/vuvo/wfp";
  const fs::path boot = root_ / "run/vuvo/boot-phase";
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a commit of ours", [&] { ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000)); }},
      {"a table of another program", [&] { ASSERT_EQ(sh("nft add table ip vuvo_other"), 0); }},
      {"our table flushed from outside", [&] { ASSERT_EQ(sh("nft flush table inet vuvo"), 0); }},
      {"the journal touched", [&] { ASSERT_EQ(sh("touch " + (store / "objects.journal").string()), 0); }},
      {"the store folder given away", [&] { ASSERT_EQ(sh("chown 65534 " + store.string()), 0); }},
      {"and given back", [&] { ASSERT_EQ(sh("chown 0 " + store.string()), 0); }},
      {"the boot phase begun", [&] { ASSERT_TRUE(files::replace_file(boot, "boot\n", {}, 0644)); }},
      {"and ended", [&] { ASSERT_TRUE(files::remove_file(boot)); }},
  };
  fs::create_directories(boot.parent_path());
  std::set<std::uint64_t> seen;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = firewall_->change_number();
    ASSERT_TRUE(before);
    ASSERT_EQ(firewall_->change_number(), before) << "nothing changed in between";
    seen.insert(*before);
    step.change();
    const auto after = firewall_->change_number();
    ASSERT_TRUE(after);
    EXPECT_FALSE(seen.contains(*after)) << "a number is never given again";
  }
  ASSERT_TRUE(files::replace_file(store / "objects.next", "{}", {}, 0644));
  EXPECT_EQ(firewall_->change_number(), std::nullopt);
  ASSERT_TRUE(files::remove_file(store / "objects.next"));
  EXPECT_TRUE(firewall_->change_number());
  // The flush above is put right by the next probe, kept answers or not.
  EXPECT_EQ(wfp_->is_guard_block_active(), WfpResult<bool>(true));
  EXPECT_NE(as(Identity::stranger, [] { return tcp_connect(kControl, 443); }), 0);
}

TEST_F(WfpNetns, ProgramCgroupsGoOnceEmptyAndNamedByNoFilter) {
  wfp_->store_user_session_address(kControl);
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_})) << sink_.last_error();
  const fs::path service = cgroup_of(self_);
  const fs::path desktop = cgroup_of(programs_->settings.desktop_program);
  const fs::path openvpn = cgroup_of(programs_->openvpn);  // named by no filter, but a process lives in it
  // A job group whose maker died without closing it, beneath the service's cgroup.
  const pid_t maker = ::fork();
  if (maker == 0) ::_exit(::mkdir((service / ("job-" + std::to_string(::getpid()) + "-0")).c_str(), 0755) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t resident = ::fork();
  if (resident == 0) {
    std::FILE* procs = std::fopen((openvpn / "cgroup.procs").c_str(), "w");
    const bool placed = procs && std::fprintf(procs, "%d\n", ::getpid()) > 0 && std::fclose(procs) == 0;
    (void)!::write(ready[1], placed ? "1" : "0", 1);
    ::pause();
    ::_exit(0);
  }
  char placed = 0;
  ASSERT_EQ(::read(ready[0], &placed, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(placed, '1');

  // Empty but named by the filters in force: a folder made again would not be the one the kernel's
  // rules hold, so it stays through every commit.
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000));
  EXPECT_TRUE(fs::exists(desktop));
  EXPECT_TRUE(fs::exists(service));

  wfp_->store_user_session_address(std::nullopt);
  ASSERT_TRUE(wfp_->reset_guard_filters());
  EXPECT_FALSE(fs::exists(desktop));
  EXPECT_FALSE(fs::exists(service)) << "the dead maker's job went first";
  EXPECT_TRUE(fs::exists(openvpn)) << "a process still lives in it";

  ::kill(resident, SIGKILL);
  ASSERT_EQ(::waitpid(resident, &status, 0), resident);
  for (int i = 0; i < 200 && fs::exists(openvpn); ++i) {
    EXPECT_EQ(firewall_->remove_unused_program_cgroups(), 0u);
    if (fs::exists(openvpn)) ::usleep(10000);  // the kernel empties the folder shortly after the reap
  }
  EXPECT_FALSE(fs::exists(openvpn));
}

TEST_F(WfpNetns, BootDenyBlocksOnlyInTheEmulatedBootPhase) {
  ASSERT_TRUE(wfp_->install_update_boot_deny()) << sink_.last_error();
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_}));
  EXPECT_EQ(*wfp_->is_update_boot_deny_installed(), true);
  const auto port = lo_port();
  EXPECT_EQ(as(Identity::service, [] { return tcp_connect(kControl, 443); }), 0);

  ASSERT_EQ(firewall_->boot_system(), 0u) << sink_.last_error();
  // Every outbound packet, the service's and loopback included.
  EXPECT_NE(as(Identity::service, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_NE(as(Identity::stranger, [port] { return tcp_connect(*parse_ipv4("127.0.0.1"), port); }), 0);
  EXPECT_EQ(*wfp_->is_update_boot_deny_installed(), true);

  ASSERT_EQ(firewall_->end_boot_phase(), 0u);
  EXPECT_EQ(as(Identity::service, [] { return tcp_connect(kControl, 443); }), 0);
  EXPECT_EQ(as(Identity::stranger, [port] { return tcp_connect(*parse_ipv4("127.0.0.1"), port); }), 0);
  EXPECT_EQ(*wfp_->is_update_boot_deny_installed(), true);
}

TEST_F(WfpNetns, MultihopExitOnlyThroughEntryAndEntryCarriesOnlyExitCiphertext) {
  tun_ = open_tun();
  const std::uint64_t luid = kLuidBase + tun_index_;
  ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{kControl, self_}));
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(kEntry, 51820, 40000));
  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(luid));
  ASSERT_TRUE(wfp_->apply_multihop_filters({luid, tun_index_, kExit, 51820, 40001, self_})) << sink_.last_error();
  EXPECT_EQ(*wfp_->is_multihop_protection_complete(), true);
  drain(tun_);

  // The exit lies on the veth link: even its own flow may not leave that way.
  EXPECT_EQ(as(Identity::service, [] { return udp_send(kExit, 51820, 40001); }), EPERM);
  EXPECT_FALSE(readable(udp51820_, 200));

  ASSERT_EQ(sh("ip -n " + ns_a_ + " route add 198.51.100.30/32 dev " + tun_name_), 0);
  EXPECT_EQ(as(Identity::service, [] { return udp_send(kExit, 51820, 40001); }), 0);
  EXPECT_TRUE(tun_delivers(tun_, kExit, 51820));
  // Anything else into the entry is refused, whoever sends it.
  EXPECT_EQ(as(Identity::service, [] { return udp_send(kExit, 51820, 40002); }), EPERM);
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kTunPeer, 5000, 0); }), EPERM);
  // The entry's own endpoint flow is untouched.
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kEntry, 51820, 40000); }), 0);

  ASSERT_TRUE(wfp_->remove_multihop_filters());
  EXPECT_EQ(as(Identity::stranger, [] { return udp_send(kTunPeer, 5000, 0); }), 0);
}

}  // namespace
}  // namespace vuvo::wfp
