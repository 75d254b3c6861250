// The service's throughput runner with the real helper: two candidates measured through the helper's
// own tunnels against a wireguard-go server, reported as the desktop program would read them.
#include <gtest/gtest.h>

#include "fixtures/speedtest/speedtest_world.h"
#include "manager/test_state.h"
#include "support/files.h"
#include "throughput_service/runner.h"

namespace vuvo::speedtest {
namespace {

using namespace std::chrono_literals;

// The grants of the world: every location is served by the one wireguard-go server.
class WorldServices final : public throughput_service::ThroughputServices {
 public:
  WorldServices(const Keys& helper, const Keys& server) : helper_(helper), server_(server) {}
  vuvo::Result<throughput_service::HelperInput> fetch_helper_tunnel_config(std::string_view location,
                                                                           const SecretText&) override {
    // The order of the calls is kept, so the test can compare it with the order of the job's
    // candidates.
    fetched.emplace_back(location);
    throughput_service::HelperInput in;
    // The configuration is seen from the helper: its own private key goes with the server's public
    // key, so swapping the two constructor arguments would break the handshake.
    in.private_key = SecretText(helper_.private_hex);
    in.public_key = SecretText(server_.public_hex);
    in.endpoint = std::string(kServerPhysical) + ":" + std::to_string(kWgPort);
    in.address = kHelperTunnel;
    in.dns = {kServerTunnel};
    return in;
  }
  std::optional<std::vector<std::uint32_t>> list_physical_interfaces() override {
    return std::vector<std::uint32_t>{2};
  }
  std::optional<std::vector<manager::DefaultRoute>> scan_route_table(
      const std::vector<std::uint32_t>&) override {
    return std::vector<manager::DefaultRoute>{{2, 100}};
  }
  bool is_idle_without_protection() override { return true; }
  bool has_update_guard_intent() override { return false; }
  std::vector<std::string> fetched;

 private:
  Keys helper_, server_;
};

class ServiceRunnerNetns : public SpeedtestWorld {};

TEST_F(ServiceRunnerNetns, MeasuresTwoCandidatesWithTheRealHelper) {
  testing::TempFolder service_dir;
  const fs::path helper = service_dir.path() / "vuvo-throughput-helper";
  fs::copy_file(build_program("vuvo-throughput-helper-test"), helper);
  // The permissions are replaced as a whole, which gives mode 0711: the owner has full access and
  // everyone else may just execute.
  fs::permissions(helper, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  throughput_service::RunnerSettings settings;
  // The digest comes from the copy that will be started, so it is taken after that copy is in
  // place.
  settings.helper_sha256 = *sha256_file(helper);
  ::setenv("VUVO_TEST_SPEEDTEST_HOST", kHost, 1);
  ::setenv("VUVO_TEST_SPEEDTEST_CA", ca_file_.c_str(), 1);

  WorldServices services(helper_keys_, server_keys_);
  platform::SystemClock clock;
  auto launcher = platform::make_linux_process_launcher();
  auto test = manager::new_idle_throughput_test();
  auto run = manager::start_throughput_state(*test);
  ASSERT_TRUE(run.has_value());
  // The job's last member is the same state object that this test polls. The time value lies 600
  // seconds ahead, well beyond the 90 seconds that the wait below allows.
  manager::ThroughputRun job{*run,
                             {"loc_a", "loc_b"},
                             SecretText("access-token"),
                             SecretText("test-token-0123456789"),
                             clock.unix_seconds() + 600,
                             false,
                             service_dir.path(),
                             test};
  // The runner starts the helper from its own thread, which works inside the client namespace.
  std::thread runner([&, job = std::move(job)]() mutable {
    // setns moves the calling thread alone, so the test's main thread keeps its own network
    // namespace, while a process started from this thread inherits the client's.
    const int fd = ::open(("/run/netns/" + client_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    throughput_service::measure_throughput(std::move(job), services, *launcher, clock, settings);
  });
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (test->active.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  // After a timeout the run is cancelled before the join, which waits until the runner has
  // returned.
  if (test->active.load()) manager::cancel_throughput(*test, "cancelled");
  runner.join();

  // The state is read after the join, when the runner thread can no longer change it.
  const json::Reply r = manager::report_throughput_state(*test);
  EXPECT_EQ(r.at("status"), "complete") << r.dump();
  EXPECT_EQ(r.at("completed"), 2);
  ASSERT_EQ(r.at("measurements").size(), 2u) << r.dump();
  for (int i = 0; i < 2; ++i) {
    const auto& m = r.at("measurements")[i];
    EXPECT_EQ(m.at("location_id"), i == 0 ? "loc_a" : "loc_b");
    // The speed depends on the machine, so a sample that ended short is accepted too, as long as
    // its rate is above zero.
    EXPECT_TRUE(m.at("status") == "completed" || m.at("status") == "short_sample") << m.dump();
    EXPECT_GT(m.at("mbps").get<double>(), 0) << m.dump();
    EXPECT_EQ(m.at("cloudflare_location"), "FRA");
  }
  EXPECT_EQ(services.fetched, (std::vector<std::string>{"loc_a", "loc_b"}));
  // Any other address would mean a connection that did not come through the helper's tunnel.
  for (const auto& a : remote_addresses()) EXPECT_EQ(a, kHelperTunnel);
}

}  // namespace
}  // namespace vuvo::speedtest
