// A peer that is not on the client's own link: client, router and server namespaces linked by veth
// pairs, the server's wireguard-go one hop behind the router. With the tunnel's default route in
// place, wireguard-go's own packets to the server must still leave by the physical link.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "wireguard/wg_netns_fixture.h"

namespace vuvo::wgtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClientLink = "198.51.100.2";
constexpr const char* kRouterClientSide = "198.51.100.1";
constexpr const char* kRouterServerSide = "203.0.113.1";
constexpr const char* kRemoteServer = "203.0.113.4";

// Builds its own three namespaces instead of deriving from WireGuardNetns, but shares that file's
// helpers for the server peer, the client configuration and the shipped program. SetUp starts the
// server in its namespace and then moves the thread to the client's, where the driver is made and
// the tests run. The tests watch the policy rule that comes with an adapter, and that it goes
// again.
class WireGuardRemoteEndpointNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    id_ = std::to_string(::getpid());
    for (const char* prefix : {"wec", "wer", "wes"}) {
      // Stored before the command runs, so TearDown also tries to delete a namespace whose
      // creation failed. The order fixes the indexes used below: client, router, server.
      namespaces_.push_back(prefix + id_);
      ASSERT_EQ(sh("ip netns add " + namespaces_.back()), 0);
    }
    const std::string& client = namespaces_[0];
    const std::string& router = namespaces_[1];
    const std::string& server = namespaces_[2];
    phys_ = "wev" + id_;
    // The far end is created directly in the router's namespace, so neither end ever appears in
    // the namespace the test started from.
    ASSERT_EQ(sh("ip -n " + client + " link add " + phys_ + " type veth peer name wer0" + id_ + " netns " + router), 0);
    ASSERT_EQ(sh("ip -n " + server + " link add wes0" + id_ + " type veth peer name wer1" + id_ + " netns " + router), 0);
    auto run = [](const std::string& ns, const std::string& command) { return sh("ip -n " + ns + " " + command); };
    ASSERT_EQ(run(client, "addr add " + std::string(kClientLink) + "/24 dev " + phys_), 0);
    ASSERT_EQ(run(router, "addr add " + std::string(kRouterClientSide) + "/24 dev wer0" + id_), 0);
    ASSERT_EQ(run(router, "addr add " + std::string(kRouterServerSide) + "/24 dev wer1" + id_), 0);
    ASSERT_EQ(run(server, "addr add " + std::string(kRemoteServer) + "/24 dev wes0" + id_), 0);
    for (const auto& [ns, dev] : {std::pair{client, phys_}, std::pair{router, "wer0" + id_},
                                  std::pair{router, "wer1" + id_}, std::pair{server, "wes0" + id_}}) {
      ASSERT_EQ(run(ns, "link set lo up"), 0);
      // The links must be up before the default routes are added, since the kernel rejects a
      // gateway it cannot reach.
      ASSERT_EQ(run(ns, "link set " + dev + " up"), 0);
    }
    ASSERT_EQ(sh("ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1"), 0);
    ASSERT_EQ(run(client, "route add default via " + std::string(kRouterClientSide) + " dev " + phys_ + " metric 0"), 0);
    ASSERT_EQ(run(server, "route add default via " + std::string(kRouterServerSide)), 0);

    // Remembers the starting namespace before enter() moves the thread, so that TearDown can
    // return to it.
    home_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    root_ = fs::temp_directory_path() / ("vuvo-wge-" + id_ + "-" + random_.hex(4));
    fs::create_directories(root_ / "etc" / "vuvo");
    std::FILE* f = std::fopen((root_ / "etc" / "vuvo" / "physical-interfaces").c_str(), "w");
    std::fprintf(f, "%s\n", phys_.c_str());
    std::fclose(f);

    launcher_ = platform::make_linux_process_launcher();
    server_keys_ = make_keys();
    client_keys_ = make_keys();
    // 64 hex digits are 32 bytes. key_bytes() turns any other length into zeros, which would only
    // show up later as a missing handshake.
    ASSERT_EQ(server_keys_.private_hex.size(), 64u);
    start_server(server);

    // Child processes inherit the thread's namespace, so the driver's wireguard-go will run in the
    // client's.
    enter(client);
    ip_helper_ = platform::make_ip_helper(platform::ip_helper_settings_for(root_));
    platform::LinuxWireGuardSettings settings;
    settings.root = root_;
    driver_ = platform::make_linux_wireguard_driver(*launcher_, *ip_helper_, random_, settings);
    fs::create_directories(root_ / "service");
    fs::copy_file(WireGuardNetns::shipped_program(), root_ / "service" / "wireguard-go");
  }

  // Also runs after a skipped or half-finished SetUp, hence the checks for what exists. The driver
  // goes before the IP helper it was built with, and the thread leaves the client namespace before
  // the names are deleted, as a namespace lives on while a thread is in it.
  void TearDown() override {
    driver_.reset();
    ip_helper_.reset();
    if (server_job_) server_job_->close();
    server_process_.reset();
    server_job_.reset();
    if (home_ns_ >= 0) {
      ::setns(home_ns_, CLONE_NEWNET);
      ::close(home_ns_);
    }
    for (const auto& ns : namespaces_) sh("ip netns del " + ns);
    std::error_code ec;
    // Network namespaces do not separate files, so the server's socket lies in the machine's
    // shared folder and outlives the namespace.
    fs::remove(fs::path("/var/run/wireguard") / (server_name() + ".sock"), ec);
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  std::string server_name() const { return "wge" + id_; }

  // Moves only the calling thread. Sockets opened and processes started afterwards belong to the
  // new namespace; existing sockets stay where they were made.
  void enter(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
  }

  void start_server(const std::string& ns) {
    enter(ns);
    start_server_peer_in_this_namespace(*launcher_, server_name(), root_ / "server.key", server_keys_, client_keys_,
                                        server_job_, server_process_);
  }

  // Counts in the thread's current namespace, so it is meaningful only from the client's. With no
  // match grep prints 0.
  static int mark_rules() { return std::atoi(capture("ip rule show | grep -c fwmark").c_str()); }

  std::string id_, phys_;
  std::vector<std::string> namespaces_;
  // Stays -1 when SetUp stops early, which tells TearDown that there is no namespace to return to.
  int home_ns_ = -1;
  fs::path root_;
  platform::SystemRandom random_;
  std::unique_ptr<platform::ProcessLauncher> launcher_;
  std::unique_ptr<platform::Job> server_job_;
  std::unique_ptr<platform::Process> server_process_;
  KeyPair server_keys_, client_keys_;
  std::unique_ptr<platform::IpHelper> ip_helper_;
  std::unique_ptr<platform::WireGuardDriver> driver_;
};

TEST_F(WireGuardRemoteEndpointNetns, HandshakesBesideTheTunnelsDefaultRouteAndLeavesNoRuleBehind) {
  auto library = driver_->load(root_ / "service" / "wireguard-go", platform::kWireGuardProgramSha256);
  ASSERT_TRUE(library.has_value()) << library.error().code;
  auto adapter = (*library)->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_TRUE(adapter.has_value()) << adapter.error().code << " " << adapter.error().message;
  auto& a = **adapter;
  // A fresh namespace has no fwmark rule, so this one came with the adapter, before it was
  // configured or raised.
  EXPECT_EQ(mark_rules(), 1);
  ASSERT_TRUE(a.set_configuration(client_configuration_for(client_keys_, server_keys_, kRemoteServer, 0)).has_value());
  ASSERT_TRUE(a.set_state(platform::WireGuardAdapterState::up).has_value());

  // What the connection routine does: the tunnel address and the AllowedIPs default route.
  auto index = ip_helper_->luid_to_index(a.luid());
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE(ip_helper_->create_unicast_address(a.luid(), *parse_ipv4(kClientTunnel), 32).has_value());
  // Prefix length 0 with no gateway: everything goes into the tunnel, the server's own endpoint
  // address included.
  ASSERT_TRUE(ip_helper_->create_route({Ipv4{}, 0, Ipv4{}, *index, 0}).has_value());
  // A plain lookup for the endpoint must now choose the tunnel. Only then does a working handshake
  // prove that wireguard-go's own packets are routed differently from the rest.
  ASSERT_EQ(*ip_helper_->best_interface(*parse_ipv4(kRemoteServer)), *index)
      << "the default route does not lead into the tunnel, so this test shows nothing";

  // If the encrypted packets followed the default route they would go back into the tunnel, and
  // this ping would get no answer.
  EXPECT_EQ(sh("ping -c 1 -W 3 " + std::string(kServerTunnel)), 0);
  auto peers = a.peers();
  ASSERT_TRUE(peers.has_value());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_NE(peers->front().last_handshake, 0u);

  a.close();
  // Deleting a device removes its routes but not a rule that matches on a mark, so close() has to
  // take the rule away itself.
  EXPECT_EQ(mark_rules(), 0);
}

TEST_F(WireGuardRemoteEndpointNetns, AFailedCreationLeavesNoRuleBehind) {
  auto library = driver_->load(root_ / "service" / "wireguard-go", platform::kWireGuardProgramSha256);
  ASSERT_TRUE(library.has_value()) << library.error().code;
  // The adapter's record cannot be written: creation fails after the device and its rule were made.
  fs::create_directories(root_ / "run" / "vuvo");
  // A plain file stands where the records' folder belongs. This stops root as well, which missing
  // write permissions would not.
  std::FILE* f = std::fopen((root_ / "run" / "vuvo" / "wireguard").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto adapter = (*library)->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_FALSE(adapter.has_value());
  // The message pins down the step that failed. An earlier failure might come before the rule was
  // made, and the count of zero would then show nothing.
  EXPECT_EQ(adapter.error().message, "adapter identity not recorded");
  EXPECT_EQ(mark_rules(), 0);
}

}  // namespace
}  // namespace vuvo::wgtest
