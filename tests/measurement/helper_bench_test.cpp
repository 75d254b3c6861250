// Benchmark, printed and not judged: the helper's measured rate through its own user-space tunnel
// beside a plain download over the kernel's TCP through a wireguard-go client, in the same
// namespaces and against the same server and speed-test host, in the same run.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "fixtures/speedtest/speedtest_world.h"

namespace vuvo::speedtest {
namespace {

class HelperBench : public SpeedtestWorld {
 protected:
  void TearDown() override {
    if (client_wg_ > 0) {
      ::kill(client_wg_, SIGTERM);
      ::waitpid(client_wg_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(fs::path("/var/run/wireguard") / ("stw" + id_ + ".sock"), ec);
    SpeedtestWorld::TearDown();
  }

  // A wireguard-go client in the client namespace with the helper's key and tunnel address.
  void start_client_peer() {
    const std::string name = "stw" + id_;
    client_wg_ = start_wireguard_go(client_ns_, name);
    const fs::path key = folder_.write("client.key", helper_keys_.private_b64 + "\n");
    const std::string in_client = "ip netns exec " + client_ns_ + " ";
    ASSERT_EQ(sh(in_client + "wg set " + name + " private-key " + key.string() + " peer " +
                 server_keys_.public_b64 + " endpoint " + kServerPhysical + ":" + std::to_string(kWgPort) +
                 " allowed-ips " + kServerTunnel + "/32"),
              0);
    ASSERT_EQ(sh(in_client + "ip addr add " + std::string(kHelperTunnel) + "/24 dev " + name), 0);
    ASSERT_EQ(sh(in_client + "ip link set " + name + " mtu 1280 up"), 0);
  }

  pid_t client_wg_ = -1;
};

TEST_F(HelperBench, HelperRateBesideAPlainDownloadThroughWireguardGo) {
  const HelperRun run = run_helper(input_line());
  const auto r = nlohmann::json::parse(run.lines().empty() ? "{}" : run.lines().back(), nullptr, false);
  ASSERT_TRUE(r.is_object() && r.contains("mbps")) << run.out;
  const double helper = r.at("mbps").get<double>();

  ASSERT_NO_FATAL_FAILURE(start_client_peer());
  ASSERT_NO_FATAL_FAILURE(enter(client_ns_));
  httplib::SSLClient client(kHost, 443);
  client.set_hostname_addr_map({{kHost, kServerTunnel}});
  client.set_ca_cert_path(ca_file_.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(30, 0);
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    auto res = client.Get("/download?bytes=67108864", {{"Authorization", "Bearer test-token-0123456789"}},
                          [&](const char*, std::size_t n) {
                            bytes += n;
                            return true;
                          });
    ASSERT_TRUE(res) << httplib::to_string(res.error());
  }
  const double plain = static_cast<double>(bytes) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 1e6;
  ASSERT_EQ(::setns(net_.home, CLONE_NEWNET), 0);
  std::printf("bench: helper %.1f MB/s (%s, %s), plain download through wireguard-go %.1f MB/s, ratio %.2f\n",
              helper, r.at("status").get<std::string>().c_str(), r.value("stop_reason", "").c_str(), plain,
              helper / plain);
}

}  // namespace
}  // namespace vuvo::speedtest
