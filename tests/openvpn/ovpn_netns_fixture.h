/*
 * Builds a small network for a gtest case and takes it down again. SetUp creates two linked
 * namespaces and the key files, moves the calling thread into the provider namespace to start the
 * servers and the control API, then moves it into the client namespace, where the test body runs.
 * Child processes and sockets belong to the namespace that was current when they were made, so
 * this order decides which side they are on. The HTTPS handlers read the tunnel password and
 * append caller addresses under mutex_, while the test reads those addresses from its own thread.
 */
#pragma once
// The OpenVPN test topology: a "client" namespace (the machine) and a "provider" namespace (the
// internet) linked by one veth pair. The provider runs Debian's openvpn as a UDP server and a TCP
// server (PKI made at test time), and the control API over HTTPS on a public-looking address that the
// client reaches directly before the tunnel and through the tunnel afterwards. The test thread works
// inside the client namespace; TearDown removes everything, also after a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fixtures/netns.h"
#include "fixtures/tls/test_ca.h"
#include "platform/process.h"
#include "platform/random.h"

namespace vuvo::ovpntest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vuvo::testing::capture;
using vuvo::testing::sh;

inline void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

inline constexpr const char* kClientPhysical = "198.18.7.2";
inline constexpr const char* kProviderPhysical = "198.18.7.1";  // the OpenVPN server
inline constexpr const char* kControl = "185.66.7.10";          // the control API
inline constexpr const char* kControlHost = "api.vuvo.example";
inline constexpr const char* kEgress = "185.66.7.99";  // what the control API reports
inline constexpr const char* kTunnelUser = "vpn-user";
// The value in memory is pa"ss\w0rd. Its quote and backslash mean that a login succeeds only when
// the text survives being escaped and unescaped on its way through the JSON answer.
inline constexpr const char* kTunnelPassword = "pa\"ss\\w0rd";

class OpenVpnNetns : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (::access("/usr/sbin/openvpn", X_OK) != 0) GTEST_SKIP() << "openvpn is not installed";
    // The process id in the names keeps test processes that run side by side apart. Linux allows
    // 15 characters for an interface name, so "ovp" plus a seven-digit id still fits.
    id_ = std::to_string(::getpid());
    client_ns_ = "ovc" + id_;
    provider_ns_ = "ovs" + id_;
    phys_ = "ovp" + id_;
    const std::string peer = "ovr" + id_;
    ASSERT_EQ(sh("ip netns add " + client_ns_), 0);
    ASSERT_EQ(sh("ip netns add " + provider_ns_), 0);
    ASSERT_EQ(sh("ip -n " + client_ns_ + " link add " + phys_ + " type veth peer name " + peer + " netns " +
                 provider_ns_),
              0);
    ASSERT_EQ(sh("ip -n " + client_ns_ + " addr add " + std::string(kClientPhysical) + "/24 dev " + phys_),
              0);
    ASSERT_EQ(sh("ip -n " + provider_ns_ + " addr add " + std::string(kProviderPhysical) + "/24 dev " + peer),
              0);
    ASSERT_EQ(sh("ip -n " + provider_ns_ + " addr add " + std::string(kControl) + "/32 dev lo"), 0);
    for (const auto& [ns, dev] : {std::pair{client_ns_, phys_}, std::pair{provider_ns_, peer}}) {
      ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
      ASSERT_EQ(sh("ip -n " + ns + " link set " + dev + " up"), 0);
    }
    ASSERT_EQ(sh("ip -n " + client_ns_ + " route add default via " + std::string(kProviderPhysical) +
                 " dev " + phys_ + " metric 0"),
              0);

    // Opened before the first enter, because TearDown needs this descriptor to bring the thread
    // back to where it started.
    home_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    root_ = fs::temp_directory_path() / ("vuvo-ovpn-" + id_ + "-" + random_.hex(4));
    fs::create_directories(root_ / "etc" / "vuvo");
    write_text(root_ / "etc" / "vuvo" / "physical-interfaces", phys_ + "\n");
    launcher_ = platform::make_linux_process_launcher();
    make_pki();
    enter(provider_ns_);
    start_servers();
    start_control_api();
    enter(client_ns_);
    // Let the link settle before the tables are read.
    for (int i = 0; i < 100 && sh("ping -c1 -W1 " + std::string(kControl)) != 0; ++i)
      std::this_thread::sleep_for(20ms);
  }

  // gtest runs this after a skipped or failed SetUp too, hence the test on each resource. The
  // listener is stopped and its thread joined before https_ is reset, since that thread is running
  // inside the server object.
  void TearDown() override {
    if (https_) https_->stop();
    if (https_thread_.joinable()) https_thread_.join();
    https_.reset();
    stop_servers();
    if (home_ns_ >= 0) {
      ::setns(home_ns_, CLONE_NEWNET);
      ::close(home_ns_);
    }
    // Deleting a named namespace removes the name, but the kernel keeps the namespace while a
    // process or thread is still in it. That is why the servers are stopped and this thread has
    // gone home first.
    if (!client_ns_.empty()) sh("ip netns del " + client_ns_);
    if (!provider_ns_.empty()) sh("ip netns del " + provider_ns_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // setns moves the calling thread alone. Threads and processes started from it afterwards inherit
  // the new namespace.
  void enter(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
  }

  void make_pki() {
    certificate_ = ca_.issue({"server.vuvo.example", kControlHost});
    write_text(root_ / "ca.pem", ca_.cert_pem());
    write_text(root_ / "server.pem", certificate_.cert_pem);
    write_text(root_ / "server-key.pem", certificate_.key_pem);
    ::chmod((root_ / "server-key.pem").c_str(), 0600);
    write_text(root_ / "expected-credentials", std::string(kTunnelUser) + "\n" + kTunnelPassword + "\n");
    // With via-file, openvpn passes a temporary file with the user name and the password on two
    // lines as $1, and exit status 0 accepts the login. cmp -s gives 0 when that file equals
    // expected-credentials byte for byte.
    write_text(root_ / "auth.sh",
               "#!/bin/sh\nexec cmp -s \"$1\" " + (root_ / "expected-credentials").string() + "\n");
    ::chmod((root_ / "auth.sh").c_str(), 0755);
  }

  std::string server_config(const std::string& proto, const std::string& dev,
                            const std::string& subnet) const {
    const std::string r = root_.string();
    return "dev " + dev + "\ndev-type tun\nproto " + proto + "\nlocal " + kProviderPhysical +
           "\nport 1194\n" + "server " + subnet + " 255.255.255.0\ntopology subnet\nca " + r +
           "/ca.pem\ncert " + r + "/server.pem\nkey " + r +
           "/server-key.pem\ndh none\nverify-client-cert none\n" +
           "username-as-common-name\nscript-security 2\nauth-user-pass-verify " + r + "/auth.sh via-file\n" +
           "push \"dhcp-option DNS 10.8.0.53\"\npush \"dhcp-option DNS 10.8.0.53\"\n" +
           "push \"dhcp-option DNS 9.9.9.9\"\nkeepalive 10 60\ndata-ciphers AES-256-GCM\nverb 3\n";
  }

  void start_server(const std::string& name, const std::string& config) {
    write_text(root_ / (name + ".conf"), config);
    auto job = launcher_->create_job();
    ASSERT_TRUE(job.has_value());
    platform::ProcessSpec spec;
    spec.program = "/usr/sbin/openvpn";
    spec.arguments = {"--config", (root_ / (name + ".conf")).string(), "--log",
                      (root_ / (name + ".log")).string()};
    auto process = launcher_->start(spec, job->get());
    ASSERT_TRUE(process.has_value()) << process.error().code;
    // Stored before the wait for readiness, so that stop_servers also reaches a server that never
    // gets ready.
    server_jobs_.push_back(std::move(*job));
    server_processes_.push_back(std::move(*process));
    for (int i = 0; i < 300; ++i) {
      if (capture("cat " + (root_ / (name + ".log")).string() + " 2>/dev/null")
              .find("Initialization Sequence Completed") != std::string::npos)
        return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "server " << name
           << " did not start: " << capture("cat " + (root_ / (name + ".log")).string() + " 2>/dev/null");
  }

  void start_servers() {
    // Both servers can listen on port 1194 of the same address because one uses UDP and the other
    // TCP. Cutting the id to six characters gives device names of at most ten.
    start_server("udp", server_config("udp", "ovsu" + id_.substr(0, 6), "10.8.0.0"));
    start_server("tcp", server_config("tcp-server", "ovst" + id_.substr(0, 6), "10.9.0.0"));
  }

  // May run twice: the lists are empty the second time. A test that stops the servers itself
  // relies on this when TearDown follows.
  void stop_servers() {
    for (auto& job : server_jobs_) job->close();
    server_processes_.clear();
    server_jobs_.clear();
  }

  // The profile the control API hands out: the authority, the server and a cipher; the service adds
  // the rest.
  std::string client_profile() const {
    std::string pem = ca_.cert_pem();
    while (!pem.empty() && pem.back() == '\n') pem.pop_back();
    return "<ca>\n" + pem + "\n</ca>\nremote " + kProviderPhysical + " 1194\ndata-ciphers AES-256-GCM\n";
  }

  // Escapes quotes, backslashes and newlines, which is what PEM text and the credentials need;
  // other control characters pass through unchanged.
  static std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out.push_back(c);
    }
    return out + "\"";
  }

  void start_control_api() {
    https_ = std::make_unique<httplib::SSLServer>((root_ / "server.pem").c_str(),
                                                  (root_ / "server-key.pem").c_str());
    https_->Post(".*/configuration", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string protocol =
          request.body.find("openvpn_tcp") != std::string::npos ? "openvpn_tcp" : "openvpn_udp";
      std::lock_guard lock(mutex_);
      response.set_content(
          "{\"protocol\":\"" + protocol + "\",\"config_format\":\"openvpn\",\"configuration\":" +
              json_text(client_profile()) + ",\"credentials\":{\"username\":" + json_text(kTunnelUser) +
              ",\"password\":" + json_text(tunnel_password_) + "}}",
          "application/json");
    });
    https_->Get(".*/public-ip", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      public_ip_sources_.push_back(request.remote_addr);
      response.set_content(std::string("{\"public_ip\":\"") + kEgress + "\"}", "application/json");
    });
    // Binding on the calling thread puts the socket in the provider namespace and lets a failure
    // reach the test; the new thread has only the accept loop to run.
    ASSERT_TRUE(https_->bind_to_port(kControl, 443));
    https_thread_ = std::thread([this] { https_->listen_after_bind(); });
  }

  bool device_exists(const std::string& name) const { return sh("ip link show dev " + name) == 0; }

  std::string id_, client_ns_, provider_ns_, phys_;
  int home_ns_ = -1;
  fs::path root_;
  platform::SystemRandom random_;
  std::unique_ptr<platform::ProcessLauncher> launcher_;
  std::vector<std::unique_ptr<platform::Job>> server_jobs_;
  std::vector<std::unique_ptr<platform::Process>> server_processes_;
  testing::TestCa ca_;
  testing::ServerCertificate certificate_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::thread https_thread_;
  std::mutex mutex_;
  // Read for each configuration request, so changing it before a connect hands out a password that
  // auth.sh refuses.
  std::string tunnel_password_ = kTunnelPassword;
  std::vector<std::string> public_ip_sources_;
};

}  // namespace vuvo::ovpntest
