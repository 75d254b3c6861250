// The phase runner's decision tree over a real registration in the service manager emulation: the
// binding check of the registered command line, the service's state (pending and paused states stop
// the run, a running service goes to the stop sequence, whose stop control reaches the service's
// handler), and the result file on every path after the elevation check.
#include "native_installer/phase_runner.h"
#include "native_installer/phases.h"

#include <gtest/gtest.h>

#include <thread>

#include "installer/installer_fixture.h"
#include "native_installer/windows/service_manager.h"
#include "platform/sessions.h"

namespace vuvo::installer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::ServiceState;

// Steps that record their calls; the stop sequence is the real stop control and wait. `guard_failure`
// makes the guard check fail with that text.
class RecordingSteps final : public PhaseSteps {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> guard_failure;
  Outcome<void> apply_service_payload(const InstallerOptions&, const ServiceManagerHandle&,
                                      const std::optional<ServiceRegistration>& registration) override {
    calls.push_back(registration ? "apply registered" : "apply fresh");
    return {};
  }
  Outcome<std::optional<LegacyInstallation>> detect_legacy_installation(std::string_view version) override {
    calls.push_back("detect " + std::string(version));
    return std::optional<LegacyInstallation>{};
  }
  Outcome<void> check_update_guard_marker(const InstallerOptions&) override {
    calls.push_back("guard");
    if (guard_failure) return failure(*guard_failure);
    return {};
  }
  Outcome<void> stop_running_service(const InstallerOptions&,
                                     const ServiceRegistration& registration) override {
    calls.push_back("stop");
    if (auto sent = send_service_stop(registration); !sent) return sent;
    return wait_service_state(registration, ServiceState::stopped, WaitTiming{5s, 20ms});
  }
  Outcome<void> remove_service_installation(const ServiceRegistration& registration) override {
    calls.push_back("remove " + registration.bound_sid);
    return {};
  }
  Outcome<void> migrate_legacy_installation(const std::optional<LegacyInstallation>&) override {
    calls.push_back("migrate");
    return {};
  }
  Outcome<void> remove_unregistered_leftovers() override {
    calls.push_back("leftovers");
    return {};
  }
};

class PhaseRunner : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(paths.service_dir);
    fs::copy_file(VUVO_STATE_SERVICE_BINARY, paths.service_dir / "vuvo_service.exe");
  }
  void TearDown() override {
    if (auto q = services.query_service(kServiceName); q && q->pid > 0) {
      (void)services.stop_service(kServiceName);
      if (!platform::wait_for_service_state(services, kServiceName, ServiceState::stopped, 5s))
        ::kill(q->pid, SIGKILL);
    }
  }

  void register_service(const fs::path& program, std::vector<std::string> arguments) {
    ASSERT_TRUE(services.create_service(
        {std::string(kServiceName), program, std::move(arguments), platform::StartType::automatic}));
  }
  void register_own(const std::string& sid = "S-1-5-21-0-0-0-1000") {
    register_service(paths.service_dir / "vuvo_service.exe", {"--allowed-user-sid", sid});
  }
  // Starts the registered service and waits until it reports `state`.
  pid_t start_reporting(ServiceState state) {
    EXPECT_TRUE(services.start_service(kServiceName, {std::to_string(static_cast<std::uint32_t>(state))}));
    // Until the service reports itself, the manager's own START_PENDING record stands (it accepts no
    // control yet), so wait for the service's report.
    for (int i = 0; i < 500; ++i) {
      auto q = services.query_service(kServiceName);
      if (q && q->status.current_state == state &&
          (q->status.controls_accepted & platform::kServiceAcceptStop) != 0)
        return q->pid;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the service never reported " << platform::service_state_name(state);
    return 0;
  }

  std::string run(InstallationPhase phase) {
    InstallerOptions options;
    options.phase = phase;
    if (phase != InstallationPhase::Remove) options.expected_version = "0.2.7";
    if (phase == InstallationPhase::Apply) options.payload = "/srv/payload";
    if (phase == InstallationPhase::Prepare) options.installer_path = "/srv/setup.exe";
    InstallerContext context{paths, *registry, services, *console, clock, steps, {runtime_dir}};
    auto r = run_installer_phase(options, context);
    return r ? "ok" : r.error();
  }
  std::string result() const { return test::read_text(paths.result_dir / "result.json"); }
  void provide_web_runtime() { test::write_text(runtime_dir / std::string(kWebRuntimeLibrary), "elf"); }

  test::TempRoot root;
  InstallerPaths paths = installer_paths(root.path());
  platform::EmulatedServiceManager services{root.path()};
  std::unique_ptr<platform::Registry> registry =
      platform::make_linux_registry(platform::registry_hives(root.path()));
  std::unique_ptr<platform::ConsoleIdentity> console = platform::make_linux_console_identity(root.path());
  platform::SystemClock clock;
  RecordingSteps steps;
  fs::path runtime_dir = root.path() / "usr-lib";
};

TEST_F(PhaseRunner, RegistrationBindingIsChecked) {
  const struct {
    const char* what;
    std::function<void(PhaseRunner&)> setup;
    std::string expected;
  } cases[] = {
      {"own registration", [](PhaseRunner& t) { t.register_own(); }, "ok"},
      {"other program",
       [](PhaseRunner& t) {
         t.register_service(t.root.path() / "C/Program Files/Other/vuvo_service.exe",
                            {"--allowed-user-sid", "S-1-5-21-0-0-0-1000"});
       },
       "unexpected service registration"},
      {"program outside the drive folders",
       [](PhaseRunner& t) {
         t.register_service("/usr/bin/true", {"--allowed-user-sid", "S-1-5-21-0-0-0-1000"});
       },
       "unexpected service registration"},
      {"SID of three groups", [](PhaseRunner& t) { t.register_own("S-1-5-21-0-0-1000"); },
       "unexpected service account binding"},
      {"SID and one more argument",
       [](PhaseRunner& t) {
         t.register_service(t.paths.service_dir / "vuvo_service.exe",
                            {"--allowed-user-sid", "S-1-5-21-0-0-0-1000", "x"});
       },
       "unexpected service account binding"},
      {"no SID", [](PhaseRunner& t) { t.register_service(t.paths.service_dir / "vuvo_service.exe", {}); },
       "unexpected service registration"},
  };
  for (const auto& c : cases) {
    (void)services.delete_service(kServiceName);
    steps.calls.clear();
    c.setup(*this);
    EXPECT_EQ(run(InstallationPhase::Remove), c.expected) << c.what;
    EXPECT_EQ(result().find(c.expected == "ok" ? "\"success\"" : "\"failed\""), 10u) << c.what;
  }
  EXPECT_EQ(steps.calls, (std::vector<std::string>{}));  // the last case never reached a step

  // The service directory must not be a link either.
  (void)services.delete_service(kServiceName);
  register_own();
  fs::rename(paths.service_dir, root.path() / "real-service-dir");
  fs::create_directory_symlink(root.path() / "real-service-dir", paths.service_dir);
  EXPECT_EQ(run(InstallationPhase::Remove), "linked installer path refused");
}

TEST_F(PhaseRunner, PendingAndPausedStatesStopTheRun) {
  register_own();
  provide_web_runtime();
  for (const auto state : {ServiceState::start_pending, ServiceState::stop_pending, ServiceState::paused,
                           ServiceState::pause_pending, ServiceState::continue_pending}) {
    steps.calls.clear();
    start_reporting(state);
    EXPECT_EQ(run(InstallationPhase::Remove), "service transition already in progress")
        << platform::service_state_name(state);
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"guard"}));
    EXPECT_EQ(run(InstallationPhase::Prepare), "service transition already in progress");
    ASSERT_TRUE(services.stop_service(kServiceName));
    ASSERT_TRUE(platform::wait_for_service_state(services, kServiceName, ServiceState::stopped, 5s));
  }
}

TEST_F(PhaseRunner, RunningServiceIsStoppedThroughItsControlHandlerBeforeRemoval) {
  register_own("S-1-5-21-7-8-9-1000");
  const pid_t pid = start_reporting(ServiceState::running);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(run(InstallationPhase::Remove), "ok");
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"guard", "stop", "remove S-1-5-21-7-8-9-1000"}));
  // The service reported STOPPED itself (its handler ran) and its process ended; no abort was read.
  auto q = services.query_service(kServiceName);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status.current_state, ServiceState::stopped);
  EXPECT_EQ(q->status.win32_exit_code, 0u);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(result().find("\"success\""), 10u);

  // A stopped registration goes straight to the phase's own step; Prepare detects the legacy first.
  steps.calls.clear();
  EXPECT_EQ(run(InstallationPhase::Prepare), "machine WebView2 runtime required");
  provide_web_runtime();
  EXPECT_EQ(run(InstallationPhase::Prepare), "ok");
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"detect 0.2.7", "guard", "migrate"}));
  EXPECT_NE(result().find("\"version\":\"0.2.7\""), std::string::npos);
  steps.calls.clear();
  EXPECT_EQ(run(InstallationPhase::Apply), "ok");
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"apply registered"}));
}

TEST_F(PhaseRunner, UnregisteredPrepareNeedsTheConsoleUser) {
  fs::remove_all(paths.service_dir);
  provide_web_runtime();
  EXPECT_EQ(run(InstallationPhase::Prepare), "interactive console user required");
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"detect 0.2.7"}));
  EXPECT_EQ(result().find("\"failed\""), 10u);
  steps.calls.clear();
  EXPECT_EQ(run(InstallationPhase::Apply), "ok");
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"apply fresh"}));
  EXPECT_EQ(run(InstallationPhase::Remove), "ok");
  // No registration: only what an earlier removal may have left is looked at.
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"apply fresh", "leftovers"}));
}

// A step's failure ends the run with that text, and the result file says the run failed.
TEST_F(PhaseRunner, AFailedStepFailsTheRunAndItsResult) {
  register_own();
  steps.guard_failure = "update guard check failed";
  EXPECT_EQ(run(InstallationPhase::Remove), "update guard check failed");
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"guard"}));
  EXPECT_EQ(result().find("\"failed\""), 10u);
}

}  // namespace
}  // namespace vuvo::installer
