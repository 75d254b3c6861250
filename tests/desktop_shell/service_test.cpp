// The bridge against the scriptable fake service: a status reply reaches the page in its twenty-key
// form, a refusal resolves, and a command held up by a slow exchange does not hold up another.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_shell/commands.h"
#include "desktop_shell/headless_env.h"
#include "fixtures/fake_service/fake_service.h"

namespace vuvo::desktop_shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeScript;

struct Loop {
  std::mutex mutex;
  std::vector<std::function<void()>> queue;
  void pump() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(queue);
    }
    for (auto& w : batch) w();
  }
};

struct BridgeWithService : ::testing::Test {
  testing::FakeService service;
  Loop loop;
  testing::HeadlessBridge env{service.root(), [this](std::function<void()> w) {
                                std::lock_guard lock(loop.mutex);
                                loop.queue.push_back(std::move(w));
                              }};
};

TEST_F(BridgeWithService, StatusRepliesResolveInTheirPageFormRefusalsIncluded) {
  FakeScript script;
  script.by_op["get_connection_state"] = {
      FakeAnswer::reply(R"({"ok":true,"state":"disconnected","version":1})", 1),
      FakeAnswer::reply(R"({"error":"operation_busy","ok":false,"version":1})", 1)};
  service.set_script(script);
  ASSERT_TRUE(service.start());
  for (const auto& [ok_value, state, error] : std::vector<std::tuple<bool, json, json>>{
           {true, "disconnected", nullptr}, {false, nullptr, "operation_busy"}}) {
    std::optional<Outcome> got;
    env.bridge.dispatch_command("vpn_connection_state", json::object(),
                                [&](Outcome o) { got = std::move(o); });
    for (int i = 0; !got && i < 500; ++i, std::this_thread::sleep_for(10ms)) loop.pump();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ok) << "a refusal of the service must resolve: " << got->json;
    const auto reply = json::parse(got->json);
    EXPECT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply["ok"], ok_value);
    EXPECT_EQ(reply["state"], state);
    EXPECT_EQ(reply["error"], error);
    EXPECT_EQ(got->json.substr(0, 12), R"({"everyday":)") << "key order";
  }
}

TEST_F(BridgeWithService, ASlowCommandDoesNotHoldUpAnother) {
  FakeScript script;
  FakeAnswer slow = FakeAnswer::reply(R"({"ok":true,"state":"connecting","version":1})");
  slow.delay = 1500ms;
  script.by_op["get_connection_state"] = {slow};
  script.by_op["get_service_status"] = {FakeAnswer::reply(R"({"ok":true,"status":"ready","version":1})")};
  service.set_script(script);
  ASSERT_TRUE(service.start());
  std::vector<std::string> order;
  const auto started = std::chrono::steady_clock::now();
  env.bridge.dispatch_command("vpn_connection_state", json::object(),
                              [&](Outcome) { order.push_back("state"); });
  std::this_thread::sleep_for(100ms);  // the slow exchange is under way
  std::chrono::steady_clock::duration status_after{};
  env.bridge.dispatch_command("vpn_service_status", json::object(), [&](Outcome o) {
    order.push_back("status " + o.json);
    status_after = std::chrono::steady_clock::now() - started;
  });
  for (int i = 0; order.size() < 2 && i < 500; ++i, std::this_thread::sleep_for(10ms)) loop.pump();
  // The service serves one client at a time, so the probe may find the pipe busy and answer
  // "unavailable"; what counts here is that it answered while the slow exchange still ran.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].substr(0, 6), "status");
  EXPECT_EQ(order[1], "state");
  EXPECT_LT(status_after, 1000ms);
}

}  // namespace
}  // namespace vuvo::desktop_shell
