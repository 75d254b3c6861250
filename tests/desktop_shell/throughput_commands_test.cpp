// The throughput test commands through the bridge, against the fake service and the fake account
// API: what the start checks before it asks for a grant, what it sends, how a cancel or a wait for the
// test overtakes a start that has not sent yet (with the fakes holding the start where the test wants
// it, no sleeps), and the credential leaving no copy in freed memory on any way out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>
#include <nlohmann/json.hpp>

#include "desktop_shell/world_bridge.h"
#include "fixtures/account_api/speed_grant_answer.h"
#include "fixtures/freed_memory.h"
#include "service_protocol/pipe_frame.h"
#include "service_protocol/request.h"

namespace vuvo::desktop_shell {
namespace {

namespace sp = service_protocol;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::kind_of;
using testing::ScriptedAnswer;
using testing::WorldBridge;

const std::string kA = "loc_" + std::string(24, 'A');
const std::string kB = "loc_" + std::string(24, 'B');
const std::vector<std::string> kQueries{"get_connection_state", "get_backend_capabilities",
                                        "get_throughput_test_state", "get_update_guard"};
constexpr const char* kStarted = R"({"ok":true,"throughput":{"active":true,"status":"running"},"version":1})";

// The service as it answers while a test may start: disconnected, no guard of either kind, no
// multi-hop entry, no test running.
FakeScript ready_service() {
  FakeScript s;
  s.by_op["get_connection_state"] = {
      FakeAnswer::reply(R"({"ok":true,"protection":{"guard_active":false},"state":"disconnected","version":1})")};
  s.by_op["get_backend_capabilities"] = {FakeAnswer::reply(R"({"multihop_selection_known":true,"ok":true,"version":1})")};
  s.by_op["get_throughput_test_state"] = {FakeAnswer::reply(R"({"ok":true,"throughput":{"active":false},"version":1})")};
  s.by_op["get_update_guard"] = {FakeAnswer::reply(R"({"ok":true,"update_guard":{"active":false},"version":1})")};
  s.by_op["get_guarded_control_address"] = {FakeAnswer::reply(R"({"ok":true,"version":1})")};
  s.by_op["start_throughput_test"] = {FakeAnswer::reply(kStarted)};
  s.by_op["cancel_throughput_test"] = {FakeAnswer::reply(R"({"ok":true,"throughput":{"active":false},"version":1})")};
  return s;
}

json start_args(std::vector<std::string> ids = {kA, kB}) { return {{"locationIds", ids}}; }

// Prepares a world in which a start succeeds.
void ready(WorldBridge& env) {
  ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root";
  ASSERT_TRUE(env.world.gateway);
  ASSERT_TRUE(env.world.hold_session());
  env.world.api.script("speedtest/authorize", testing::speed_grant_answer());
  env.world.service.set_script(ready_service());
  ASSERT_TRUE(env.world.service.start());
}

std::vector<std::string> ops(const WorldBridge& env) {
  std::vector<std::string> out;
  for (const auto& frame : env.world.service.received()) out.push_back(frame.op);
  return out;
}

std::vector<std::string> with(std::vector<std::string> list, std::initializer_list<std::string> more) {
  list.insert(list.end(), more);
  return list;
}

// Waits until `condition` holds while `pending` has not answered (at most 10 s).
template <class Condition>
bool holds_while_pending(std::future<Outcome>& pending, Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    if (pending.wait_for(10ms) == std::future_status::ready) return condition();
  }
  return false;
}

// Dispatches a start and returns once the fake account API holds its authorisation request (a
// server holds at most one stall: its release lets every later one through).
std::future<Outcome> start_held_in_authorisation(WorldBridge& env) {
  ScriptedAnswer stalled = testing::speed_grant_answer();
  stalled.stall = ScriptedAnswer::Stall::before_status;
  env.world.api.script("speedtest/authorize", stalled);
  const std::size_t asked = env.world.api.requests_to("speedtest/authorize").size();
  auto start = env.dispatch("vpn_throughput_start", start_args());
  EXPECT_TRUE(holds_while_pending(start, [&] { return env.world.api.requests_to("speedtest/authorize").size() == asked + 1; }));
  return start;
}

class ThroughputCommands : public ::testing::Test {
 protected:
  WorldBridge env;
};

TEST_F(ThroughputCommands, StartSendsBothIdsTheTokenAndTheGrantAfterItsChecks) {
  ready(env);
  for (const json& deny : {json(nullptr), json(false)}) {
    SCOPED_TRACE(deny.dump());
    env.world.service.forget_received();
    json args = start_args({kB, kA});
    if (!deny.is_null()) args["denyOuter"] = deny;
    const Outcome o = env.call("vpn_throughput_start", args);
    ASSERT_TRUE(o.ok) << o.json;
    const json reply = json::parse(o.json);
    EXPECT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply["throughput"]["status"], "running");
    EXPECT_EQ(ops(env), with(kQueries, {"get_guarded_control_address", "start_throughput_test"}));
    auto sent = sp::decode_request_frame(env.world.service.received().back().body);
    ASSERT_TRUE(sent);
    const auto& start = std::get<sp::StartThroughputTest>(sent->request);
    EXPECT_EQ(start.location_ids, (std::vector<std::string>{kB, kA})) << "the ids in the order given";
    EXPECT_EQ(start.access_token.view(), testing::kWorldAccessToken);
    EXPECT_EQ(start.speed_credential.view(), testing::kSpeedGrant);
    EXPECT_EQ(start.speed_expires_at, testing::kGrantClockStart + 120);
    EXPECT_FALSE(start.deny_outer);
  }
  EXPECT_EQ(env.world.process.throughput_generation.load(), 2u);
}

TEST_F(ThroughputCommands, DenyOuterIsRefusedBeforeAnyoneIsAsked) {
  ready(env);
  EXPECT_EQ(kind_of(env.call("vpn_throughput_start", {{"locationIds", {kA, kB}}, {"denyOuter", true}})),
            "invalid_request");
  EXPECT_TRUE(ops(env).empty());
  EXPECT_TRUE(env.world.api.requests().empty());
}

TEST_F(ThroughputCommands, EveryPreconditionOfTheServiceMustHold) {
  ready(env);
  struct Case {
    const char* op;
    const char* answer;
    bool may_start;
  };
  const Case cases[] = {
      {"get_connection_state", R"({"ok":true,"state":"protected","version":1})", false},
      {"get_connection_state", R"({"ok":true,"state":"connecting","version":1})", false},
      {"get_connection_state", R"({"ok":true,"state":"Disconnected","version":1})", false},
      {"get_connection_state", R"({"error":"operation_busy","ok":false,"state":"disconnected","version":1})", false},
      {"get_connection_state", R"({"ok":true,"protection":{"guard_active":true},"state":"disconnected","version":1})", false},
      {"get_connection_state", R"({"ok":true,"state":"disconnected","version":1})", true},
      {"get_backend_capabilities", R"({"multihop_selection_known":false,"ok":true,"version":1})", false},
      {"get_backend_capabilities", R"({"multihop_entry_location":"loc_CCCCCCCCCCCCCCCCCCCCCCCC","multihop_selection_known":true,"ok":true,"version":1})", false},
      {"get_backend_capabilities", R"({"error":"operation_busy","multihop_selection_known":true,"ok":false,"version":1})", false},
      {"get_throughput_test_state", R"({"ok":true,"throughput":{"active":true},"version":1})", false},
      {"get_throughput_test_state", R"({"ok":true,"version":1})", false},
      {"get_throughput_test_state", R"({"ok":true,"throughput":{"active":"no"},"version":1})", false},
      {"get_throughput_test_state", R"({"error":"operation_busy","ok":false,"throughput":{"active":false},"version":1})", false},
      {"get_update_guard", R"({"ok":true,"update_guard":{"active":true},"version":1})", false},
      {"get_update_guard", R"({"error":"operation_busy","ok":false,"version":1})", false},
      {"get_update_guard", R"({"ok":true,"version":1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.answer);
    FakeScript script = ready_service();
    script.by_op[c.op] = {FakeAnswer::reply(c.answer)};
    env.world.service.set_script(script);
    env.world.service.forget_received();
    const std::size_t grants_before = env.world.api.requests_to("speedtest/authorize").size();
    const Outcome o = env.call("vpn_throughput_start", start_args());
    if (c.may_start) {
      EXPECT_TRUE(o.ok) << o.json;
      continue;
    }
    EXPECT_EQ(kind_of(o), "disconnect_required");
    EXPECT_EQ(ops(env), kQueries) << "all four are asked, and nothing else";
    EXPECT_EQ(env.world.api.requests_to("speedtest/authorize").size(), grants_before);
  }
}

TEST_F(ThroughputCommands, LocationListsAreCheckedAfterTheQueriesAndTheirFormAtTheRequestCheck) {
  ready(env);
  for (const auto& ids : std::vector<std::vector<std::string>>{{kA}, {kA, kB, "loc_" + std::string(24, 'C')}, {kA, kA}, {}}) {
    SCOPED_TRACE(ids.size());
    env.world.service.forget_received();
    EXPECT_EQ(kind_of(env.call("vpn_throughput_start", start_args(ids))), "invalid_locations");
    EXPECT_EQ(ops(env), kQueries);
  }
  EXPECT_TRUE(env.world.api.requests().empty()) << "the account API was asked for a grant";
  // Two distinct ids of the wrong form pass the command's own check and the authorisation; the pipe
  // client refuses the request before it is sent.
  env.world.service.forget_received();
  EXPECT_EQ(kind_of(env.call("vpn_throughput_start", start_args({"loc_a", "loc_b"}))), "service_unavailable");
  EXPECT_EQ(ops(env), with(kQueries, {"get_guarded_control_address"}));
  EXPECT_EQ(env.world.api.requests_to("speedtest/authorize").size(), 1u);
}

TEST_F(ThroughputCommands, FailuresOfTheTokenTheServiceAndTheGrantEndTheStartWithTheirCodes) {
  struct Case {
    const char* name;
    bool session;
    bool service;
    ScriptedAnswer grant;
    FakeAnswer start;
    std::string kind;  // empty: resolves with the service's refusal
  };
  const Case cases[] = {
      {"no session", false, true, testing::speed_grant_answer(), FakeAnswer::reply(kStarted), "rejected"},
      {"service stopped", true, false, testing::speed_grant_answer(), FakeAnswer::reply(kStarted), "service_unavailable"},
      {"cooldown", true, true, {.status = 429, .headers = testing::kNoStoreHeader}, FakeAnswer::reply(kStarted),
       "speedtest_cooldown"},
      {"session refused", true, true, {.status = 401}, FakeAnswer::reply(kStarted), "speedtest_session_rejected"},
      {"storable grant", true, true, {.body = testing::speed_grant_body(120)}, FakeAnswer::reply(kStarted),
       "invalid_response"},
      {"start answered by closing", true, true, testing::speed_grant_answer(), FakeAnswer::close_without_reply(),
       "service_unavailable"},
      {"start refused", true, true, testing::speed_grant_answer(),
       FakeAnswer::reply(R"({"error":"operation_busy","ok":false,"version":1})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldBridge fresh;
    ASSERT_TRUE(fresh.world.gateway);
    if (c.session) {
      ASSERT_TRUE(fresh.world.hold_session());
    }
    fresh.world.api.script("speedtest/authorize", c.grant);
    FakeScript script = ready_service();
    script.by_op["start_throughput_test"] = {c.start};
    fresh.world.service.set_script(script);
    if (c.service) {
      ASSERT_TRUE(fresh.world.service.start());
    }
    const Outcome o = fresh.call("vpn_throughput_start", start_args());
    EXPECT_EQ(kind_of(o), c.kind) << o.json;
    if (c.kind.empty()) {
      EXPECT_EQ(json::parse(o.json)["ok"], false);
      EXPECT_EQ(json::parse(o.json)["error"], "operation_busy");
    }
  }
}

TEST_F(ThroughputCommands, ACancelDuringTheAuthorisationWinsAndTheStateIsAnsweredMeanwhile) {
  ready(env);
  auto start = start_held_in_authorisation(env);

  // The state is a plain exchange: it does not wait for the start's locks.
  const Outcome state = env.call("vpn_throughput_state");
  ASSERT_TRUE(state.ok) << state.json;
  EXPECT_EQ(json::parse(state.json)["throughput"]["active"], false);

  auto cancel = env.dispatch("vpn_throughput_cancel", json::object());
  ASSERT_TRUE(holds_while_pending(cancel, [&] { return env.world.process.throughput_generation.load() == 2; }));
  EXPECT_NE(cancel.wait_for(0ms), std::future_status::ready) << "the cancel did not wait for the start's lock";
  env.world.api.server().release_stalls();  // the grant arrives, after the cancel

  ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(kind_of(start.get()), "cancelled");
  ASSERT_EQ(cancel.wait_for(30s), std::future_status::ready);
  const Outcome cancelled = cancel.get();
  EXPECT_TRUE(cancelled.ok) << cancelled.json;
  EXPECT_EQ(ops(env), with(kQueries, {"get_guarded_control_address", "get_throughput_test_state",
                                      "cancel_throughput_test"}))
      << "the start sent its request, or the cancel went first";
}

TEST_F(ThroughputCommands, AConnectionChangeDuringTheAuthorisationCancelsTheStart) {
  ready(env);
  auto start = start_held_in_authorisation(env);
  env.world.gateway->connection_generation.fetch_add(1);  // as a disconnect or a sign-out moves it
  env.world.api.server().release_stalls();
  ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(kind_of(start.get()), "cancelled");
  EXPECT_EQ(ops(env), with(kQueries, {"get_guarded_control_address"}));
}

TEST_F(ThroughputCommands, AWaitForTheTestWhileTheStartWaitsForItsLocksCancelsTheStart) {
  ready(env);
  // Something holds connection_lock (a disconnect under way), so the start waits for it.
  auto holder = env.world.runtime.block_on(
      [](desktop_runtime::AsyncLock& lock) -> desktop_runtime::Task<std::optional<desktop_runtime::AsyncLockGuard>> {
        auto held = co_await lock.lock();
        co_return std::optional<desktop_runtime::AsyncLockGuard>(std::move(held));
      }(env.world.locks.connection_lock));
  ASSERT_TRUE(holder.has_value() && holder->has_value());
  auto start = env.dispatch("vpn_throughput_start", start_args());
  ASSERT_TRUE(holds_while_pending(start, [&] { return env.world.process.throughput_generation.load() == 1; }));
  // A connect's wait for the test to end, as the connect flow runs it before its own lock.
  desktop_runtime::SteadySleeper sleeper;
  auto waited = env.world.runtime.block_on(pipe_client::await_throughput_test_idle(
      env.world.pipe(), env.world.locks.throughput_lock, env.world.process.throughput_generation, sleeper));
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(waited->has_value()) << waited->error().code;
  holder->reset();  // the disconnect is done
  ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(kind_of(start.get()), "cancelled");
  EXPECT_EQ(ops(env), (std::vector<std::string>{"cancel_throughput_test", "get_throughput_test_state"}))
      << "the start asked the service after it was overtaken";
  EXPECT_TRUE(env.world.api.requests().empty());
}

// Every way out of a start after the grant arrived: sent, refused by the request check, a grant that
// fails the budget, and overtaken before sending. The credential and the token live only in wiping
// storage, so no freed block of the program's threads holds a piece of either.
TEST(ThroughputCredential, LeavesNoCopyInFreedMemoryOnAnyWayOut) {
  // One task thread and two blocking threads, every one of them watched.
  WorldBridge env(desktop_runtime::RuntimeOptions{1, 2});
  ready(env);
  testing::FreedMemoryWatch watch({testing::kSpeedGrant, testing::kWorldAccessToken});
  auto on_task_thread = env.world.runtime.block_on([]() -> desktop_runtime::Task<bool> {
    testing::FreedMemoryWatch::watch_this_thread();
    co_return true;
  }());
  ASSERT_TRUE(on_task_thread.has_value());
  std::latch both(2);
  auto watch_blocking = [&]() -> desktop_runtime::Task<Result<bool>> {
    auto task = env.world.runtime.blocking().run([&both] {
      testing::FreedMemoryWatch::watch_this_thread();
      both.arrive_and_wait();  // holds this thread until the other job has its own
      return true;
    });
    co_return co_await std::move(task);
  };
  auto first = env.world.runtime.spawn(watch_blocking());
  auto second = env.world.runtime.spawn(watch_blocking());
  ASSERT_TRUE(first.join().has_value());
  ASSERT_TRUE(second.join().has_value());

  struct Case {
    const char* name;
    json args;
    ScriptedAnswer grant;
    std::string kind;
  };
  const Case cases[] = {
      {"sent", start_args(), testing::speed_grant_answer(), ""},
      {"refused by the request check", start_args({"loc_a", "loc_b"}), testing::speed_grant_answer(),
       "service_unavailable"},
      {"over budget",
       start_args(),
       {.body = testing::speed_grant_body(120, {.requests = 5}), .headers = testing::kNoStoreHeader},
       "invalid_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.world.api.script("speedtest/authorize", c.grant);
    EXPECT_EQ(kind_of(env.call("vpn_throughput_start", c.args)), c.kind);
    EXPECT_EQ(watch.blocks_with_text(), 0u);
  }
  // Overtaken while the grant is on its way.
  auto start = start_held_in_authorisation(env);
  env.world.gateway->connection_generation.fetch_add(1);
  env.world.api.server().release_stalls();
  ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(kind_of(start.get()), "cancelled");
  EXPECT_GT(watch.blocks_searched(), 0u);
  EXPECT_EQ(watch.blocks_with_text(), 0u) << "a copy of the credential or the token was freed unwiped";
}

}  // namespace
}  // namespace vuvo::desktop_shell
