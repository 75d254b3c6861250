// The emulated machine start through the real tools: `vuvo-sc boot` puts the boot-time filters in
// force before any service runs, and the real service ends the boot phase once it runs.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "net/netns_fixture.h"
#include "platform/service_control.h"
#include "wfp/wfp_fixture.h"

namespace vuvo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

constexpr const char* kName = "ZezaRezEzurede";

class BootPhaseNetns : public vuvo::testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service_ = root_ / "C/Program Files/VUVO/vuvo_service";
    fs::create_directories(service_.parent_path());
    fs::copy_file(VUVO_SERVICE_BINARY, service_);
    programs_.emplace(root_);
    platform::LinuxFirewallOptions options;
    options.root = root_;
    firewall_.emplace(options, sink_);
    wfp_.emplace(*firewall_, programs_->settings);
    manager_.emplace(root_);
  }

  void TearDown() override {
    if (manager_) {
      if (auto q = manager_->query_service(kName); q && q->pid > 0) {
        (void)manager_->stop_service(kName);
        if (!platform::wait_for_service_state(*manager_, kName, ServiceState::stopped, 5s))
          ::kill(q->pid, SIGKILL);
      }
    }
    wfp_.reset();
    firewall_.reset();
    NetnsTest::TearDown();
  }

  // vuvo-sc in the client namespace with the test's system root.
  int sc(const std::string& arguments) {
    return vuvo::testing::run_command("ip netns exec " + client_ + " env VUVO_ROOT='" + root_.string() +
                                      "' '" + VUVO_SC_BINARY + "' " + arguments);
  }
  void create(const char* start_type) {
    ASSERT_EQ(sc(std::string("create ") + kName + " --start " + start_type + " -- '" + service_.string() +
                 "' --allowed-user-sid S-1-5-21-0-0-0-1000"),
              0);
  }
  bool in_boot_phase() const { return fs::exists(root_ / "run/vuvo/boot-phase"); }
  bool boot_phase_ends_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (in_boot_phase() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return !in_boot_phase();
  }
  int ping_server() {
    return vuvo::testing::run_command("ip netns exec " + client_ + " ping -n -c1 -W1 10.98.0.1");
  }

  // Maximum leak protection's boot-time pair is in the store, and the kernel has forgotten our table,
  // as after a real restart.
  void prepare_restart() {
    ASSERT_TRUE(wfp_->install_maximum_boot_deny()) << sink_.last_error();
    (void)vuvo::testing::run_command("ip netns exec " + client_ + " nft delete table inet vuvo");
    ASSERT_EQ(ping_server(), 0) << "the test link itself does not work";
  }
  std::size_t stored_filters() {
    auto session = firewall_->open_session();
    auto filters = (*session)->list_filters();
    return filters ? filters->size() : 0;
  }

  fs::path service_;
  std::optional<wfp::testing::ProgramSet> programs_;
  platform::NftablesSink sink_;
  std::optional<platform::LinuxFirewall> firewall_;
  std::optional<wfp::Wfp> wfp_;
  std::optional<platform::EmulatedServiceManager> manager_;
};

TEST_F(BootPhaseNetns, BootTimeFiltersBlockFromTheBootUntilTheServiceRuns) {
  create("demand");
  prepare_restart();

  ASSERT_EQ(sc("boot"), 0);
  EXPECT_TRUE(in_boot_phase());
  EXPECT_NE(ping_server(), 0) << "boot-time filters must act before the service runs";
  // Still blocked a while later: nothing but the service ends the phase.
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(ping_server(), 0);

  ASSERT_EQ(sc(std::string("start ") + kName), 0);
  ASSERT_TRUE(platform::wait_for_service_state(*manager_, kName, ServiceState::running, 5s));
  ASSERT_TRUE(boot_phase_ends_within(5s));
  EXPECT_EQ(ping_server(), 0);
  // The filters stay stored for the probes and the recovery tool; they only stop acting.
  EXPECT_EQ(stored_filters(), 2u);
}

TEST_F(BootPhaseNetns, AnAutomaticServiceEndsThePhaseItsBootBegan) {
  create("auto");
  prepare_restart();

  ASSERT_EQ(sc("boot"), 0);
  ASSERT_TRUE(platform::wait_for_service_state(*manager_, kName, ServiceState::running, 5s));
  ASSERT_TRUE(boot_phase_ends_within(5s));
  EXPECT_EQ(ping_server(), 0);

  // A second boot with the service stopped blocks again until it runs again.
  (void)manager_->stop_service(kName);
  ASSERT_TRUE(platform::wait_for_service_state(*manager_, kName, ServiceState::stopped, 5s));
  ASSERT_TRUE(sc("delete " + std::string(kName)) == 0);
  create("demand");
  ASSERT_EQ(sc("boot"), 0);
  EXPECT_NE(ping_server(), 0);
}

}  // namespace
}  // namespace vuvo::services
