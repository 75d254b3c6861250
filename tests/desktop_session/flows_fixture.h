/*
 * Builds a SessionFlows over the gateway state and gives tests short ways to script its peers, run
 * its coroutines and read back what the peers saw. SetUp needs the base fixture's state first,
 * then scripts the fake service and starts it, and last gives the account API its default answers.
 * A test then scripts answers, runs a flow to its end or spawns it on the runtime, and compares
 * the frames and requests recorded. The flags in `everyday` and `process` are shared with the
 * flows, so a test can set them beforehand, or during a run, and read them afterwards.
 */
#pragma once
// The session flows' test world: the gateway's fixture (the fake service, the fake account API, a
// credential store in memory, an injected clock) with the everyday runtime, the process flags, a
// recording sleeper and event emitter, a state folder under the fake's root and a policy refresh
// whose answer the test chooses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "desktop_session/session_flows.h"
#include "desktop_state/everyday_preferences.h"
#include "fixtures/account_api/account_answers.h"
#include "fixtures/desktop_doubles.h"
#include "fixtures/gateway_state.h"
#include "platform/random.h"
#include "platform/state_files.h"

namespace vuvo::desktop_session {

using namespace std::chrono_literals;
using testing::FakeAccountApi;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeService;
using testing::ScriptedAnswer;

const std::string kAccess1(43, 'a');
const std::string kRefresh1(43, 'r');
// The second pair is also 43 characters, 42 plus one, and ends in the two signs that are neither
// letter nor digit, so a comparison that drops or escapes them shows up.
const std::string kAccess2 = std::string(42, 'b') + "-";
const std::string kRefresh2 = std::string(42, 's') + "_";
const std::string kLocation = "loc_" + std::string(24, 'A');
const std::string kOtherLocation = "loc_" + std::string(24, 'B');

using testing::session_json;
// Serves as the answer to both connect and get_connection_state: phase("protected") gives
// {"ok":true,"state":"protected","version":1}. With `ok` false the state is still there to be
// read.
inline std::string phase(const std::string& state, bool ok = true) {
  return std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"state":")" + state + R"(","version":1})";
}
inline constexpr const char* kOk = R"({"ok":true,"version":1})";
inline constexpr const char* kBusy = R"({"error":"operation_busy","ok":false,"version":1})";
inline constexpr const char* kIdle = R"({"ok":true,"throughput":{"active":false},"version":1})";

class SessionFlowsTest : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    ASSERT_TRUE(state);
    gw = state.get();
    flows = std::make_unique<SessionFlows>(SessionFlows{
        *gw, everyday, process, desktop::StateFolder{*files, platform::AppDataFolder::at(fake.root() / "data"), random},
        events, sleeper, [this](bool force) -> Task<bool> {
          // There is no co_await in this coroutine, so the mutex is taken and released on the same
          // thread. Recording `force` lets a test tell a forced fetch from an ordinary one and
          // count the calls.
          std::lock_guard lock(policy_mutex);
          policy_forces.push_back(force);
          co_return policy_answer;
        }});
    script({});
    ASSERT_TRUE(fake.start());
    api.script("account", {.body = R"({"account":{"username":"u","status":"active"}})"});
    // The catalog holds kLocation alone, which is what makes kOtherLocation a location the account
    // does not have.
    api.script("locations", {.body = R"({"locations":[{"id":")" + kLocation +
                                         R"(","country_code":"SE","country_name":"Sweden","city":"Malmo"}]})"});
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may have left an answer stalled; it is let go before
    // the base fixture takes its parts down.
    api.server().release_stalls();
    GatewayFixture::TearDown();
  }

  // The script of the fake service: the throughput test is idle unless a test says otherwise.
  void script(std::map<std::string, std::vector<FakeAnswer>> by_op) {
    // Starts from an empty FakeScript, so answers given in an earlier call are not carried over: a
    // test that changes one op must name the others it still needs.
    FakeScript s;
    s.by_op = std::move(by_op);
    if (!s.by_op.contains("get_throughput_test_state")) s.by_op["get_throughput_test_state"] = {FakeAnswer::reply(kIdle)};
    fake.set_script(s);
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& frame : fake.received()) out.push_back(frame.op);
    return out;
  }
  std::size_t count_op(const std::string& op) const {
    const auto all = ops();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), op));
  }
  // A session as a sign-in would have left it; `lifetime` 0s makes it stale at once.
  void hold_session(const std::string& access = kAccess1, const std::string& refresh = kRefresh1,
                    std::chrono::seconds lifetime = 600s) {
    // The qualified name matters: this method hides the base's, and an unqualified call would
    // recurse.
    GatewayFixture::hold_session(access, refresh, lifetime);
  }
  void drop_session() {
    // The state is passed as a parameter, not captured, because a coroutine keeps its parameters
    // in its own frame but not the lambda's captures. Only the session in memory goes; the
    // credential store is left as it is.
    auto dropped = runtime.block_on([](gateway::GatewayState& s) -> Task<bool> {
      auto g = co_await s.session.lock();
      g->reset();
      co_return true;
    }(*gw));
    ASSERT_TRUE(dropped.has_value());
  }
  bool has_session() {
    auto r = runtime.block_on([](gateway::GatewayState& s) -> Task<bool> {
      auto g = co_await s.session.lock();
      co_return g->has_value();
    }(*gw));
    return r && *r;
  }
  using GatewayFixture::run;
  // Declaring this overload would hide the base's `run` for tasks with a result, hence the
  // using-declaration above it.
  void run(Task<void> task) { EXPECT_TRUE(runtime.block_on(std::move(task)).has_value()); }
  void write_preferences(const desktop::Preferences& p) {
    ASSERT_TRUE(desktop::save_everyday_preferences(flows->state, p).has_value());
  }
  std::filesystem::path preferences_file() const { return fake.root() / "data" / desktop::kEverydayPreferencesFile; }
  // Waits for something a peer records (not a pause that orders events): bounded.
  static bool eventually(const std::function<bool()>& condition) {
    // At 5 ms a turn this gives up after about five seconds; the check after the loop catches a
    // change made during the last sleep.
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }
  void script_refresh(ScriptedAnswer answer) { api.script("session/refresh", std::move(answer)); }
  Task<Result<pipe_client::PipeResponse>> user_connect(std::optional<std::string> port = std::nullopt,
                                                       std::string mode = "WireGuard") {
    // The empty first argument marks a user's own connect. An automatic one passes the generation
    // it expects to find.
    return run_connect_flow(*flows, std::nullopt, kLocation, std::move(mode), std::move(port));
  }

  std::unique_ptr<platform::StateFiles> files = platform::make_linux_state_files();
  platform::SystemRandom random;
  EverydayRuntime everyday{locks.preferences_lock};
  ProcessState process;
  testing::RecordingEvents events;
  testing::RecordingSleeper sleeper;
  std::mutex policy_mutex;
  std::vector<bool> policy_forces;
  bool policy_answer = true;
  gateway::GatewayState* gw = nullptr;
  // Declared last, so it is destroyed before the members it was built from.
  std::unique_ptr<SessionFlows> flows;
};

}  // namespace vuvo::desktop_session
