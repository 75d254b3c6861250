// The update commands through the bridge: the guard status and release against the scriptable fake
// service (its pipe, its service manager entry), the guard file fallback, and the update state's
// commands with their argument rules; update_install with a signed package and the fake elevation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_shell/commands.h"
#include "desktop_shell/headless_env.h"
#include "fixtures/fake_service/fake_service.h"
#include "fixtures/recording_packages.h"
#include "fixtures/recording_sleeper.h"
#include "staging_installer/signed_release.h"
#include "update_manager/update_check.h"
#include "update_manager/update_guard.h"
#include "update_manager/update_install.h"

namespace vuvo::desktop_shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeScript;
namespace um = vuvo::update_manager;

// The bridge posts its window-loop work into queue from any thread, and the test thread plays the
// window: a test sets up service and files, then call() dispatches a command and pumps the queue
// until the answer comes. Nothing posted runs unless something pumps.
struct UpdateCommands : ::testing::Test {
  UpdateCommands() {
    // The body runs after every member initializer, so guard_file is already set although it is
    // declared last. The path lies under the fake service's root, which keeps the fallback away
    // from the machine's real guard file.
    env.bridge.context().update_guard_file = guard_file;
  }

  // Handles both kinds of command: a synchronous one has filled got when the dispatcher returns,
  // so the loop is skipped; any other is pumped up to 1000 times with 10 ms sleeps, about 10 s.
  // Without an answer the test fails and a default Outcome is returned, so the caller's own checks
  // still run.
  Outcome call(const std::string& name, json args = json::object()) {
    std::optional<Outcome> got;
    env.bridge.dispatch_command(name, args, [&](Outcome o) { got = std::move(o); });
    for (int i = 0; !got && i < 1000; ++i) {
      pump();
      if (!got) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(got) << name << " never answered";
    return got.value_or(Outcome{});
  }

  void pump() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      // Takes the whole batch under the lock and runs it after the lock is released. Work that
      // posts more work locks the same mutex, so running it inside this block would deadlock; what
      // it posts waits for the next pump.
      batch.swap(queue);
    }
    for (auto& w : batch) w();
  }

  void plant_guard_file() {
    std::filesystem::create_directories(guard_file.parent_path());
    std::ofstream(guard_file) << "{}";
  }

  // Declaration order matters here: env takes the service's root and a callback that uses mutex
  // and queue, so these three must be built before it and are destroyed after it.
  testing::FakeService service;
  std::mutex mutex;
  std::vector<std::function<void()>> queue;
  testing::HeadlessBridge env{service.root(), [this](std::function<void()> w) {
                                std::lock_guard lock(mutex);
                                queue.push_back(std::move(w));
                              }};
  std::filesystem::path guard_file = um::update_guard_file(service.root());
};

// What the status command answers from the guard file alone. guard_verified is false in both,
// since no service confirmed anything, and repair_required is true just when the guard counts as
// active. Tests compare the text exactly, so key order counts.
const char* kFallbackInactive = R"({"active":false,"guard_verified":false,"repair_required":false})";
const char* kFallbackActive = R"({"active":true,"guard_verified":false,"repair_required":true})";

TEST_F(UpdateCommands, GuardStatusIsTheServicesOwnWhenItAnswers) {
  FakeScript script;
  script.by_op["get_update_guard"] = {FakeAnswer::reply(
      R"({"ok":true,"update_guard":{"active":false,"guard_verified":false,"version":"0.2.8"},"version":1})")};
  service.set_script(script);
  ASSERT_TRUE(service.start());
  plant_guard_file();  // the service's word wins over the file
  const Outcome status = call("update_guard_status");
  EXPECT_TRUE(status.ok);
  // The answer is the inner update_guard object by itself: the envelope's ok and its version 1 are
  // dropped, while the guard's own version "0.2.8" stays.
  EXPECT_EQ(status.json, R"({"active":false,"guard_verified":false,"version":"0.2.8"})");
  ASSERT_EQ(service.received().size(), 1u);
}

// Without a usable answer from the service, the presence of the guard file decides. In doubt the
// guard counts as active, so a path that cannot be examined must not read as "no guard".
TEST_F(UpdateCommands, GuardStatusFallsBackToTheGuardFile) {
  struct Row {
    const char* what;
    bool service_runs;
    bool refuses;
    std::function<void(UpdateCommands&)> file;
    const char* expected;
  };
  // The order of the rows matters: the service is started by the first row that needs it and is
  // not stopped again, so a row that needs it stopped must stand before that one.
  const Row rows[] = {
      {"service stopped, no guard file", false, false, [](UpdateCommands&) {}, kFallbackInactive},
      {"service stopped, guard file present", false, false, [](UpdateCommands& t) { t.plant_guard_file(); }, kFallbackActive},
      {"service refusing, guard file present", true, true, [](UpdateCommands& t) { t.plant_guard_file(); }, kFallbackActive},
      {"service refusing, no guard file", true, true, [](UpdateCommands&) {}, kFallbackInactive},
      {"a guard file whose state cannot be determined counts as present", false, false,
       [](UpdateCommands& t) {
         // A parent that is a loop of links: lstat fails with ELOOP, not "does not exist".
         const auto parent = t.guard_file.parent_path();
         // Creates the directories only down to the grandparent, because the parent's own name has
         // to be free for the link.
         std::filesystem::create_directories(parent.parent_path());
         // The target is the link's own name, relative to its directory: a link "x" pointing to
         // "x" resolves to itself without end.
         std::filesystem::create_symlink(parent.filename(), parent);
       },
       kFallbackActive},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    // Clears what the previous row left, be it a guard file or the link loop; remove_all deletes a
    // link itself and does not follow it. The error code form keeps a failure from throwing.
    std::filesystem::remove_all(guard_file.parent_path(), ec);
    row.file(*this);
    if (row.service_runs && service.pid() == 0) {
      FakeScript script;
      script.by_op["get_update_guard"] = {FakeAnswer::reply(R"({"error":"update_guard_unavailable","ok":false,"version":1})")};
      service.set_script(script);
      ASSERT_TRUE(service.start());
    }
    const Outcome status = call("update_guard_status");
    // The fallback is still a successful answer: the page gets a status even when the service
    // refuses or is stopped.
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.json, row.expected);
  }
}

TEST_F(UpdateCommands, DisableProtectionNamesWhetherTheServiceWasReachable) {
  // The service has not been started yet, so this call covers the unreachable case; the same
  // command is repeated below once it runs.
  const Outcome unreachable = call("update_disable_protection");
  EXPECT_FALSE(unreachable.ok);
  EXPECT_EQ(unreachable.json,
            R"({"environment":"production","error":{"category":"update_guard_unavailable","message":"The service is )"
            R"(unavailable. Protection remains active; use the documented administrator repair.","retryable":true,)"
            R"("stage":"installer"}})");

  FakeScript script;
  // The answers are used in order: the first call below meets the busy refusal, the second the
  // success.
  script.by_op["disable_update_protection"] = {
      FakeAnswer::reply(R"({"error":"update_guard_busy","ok":false,"version":1})", 1),
      FakeAnswer::reply(R"({"ok":true,"version":1})", 1)};
  service.set_script(script);
  ASSERT_TRUE(service.start());
  const Outcome refused = call("update_disable_protection");
  EXPECT_FALSE(refused.ok);
  const auto error = json::parse(refused.json)["error"];
  // A refusal by a running service has a different message from the unreachable case above, so the
  // page can tell the two apart.
  EXPECT_EQ(error["message"], "Protection could not be released safely.");
  EXPECT_EQ(refused.json.find("update_guard_busy"), std::string::npos) << "the service's code is not passed on";
  const Outcome released = call("update_disable_protection");
  EXPECT_TRUE(released.ok);
  EXPECT_EQ(released.json, "null");
}

// Both commands answer on the window's event loop: a service that takes the connection and then never
// answers holds the window only for the short exchange limit, not the pipe client's minute.
struct StalledService : UpdateCommands {
  void expect_quick_answer(const char* command, const char* op, const std::string& expected) {
    // With the file in place the status fallback reads active:true, so the expected text shows
    // that the file was consulted after the wait ran out.
    plant_guard_file();
    FakeAnswer stall;
    stall.delay = 4s;  // far past the limit, short of the fixture's 5 s stop
    FakeScript script;
    script.by_op[op] = {stall};
    service.set_script(script);
    ASSERT_TRUE(service.start());
    const auto began = std::chrono::steady_clock::now();
    std::optional<Outcome> got;
    // Dispatches directly instead of through call(), which would pump and sleep: the time measured
    // must be that of the dispatcher alone, and the answer must be there without any pumping.
    env.bridge.dispatch_command(command, json::object(), [&](Outcome o) { got = std::move(o); });
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(got) << "a synchronous command answers before the dispatcher returns";
    // The 300 ms are slack for a slow machine; the total must stay well below the 4 s stall, or a
    // command that waited for the real answer could pass.
    EXPECT_LT(waited, um::kEventLoopExchangeLimit + 300ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_EQ(got->json, expected);
    // The service did take the request: the wait was for its answer, not for the pipe.
    const auto received = service.wait_received(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].op, op);
  }
};

TEST_F(StalledService, GuardStatusFallsBackWithinTheLimit) {
  expect_quick_answer("update_guard_status", "get_update_guard", kFallbackActive);
}

// A timed-out exchange gives the same rejection as a stopped service. The page is told that
// protection remains active, since no release was confirmed.
TEST_F(StalledService, DisableProtectionReportsTheServiceUnavailableWithinTheLimit) {
  expect_quick_answer(
      "update_disable_protection", "disable_update_protection",
      R"({"environment":"production","error":{"category":"update_guard_unavailable","message":"The service is )"
      R"(unavailable. Protection remains active; use the documented administrator repair.","retryable":true,)"
      R"("stage":"installer"}})");
}

TEST_F(UpdateCommands, StateCommandsAndTheChannelArgument) {
  auto connector = platform::make_https_connector();
  um::UpdateManager manager(env.runtime.executor());
  int idle_waits = 0;
  um::UpdatePipeline pipeline{manager, env.runtime.blocking(), *connector, um::built_in_update_source(),
                              platform::AppDataFolder::at(service.root() / "data"), "0.2.7",
                              [&]() -> desktop_runtime::Task<Result<void>> {
                                ++idle_waits;
                                co_return Result<void>{};
                              },
                              [] { return std::int64_t{0}; }, nullptr};
  // The context keeps a plain pointer to a local object, so the commands below may be dispatched
  // only while this test body runs.
  env.bridge.context().updates = &pipeline;

  EXPECT_EQ(call("update_get_state").json, R"({"channel":"stable","phase":"idle","result":null,"error":null})");
  EXPECT_EQ(call("update_current_version").json, R"("0.2.7")");

  // Channel names are case-sensitive. A bad argument is rejected by the bridge with a bare JSON
  // string, unlike the pipeline's rejections, which are objects with environment and error.
  const Outcome wrong = call("update_check", {{"channel", "Stable"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(json::parse(wrong.json).is_string()) << "the bridge's argument error: " << wrong.json;
  EXPECT_FALSE(call("update_check", {{"channel", {{"stable", nullptr}}}}).ok) << "a text only";
  EXPECT_EQ(idle_waits, 0);
  // Neither bad argument has touched the manager: the state is still the initial one.
  EXPECT_EQ(call("update_get_state").json, R"({"channel":"stable","phase":"idle","result":null,"error":null})");

  // "beta" is a valid argument, so it gets past the bridge and is refused by the pipeline. That
  // refusal is recorded: the state moves to channel beta and phase failure.
  const Outcome beta = call("update_check", {{"channel", "beta"}});
  EXPECT_FALSE(beta.ok);
  const auto rejection = json::parse(beta.json);
  EXPECT_EQ(rejection.size(), 2u);
  EXPECT_EQ(rejection["environment"], "production");
  EXPECT_EQ(rejection["error"].size(), 4u);
  EXPECT_EQ(rejection["error"]["category"], "unsupported_update_channel");
  const auto state = json::parse(call("update_get_state").json);
  EXPECT_EQ(state["channel"], "beta");
  EXPECT_EQ(state["phase"], "failure");

  const Outcome download = call("update_download", {{"channel", "beta"}, {"expectedTarget", "x"}});
  EXPECT_FALSE(download.ok);
  EXPECT_EQ(json::parse(download.json)["error"]["category"], "unsupported_update_channel");
}


// update_install as the page calls it: the bridge hands the flow its environment and turns its end
// into the page's answer (null once the package started, else the flow's own rejection).
struct UpdateInstallCommand : UpdateCommands {
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vuvo-install-command-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    package_ = test::signed_package(dir_, {});
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    // An assertion that fails in SetUp keeps the test body from running, so a package that could
    // not be made is reported here and not as a confusing install failure.
    ASSERT_FALSE(package_.empty());
    stored = test::stored_release(dir_ / "VUVO-VPN-0.2.7-x86_64.exe", package_);
    env.bridge.context().install = &install;
  }
  // The members of this struct are destroyed before the base's env, which owns the runtime.
  // Shutting it down here comes first, while the locks, the sleeper and the exit counter that an
  // install task uses still exist.
  void TearDown() override { env.runtime.shutdown(); }

  void script_guard(const char* begin) {
    FakeScript script;
    script.by_op["get_throughput_test_state"] = {FakeAnswer::reply(R"({"ok":true,"throughput":{"active":false},"version":1})")};
    script.by_op["begin_update_guard"] = {FakeAnswer::reply(begin)};
    script.by_op["cancel_update_guard"] = {FakeAnswer::reply(R"({"ok":true,"version":1})")};
    service.set_script(script);
  }
  std::vector<std::string> ops() {
    std::vector<std::string> names;
    for (const auto& frame : service.received()) names.push_back(frame.op);
    return names;
  }

  // Static, so the package is built and signed once for the suite and shared by its tests, which
  // must not change it.
  static inline std::filesystem::path dir_;
  static inline std::vector<std::uint8_t> package_;
  um::UpdateCheckResult stored;
  std::filesystem::path app_data = service.root() / "app-data";
  um::UpdateManager manager{env.runtime.executor()};
  desktop_runtime::DesktopLocks locks{env.runtime.executor()};
  std::atomic<std::uint64_t> generation{0};
  testing::RecordingSleeper sleeper;
  std::unique_ptr<platform::ProcessLauncher> processes = platform::make_linux_process_launcher();
  testing::RecordingPackages packages;
  std::atomic<int> exits{0};
  // Declared last because it is built from the members above. The final callback counts exits
  // instead of ending the test process.
  um::InstallEnvironment install{manager,       {env.client, env.runtime.blocking()},
                                 locks.throughput_lock, generation, sleeper, "0.2.6", app_data,
                                 test::fixture_trust(), *processes, packages, env.clock,
                                 [this] { exits.fetch_add(1); }};
};

TEST_F(UpdateInstallCommand, AnswersThePageWithTheFlowsOutcome) {
  constexpr const char* kArmed =
      R"({"ok":true,"status":"update_guard_armed","update_guard":{"active":true,"guard_verified":true},"version":1})";
  struct Row {
    const char* what;
    const char* begin;      // the service's answer to begin_update_guard
    const char* elevation;  // the fake elevation's answer; empty: started
    const char* category;   // nullptr: resolves null
    std::string_view phase;
    // started means the package was handed to the elevation, even if that then failed; cancelled
    // means the guard was given back; record means the pending update file remains. So "consent
    // declined" is started and cancelled without a record, while a refused guard leaves nothing to
    // cancel.
    bool started, cancelled, record;
  };
  const Row rows[] = {
      {"started", kArmed, "", nullptr, "installing", true, false, true},
      {"consent declined", kArmed, "cancelled", "installation_cancelled", "installation_cancelled", true, true, false},
      {"start failed", kArmed, "launch_failed", "installer_launch_failure", "installation_failed", true, true, false},
      {"guard refused", R"({"error":"operation_busy","ok":false,"version":1})", "", "update_protection_busy",
       "installation_failed", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    script_guard(row.begin);
    // The service keeps running across rows, so its log is emptied to let ops() show this row's
    // requests alone.
    service.forget_received();
    if (service.pid() == 0) {
      ASSERT_TRUE(service.start());
    }
    std::filesystem::remove_all(app_data);
    packages.started.clear();
    packages.given_arguments.clear();
    packages.answer = row.elevation;
    exits = 0;
    // Each row ends in installing or a failure phase, so the state is put back to a stored package
    // ready to install.
    manager.set_state(um::Channel::stable, um::UpdatePhase::ready_to_install, stored, std::nullopt);

    const Outcome outcome = call("update_install");
    if (row.category == nullptr) {
      EXPECT_TRUE(outcome.ok);
      EXPECT_EQ(outcome.json, "null");
    } else {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(json::parse(outcome.json)["error"]["category"], row.category) << outcome.json;
    }
    EXPECT_EQ(manager.state().phase, row.phase);
    EXPECT_EQ(!packages.started.empty(), row.started);
    if (row.started) {
      EXPECT_EQ(packages.started, package_);  // the verified bytes, not whatever the path holds now
      EXPECT_EQ(packages.given_arguments, (std::vector<std::string>{"/UPDATE", "/P", "/R"}));
    }
    const auto sent = ops();
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "cancel_update_guard") != sent.end(), row.cancelled);
    EXPECT_EQ(std::filesystem::exists(app_data / um::kPendingUpdateName), row.record);
    // The program ends only after a start, once the pause before the exit has passed.
    for (int i = 0; row.category == nullptr && exits.load() == 0 && i < 200; ++i) std::this_thread::sleep_for(10ms);
    // The counter is reset for each row, so a started install must have asked for exactly one
    // exit, and a failed one for none.
    EXPECT_EQ(exits.load(), row.category == nullptr ? 1 : 0);
  }
}

}  // namespace
}  // namespace vuvo::desktop_shell
