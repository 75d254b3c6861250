// The desktop side against the real vuvo_service under the service manager emulation: the identity
// check passes for the process the service host recorded itself, and the service's own pipe loop
// reads what the client writes. The desktop program's entry is run the same way. The service runs in
// a network namespace of the test's own with only loopback (its start-up may look at the network);
// the pipe is a path in the file system, so the client reaches it from outside.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures/fake_clock.h"
#include "pipe_client/service_calls.h"
#include "platform/service_control.h"
#include "service_host/harness.h"
#include "service_protocol/pipe_frame.h"

namespace vuvo::pipe_client {
namespace {

using namespace std::chrono_literals;
namespace sp = service_protocol;

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root";
    const auto folder = root.path() / "C/Program Files/VUVO";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(VUVO_SERVICE_BINARY, folder / "vuvo_service");
    test::log_on_console(root.path());
    platform::ServiceConfig config;
    config.name = std::string(sp::kServiceName);
    config.program = folder / "vuvo_service";
    config.arguments = {"--allowed-user-sid", "S-1-5-21-0-0-0-1000"};
    ASSERT_TRUE(manager.create_service(config));
    ns = "vpc" + std::to_string(::getpid());
    ASSERT_EQ(sh("ip netns add " + ns), 0);
    ns_made = true;
    ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
    ASSERT_EQ(sh("ip netns exec " + ns + " env VUVO_ROOT='" + root.path().string() +
                 "' '" VUVO_SC_BINARY "' start " + std::string(sp::kServiceName) + " >/dev/null"),
              0);
    ASSERT_TRUE(
        platform::wait_for_service_state(manager, sp::kServiceName, platform::ServiceState::running, 5s));
    ASSERT_TRUE(test::open_retrying(root.path())) << "the service never served its pipe";
  }
  void TearDown() override {
    if (auto q = manager.query_service(sp::kServiceName); q && q->pid > 0) {
      (void)manager.stop_service(sp::kServiceName);
      if (!platform::wait_for_service_state(manager, sp::kServiceName, platform::ServiceState::stopped, 5s))
        ::kill(q->pid, SIGKILL);
    }
    if (ns_made) (void)sh("ip netns delete " + ns);
  }

  static int sh(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string ns;
  bool ns_made = false;

  test::TempRoot root;
  platform::EmulatedServiceManager manager{root.path()};
  testing::FakeClock clock;
  platform::LocalPipeConnector connector{root.path(), std::string(sp::kServicePipeName)};
  ServiceClient client{manager, connector, clock};
};

TEST_F(RealService, AnswersTheDesktopClientAfterTheIdentityCheck) {
  EXPECT_EQ(probe_service_ready(client), "ready");
  auto capabilities = client.call_service({1, sp::GetBackendCapabilities{}});
  ASSERT_TRUE(capabilities) << capabilities.error().code;
  EXPECT_TRUE(capabilities->ok);
  EXPECT_TRUE(capabilities->multihop_experiment);
}

TEST_F(RealService, TheDesktopProgramFindsItReady) {
  const std::string command = "VUVO_ROOT='" + root.path().string() + "' '" VUVO_DESKTOP_BINARY "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  const int status = ::pclose(p);
  EXPECT_EQ(out, "ready\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vuvo::pipe_client
