// update_install against the scriptable fake service and a recording package launcher: the road
// to "installing", each refusal of the guard, a declined and a failed elevation, the clean-up after
// an armed guard, and the phases the command refuses to start from.
#include "update_manager/update_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "fixtures/fake_clock.h"
#include "fixtures/recording_packages.h"
#include "fixtures/recording_sleeper.h"
#include "fixtures/fake_service/fake_service.h"
#include "service_protocol/pipe_frame.h"
#include "staging_installer/signed_release.h"
#include "support/files.h"

namespace vuvo::update_manager {
namespace {

namespace fs = std::filesystem;
namespace sp = service_protocol;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeService;
using Bytes = std::vector<std::uint8_t>;

using testing::RecordingPackages;
using testing::RecordingSleeper;

// A process launcher whose start throws once armed: the preparation task then ends without a result.
class ThrowingLauncher final : public platform::ProcessLauncher {
 public:
  // Keeps a reference, so the real launcher has to outlive this one. The fixture ensures that by
  // declaring real_launcher first.
  explicit ThrowingLauncher(platform::ProcessLauncher& real) : real_(real) {}
  Result<std::unique_ptr<platform::Job>> create_job(const platform::JobOptions& options) override {
    return real_.create_job(options);
  }
  Result<std::unique_ptr<platform::Process>> start(const platform::ProcessSpec& spec, platform::Job* job) override {
    // An exception and not an error result: the caller gets no value back at all, which is a
    // different path from a start that reports failure. Creating a job keeps working while armed.
    if (armed) throw std::runtime_error("lost");
    return real_.start(spec, job);
  }
  bool armed = false;

 private:
  platform::ProcessLauncher& real_;
};

// No throughput test is running, so the command may go on to the guard.
constexpr const char* kIdle = R"({"ok":true,"throughput":{"active":false},"version":1})";
constexpr const char* kArmed =
    R"({"ok":true,"status":"update_guard_armed","update_guard":{"active":true,"guard_verified":true},"version":1})";
// The service may go ahead without protection, but has to say so: this status together with both
// booleans explicitly false. The refusal cases below show that neither half is enough alone.
constexpr const char* kUnprotected =
    R"({"ok":true,"status":"update_unprotected","update_guard":{"active":false,"guard_verified":false},"version":1})";

// One signed package serves the whole suite, as signing runs an external program. Service,
// runtime, manager and launchers are new for every test.
class UpdateInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vuvo-install-XXXXXX";
    dir_ = mkdtemp(pattern);
    package_ = test::signed_package(dir_, {});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root";
    ASSERT_FALSE(package_.empty());
    // Only a path is formed here, the folder is not created. Each test therefore starts without a
    // pending record, and one of them can put a plain file in its place.
    app_data_ = dir_ / ("app-" + std::to_string(++serial_));
    stored_ = test::stored_release(dir_ / "VUVO-VPN-0.2.7-x86_64.exe", package_);
    script_guard(FakeAnswer::reply(kArmed));
    ASSERT_TRUE(fake.start());
    manager.set_state(Channel::stable, UpdatePhase::ready_to_install, stored_, std::nullopt);
  }
  // Stops the runtime while the fixture is whole. The sleeper, the manager and the exit counter
  // are destroyed before the runtime member, so work still pending could otherwise reach them
  // after their end.
  void TearDown() override { runtime.shutdown(); }

  // Builds the complete script each time, so a new guard answer always comes with the idle answer
  // the command needs before it. Nothing is scripted for the cancelling request; the tests look
  // only at whether it arrived.
  void script_guard(FakeAnswer begin) {
    FakeScript script;
    script.by_op["get_throughput_test_state"] = {FakeAnswer::reply(kIdle)};
    script.by_op["begin_update_guard"] = {std::move(begin)};
    fake.set_script(script);
  }

  // The last entry takes the place of ending the application: it counts the call, so the test
  // process survives and can check it.
  InstallEnvironment environment() {
    return InstallEnvironment{manager,   {client, runtime.blocking()}, locks.throughput_lock, generation, sleeper,
                              "0.2.6",   app_data_,                    test::fixture_trust(), launcher,   packages,
                              clock,     [this] { exits.fetch_add(1); }};
  }
  // Two layers of result: the outer one tells whether the runtime ran the command to its end, the
  // inner one whether the installation was accepted or refused. The environment is a local, which
  // is enough because block_on waits for the command.
  Result<std::expected<void, UpdateCommandError>> install() {
    auto env = environment();
    return runtime.block_on(update_install(env));
  }
  std::vector<std::string> ops() {
    std::vector<std::string> names;
    for (const auto& frame : fake.received()) names.push_back(frame.op);
    return names;
  }
  // Searches everything received since the last forget_received. A test that checks several runs
  // must clear the list between them, or an earlier request satisfies a later check.
  bool sent(const std::string& op) {
    const auto names = ops();
    return std::find(names.begin(), names.end(), op) != names.end();
  }
  fs::path record() const { return app_data_ / "production-pending-update.json"; }

  static inline fs::path dir_;
  static inline Bytes package_;
  static inline int serial_ = 0;
  fs::path app_data_;
  UpdateCheckResult stored_;

  // Members are built in the order written, and later ones use earlier ones: the client needs the
  // fake, the connector and the clock, while locks and manager need the runtime's executor.
  FakeService fake;
  testing::FakeClock clock;
  platform::LocalPipeConnector connector{fake.root(), std::string(sp::kServicePipeName)};
  pipe_client::ServiceClient client{fake.manager(), connector, clock};
  desktop_runtime::Runtime runtime;
  desktop_runtime::DesktopLocks locks{runtime.executor()};
  UpdateManager manager{runtime.executor()};
  std::atomic<std::uint64_t> generation{0};
  RecordingSleeper sleeper;
  std::unique_ptr<platform::ProcessLauncher> real_launcher = platform::make_linux_process_launcher();
  ThrowingLauncher launcher{*real_launcher};
  RecordingPackages packages;
  // Atomic because the exit can be counted by the runtime while the test thread polls it.
  std::atomic<int> exits{0};
};

TEST_F(UpdateInstall, StartsTheVerifiedPackageRecordsThePendingUpdateAndEndsAfterThePause) {
  // The second run replaces the first one's record.
  for (auto [answer, protected_before] : {std::pair{kArmed, true}, std::pair{kUnprotected, false}}) {
    script_guard(FakeAnswer::reply(answer));
    // Starts from a failed installation, which shows that this phase allows another attempt
    // without a new download.
    manager.set_state(Channel::stable, UpdatePhase::installation_failed, stored_, std::nullopt);
    auto outcome = install();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().error.message;
    const UpdateState state = manager.state();
    EXPECT_EQ(state.phase, "installing");
    EXPECT_FALSE(state.error);
    // Compares the whole content handed to the launcher, not just a path, so a start with other
    // bytes would be noticed.
    EXPECT_EQ(packages.started, package_);
    EXPECT_EQ(packages.given_arguments, (std::vector<std::string>{"/UPDATE", "/P", "/R"}));
    auto text = files::read_file(record());
    ASSERT_TRUE(text);
    auto pending = decode_pending(*text);
    ASSERT_TRUE(pending) << *text;
    EXPECT_EQ(pending->from_version, "0.2.6");
    EXPECT_EQ(pending->to_version, "0.2.7");
    EXPECT_EQ(pending->sha256, stored_.verified_target->hashes.at("sha256"));
    // Follows the service's answer: true after the armed guard, false after the explicit
    // update_unprotected. The record keeps what the connection was before the update.
    EXPECT_EQ(pending->protected_before, protected_before);
    EXPECT_TRUE(text->find('\n') == std::string::npos && text->find(' ') == std::string::npos) << *text;
    EXPECT_FALSE(fs::exists(app_data_ / "production-pending-update.tmp"));
    // After a successful start the guard stays in place; cancelling belongs to the failures alone.
    EXPECT_FALSE(sent("cancel_update_guard"));
  }
  // The exit waits 0.9 s after the start, and the application then ends.
  for (int i = 0; i < 100 && exits.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The poll above lasts at least a second, 100 rounds of 10 ms, if the calls do not come sooner.
  // One exit is due for each of the two runs.
  EXPECT_EQ(exits.load(), 2);
  const auto pauses = sleeper.pauses();
  // Counts the 900 ms pauses instead of comparing the whole list, so pauses of another length do
  // not matter.
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 900ms), 2);
}

TEST_F(UpdateInstall, GuardRefusalsFailTheInstallationWithoutRecordOrStart) {
  struct Case {
    FakeAnswer answer;
    const char* category;
    const char* message;
  };
  auto refused = [](const char* code) {
    return FakeAnswer::reply(std::string(R"({"error":")") + code + R"(","ok":false,"version":1})");
  };
  // Four codes have a category of their own, and an unknown one falls back to
  // update_guard_unavailable. An answer with ok true is not enough: an active guard must be
  // verified, update_unprotected must carry guard_verified as an explicit false, and a status such
  // as "armed" with both booleans false acknowledges nothing.
  const std::vector<Case> cases{
      {refused("operation_busy"), "update_protection_busy",
       "The VUVO service is securing the connection. Wait for Protected, then retry installation."},
      {refused("verified_protection_required"), "update_protection_not_ready",
       "VPN protection is being verified. Wait for Protected, then retry installation."},
      {refused("restart_requires_disconnect"), "restart_requires_disconnect",
       "Update unavailable: VPN recovery is still required. Installation was not started."},
      {refused("update_handoff_unresolved"), "update_handoff_unresolved",
       "An earlier secure update needs recovery. Internet protection has not been released."},
      {refused("something_else"), "update_guard_unavailable",
       "Update protection could not be established. Installation was not started."},
      {FakeAnswer::reply(R"({"ok":true,"update_guard":{"active":true,"guard_verified":false},"version":1})"),
       "update_guard_unavailable", "Update protection was not acknowledged."},
      {FakeAnswer::reply(R"({"ok":true,"status":"update_unprotected","update_guard":{"active":false},"version":1})"),
       "update_guard_unavailable", "Update protection was not acknowledged."},
      {FakeAnswer::reply(R"({"ok":true,"status":"armed","update_guard":{"active":false,"guard_verified":false},"version":1})"),
       "update_guard_unavailable", "Update protection was not acknowledged."},
      {FakeAnswer::close_without_reply(), "update_guard_unavailable",
       "The VUVO service could not prepare a safe update."},
  };
  for (const auto& c : cases) {
    script_guard(c.answer);
    // Clears the error of the previous row too, so the one read back below comes from this run.
    manager.set_state(Channel::stable, UpdatePhase::ready_to_install, stored_, std::nullopt);
    auto outcome = install();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome) << c.category;
    EXPECT_EQ(outcome->error().environment, "production");
    EXPECT_EQ(outcome->error().error.category, c.category);
    EXPECT_EQ(outcome->error().error.message, c.message);
    EXPECT_EQ(outcome->error().error.stage, "installer");
    // The refusal is both returned and kept in the manager's state, and the two have to agree.
    const UpdateState state = manager.state();
    EXPECT_EQ(state.phase, "installation_failed") << c.category;
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->category, c.category);
    EXPECT_FALSE(fs::exists(record())) << c.category;
    // Nothing is reset between rows, so a start in any earlier row would show here as well.
    EXPECT_TRUE(packages.started.empty()) << c.category;
  }
}

TEST_F(UpdateInstall, DeclinedOrFailedStartRemovesTheRecordAndCancelsTheGuard) {
  struct Case {
    const char* answer;
    const char* phase;
    const char* category;
  };
  for (const Case& c : {Case{"cancelled", "installation_cancelled", "installation_cancelled"},
                        Case{"launch_failed", "installation_failed", "installer_launch_failure"}}) {
    // Without this, the cancelling request of the first case would satisfy the check in the
    // second. The phase is not reset: the second case starts from the installation_cancelled the
    // first one left.
    fake.forget_received();
    packages.answer = c.answer;
    auto outcome = install();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().error.category, c.category);
    EXPECT_EQ(manager.state().phase, c.phase);
    // The record is removed although the package was handed to the launcher, because a leftover
    // would announce an update that never began.
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(sent("cancel_update_guard")) << c.answer;
  }
  // After a declined prompt the command runs again from the start.
  packages.answer.clear();
  // With an empty answer the launcher accepts the start. The command sets out from
  // installation_failed, left by the second case, and still reaches "installing".
  auto again = install();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(manager.state().phase, "installing");
}

TEST_F(UpdateInstall, EveryFailureAfterTheArmedGuardCancelsIt) {
  // The record cannot be written: the application data folder is a file.
  files::create_new_file(app_data_, "not a folder");
  auto outcome = install();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().error.category, "installer_storage_failure");
  EXPECT_EQ(outcome->error().error.message, "Update state storage is unavailable.");
  EXPECT_EQ(manager.state().phase, "installation_failed");
  // Proves that the guard had been requested when the storage failed, so the cancelling request
  // has something to undo.
  EXPECT_TRUE(sent("begin_update_guard"));
  EXPECT_TRUE(sent("cancel_update_guard"));
  // The record is written before the package is started. When it cannot be written, nothing is
  // launched.
  EXPECT_TRUE(packages.started.empty());
  // Frees the path again, so the second half meets the launcher's exception and not the same
  // storage failure.
  fs::remove(app_data_);

  // The preparation ends without a result.
  fake.forget_received();
  launcher.armed = true;
  outcome = install();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // The lost task is reported under the stage "configuration" and not "installer", yet the phase
  // and the cancelled guard match any other failure after arming.
  EXPECT_EQ(outcome->error().error.category, "local_storage_failure");
  EXPECT_EQ(outcome->error().error.stage, "configuration");
  EXPECT_EQ(manager.state().phase, "installation_failed");
  EXPECT_TRUE(sent("cancel_update_guard"));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(UpdateInstall, RefusesBeforeAnyChangeOutsideTheInstallablePhases) {
  for (UpdatePhase phase : {UpdatePhase::download_only, UpdatePhase::checking, UpdatePhase::installing}) {
    fake.forget_received();
    manager.set_state(Channel::stable, phase, stored_, std::nullopt);
    auto outcome = install();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().error.category, "installer_not_authorized");
    EXPECT_EQ(outcome->error().error.message, "Download and verify a VUVO installer first.");
    // The phase stays as it was instead of turning into installation_failed: a refusal at this
    // point must not disturb a check or an installation under way.
    EXPECT_EQ(manager.state().phase, phase_text(phase));
    EXPECT_FALSE(sent("begin_update_guard"));
  }
  // No stored result.
  manager.set_state(Channel::stable, UpdatePhase::ready_to_install, std::nullopt, std::nullopt);
  auto outcome = install();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // The phase alone would allow the installation; without a stored result there is nothing to
  // install. This gets another category than a wrong phase.
  EXPECT_EQ(outcome->error().error.category, "local_storage_failure");
  EXPECT_EQ(manager.state().phase, "ready_to_install");

  // The throughput test does not end.
  FakeScript script;
  // The connection closes without a reply, so the command cannot learn that the throughput test is
  // idle and must not assume it.
  script.by_op["get_throughput_test_state"] = {FakeAnswer::close_without_reply()};
  fake.set_script(script);
  manager.set_state(Channel::stable, UpdatePhase::ready_to_install, stored_, std::nullopt);
  outcome = install();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().error.message, "Update storage is unavailable.");
  // Still ready to install, so the user can try again once the service answers.
  EXPECT_EQ(manager.state().phase, "ready_to_install");
}

}  // namespace
}  // namespace vuvo::update_manager
