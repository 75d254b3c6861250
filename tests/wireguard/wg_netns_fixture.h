#pragma once
// Two network namespaces linked by one veth pair: "client" (the machine, with a physical default route
// of metric 0) and "provider" (the "internet": the server peer, a real wireguard-go configured with
// `wg`, the control API's TLS server on a public-looking address and the DNS responders). The test thread works inside the client namespace;
// everything is removed in TearDown, also after a failure.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fixtures/netns.h"
#include "fixtures/wg_keys.h"
#include "fixtures/tls/tls_server.h"
#include "platform/dns_settings.h"
#include "platform/ip_helper.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/wireguard_driver.h"
#include "platform/wireguard_go_pin.h"
#include "support/hex.h"

namespace vuvo::wgtest {

namespace fs = std::filesystem;

using vuvo::testing::capture;
using vuvo::testing::sh;

// Addresses of the test topology (all inside the test's namespaces).
inline constexpr const char* kClientPhysical = "198.51.100.2";
inline constexpr const char* kProviderPhysical = "198.51.100.1";  // also the machine's resolver
inline constexpr const char* kServerEndpoint = "198.51.100.4";    // what the test resolvers answer
inline constexpr const char* kServerTunnel = "10.66.0.1";
inline constexpr const char* kClientTunnel = "10.66.0.2";
inline constexpr const char* kControl = "185.66.0.10";  // the control API, on the provider's side
inline constexpr std::uint16_t kServerPort = 51820;
inline constexpr const char* kControlHost = "api.vuvo.example";

using testing::KeyPair;
using testing::make_keys;

inline std::array<std::uint8_t, 32> key_bytes(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  auto bytes = from_hex(hex);
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// wireguard-go as the server peer in the calling thread's namespace, set up with wg: it knows only the
// client's key, for the client's tunnel address.
inline void start_server_peer_in_this_namespace(platform::ProcessLauncher& launcher, const std::string& name,
                                                const fs::path& key_file, const KeyPair& server,
                                                const KeyPair& client, std::unique_ptr<platform::Job>& job,
                                                std::unique_ptr<platform::Process>& process) {
  auto created = launcher.create_job();
  ASSERT_TRUE(created.has_value());
  job = std::move(*created);
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/wireguard-go";
  spec.arguments = {"-f", name};
  auto started = launcher.start(spec, job.get());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  process = std::move(*started);
  for (int i = 0; i < 500 && !fs::exists("/var/run/wireguard/" + name + ".sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::FILE* f = std::fopen(key_file.c_str(), "w");
  std::fprintf(f, "%s\n", server.private_b64.c_str());
  std::fclose(f);
  testing::configure_wireguard_server("", name, key_file, kServerPort, client.public_b64, kClientTunnel,
                                      kServerTunnel);
}

// The client side's configuration: one peer, the server, carrying everything.
inline platform::WireGuardConfiguration client_configuration_for(const KeyPair& client, const KeyPair& server,
                                                                 const char* endpoint, std::uint16_t listen_port) {
  platform::WireGuardConfiguration c;
  auto priv = key_bytes(client.private_hex);
  c.private_key = SecretBytes(std::span<const std::uint8_t>(priv));
  c.listen_port = listen_port;
  platform::WireGuardPeerSettings peer;
  peer.public_key = key_bytes(server.public_hex);
  peer.endpoint = EndpointAddress{*parse_ipv4(endpoint), kServerPort};
  peer.allowed_ips.push_back({IpAddress{Ipv4{}}, 0});
  c.peers.push_back(std::move(peer));
  return c;
}

class WireGuardNetns : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    id_ = std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(
        net_.create("wg", id_, {std::string(kClientPhysical) + "/24"},
                    {std::string(kProviderPhysical) + "/24", std::string(kServerEndpoint) + "/24"}));
    client_ns_ = net_.client;
    provider_ns_ = net_.provider;
    phys_ = net_.client_link;
    // The physical default route with metric 0, as real machines have it.
    ASSERT_EQ(sh("ip -n " + client_ns_ + " route add default via " + std::string(kProviderPhysical) +
                 " dev " + phys_ + " metric 0"), 0);

    root_ = fs::temp_directory_path() / ("vuvo-wg-" + id_ + "-" + random_.hex(4));
    fs::create_directories(root_);
    // The veth end counts as hardware for the interface table (it has no device behind it).
    fs::create_directories(root_ / "etc" / "vuvo");
    std::FILE* f = std::fopen((root_ / "etc" / "vuvo" / "physical-interfaces").c_str(), "w");
    std::fprintf(f, "%s\n", phys_.c_str());
    std::fclose(f);
    // The machine's resolver lies on the physical link.
    f = std::fopen((root_ / "etc" / "resolv.conf").c_str(), "w");
    std::fprintf(f, "nameserver %s\n", kProviderPhysical);
    std::fclose(f);

    launcher_ = platform::make_linux_process_launcher();
    server_keys_ = make_keys();
    client_keys_ = make_keys();
    ASSERT_EQ(server_keys_.private_hex.size(), 64u);
    start_server_peer();
    start_https_server();

    enter(client_ns_);
    in_client_ = true;
    ip_helper_ = platform::make_ip_helper(platform::ip_helper_settings_for(root_));
    dns_settings_ = platform::make_dns_settings(root_);
    platform::LinuxWireGuardSettings settings;
    settings.root = root_;
    settings.dns_settings = dns_settings_.get();
    driver_ = platform::make_linux_wireguard_driver(*launcher_, *ip_helper_, random_, settings);
    service_dir_ = root_ / "service";
    fs::create_directories(service_dir_);
    fs::copy_file(shipped_program(), service_dir_ / "wireguard-go");
  }

  void TearDown() override {
    driver_.reset();
    dns_settings_.reset();
    ip_helper_.reset();
    control_host_.reset();
    if (server_job_) server_job_->close();
    server_process_.reset();
    server_job_.reset();
    net_.remove();
    std::error_code ec;
    fs::remove(fs::path("/var/run/wireguard") / (server_name() + ".sock"), ec);
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  static fs::path shipped_program() {
    // The build ships the program beside the service; the test binaries live under the same tree.
    for (fs::path dir = fs::canonical("/proc/self/exe").parent_path(); dir != dir.root_path();
         dir = dir.parent_path()) {
      if (fs::exists(dir / "bin" / "wireguard-go")) return dir / "bin" / "wireguard-go";
    }
    return "/usr/bin/wireguard-go";
  }

  std::string server_name() const { return "wgs" + id_; }

  void enter(const std::string& ns) { testing::enter_namespace(ns); }

  std::string in_provider(const std::string& command) const {
    return "ip netns exec " + provider_ns_ + " " + command;
  }

  // wireguard-go as the provider's server, set up with wg.
  void start_server_peer() {
    enter(provider_ns_);
    start_server_peer_in_this_namespace(*launcher_, server_name(), root_ / "server.key", server_keys_, client_keys_,
                                        server_job_, server_process_);
    ASSERT_EQ(sh("ip addr add " + std::string(kControl) + "/32 dev lo"), 0);
  }

  // The control API: the TLS fixture inside the provider namespace. It listens on the namespace's
  // loopback; the provider's own nftables table sends the public control address there.
  void start_https_server() {
    enter(provider_ns_);
    control_host_ = std::make_unique<testing::TlsHost>(kControlHost);
    ca_file_ = control_host_->ca_file;
    control_host_->server.on([this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(answers_mutex_);
      ++https_requests_;
      last_remote_ = request.remote_addr;
      if (request.method == "POST") {
        response.status = configuration_status_;
        response.set_content(configuration_body_, "application/json");
      } else {
        response.set_content(public_ip_body_, "application/json");
      }
    });
    const std::string nat = "table ip vuvowgtest {\n chain pre {\n  type nat hook prerouting priority -100;\n  ip daddr " +
                            std::string(kControl) + " tcp dport 443 dnat to 127.0.0.1:" +
                            std::to_string(control_host_->server.port()) + "\n }\n}\n";
    ASSERT_EQ(sh("sysctl -qw net.ipv4.conf.all.route_localnet=1"), 0);
    ASSERT_EQ(sh("printf '%s' '" + nat + "' | nft -f -"), 0);
  }

  void set_public_ip_body(std::string body) {
    std::lock_guard lock(answers_mutex_);
    public_ip_body_ = std::move(body);
  }
  void serve_configuration(int status, std::string body) {
    std::lock_guard lock(answers_mutex_);
    configuration_status_ = status;
    configuration_body_ = std::move(body);
  }
  std::string last_remote() {
    std::lock_guard lock(answers_mutex_);
    return last_remote_;
  }

  void stop_server_peer() {
    server_job_->close();
    server_process_.reset();
  }

  platform::WireGuardConfiguration client_configuration(std::uint16_t listen_port) const {
    return client_configuration_for(client_keys_, server_keys_, kProviderPhysical, listen_port);
  }

  bool device_exists(const std::string& name) const { return sh("ip link show dev " + name) == 0; }
  int wireguard_go_count() const {
    // Processes of the driver run from the service folder copy.
    return std::atoi(capture("pgrep -c -f '^" + (service_dir_ / "wireguard-go").string() + "'").c_str());
  }

  testing::LinkedNamespaces net_;
  std::string id_, client_ns_, provider_ns_, phys_;  // net_'s, by the names the tests use
  bool in_client_ = false;
  fs::path root_, service_dir_, ca_file_;
  platform::SystemRandom random_;
  std::unique_ptr<platform::ProcessLauncher> launcher_;
  std::unique_ptr<platform::Job> server_job_;
  std::unique_ptr<platform::Process> server_process_;
  KeyPair server_keys_, client_keys_;
  std::unique_ptr<testing::TlsHost> control_host_;
  std::mutex answers_mutex_;
  std::atomic<int> https_requests_{0};
  std::string last_remote_;
  std::string public_ip_body_ = R"({"public_ip":"185.66.0.77"})";
  int configuration_status_ = 404;
  std::string configuration_body_;
  std::unique_ptr<platform::IpHelper> ip_helper_;
  std::unique_ptr<platform::DnsSettings> dns_settings_;
  std::unique_ptr<platform::WireGuardDriver> driver_;
};

}  // namespace vuvo::wgtest
