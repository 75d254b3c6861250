// The everyday settings page's answer against the fake service: its exact form and key order, what
// each kind of service answer makes of `applied` and `serviceAvailable`, the session values, and the
// session lock given back before the service is asked.
#include "desktop_session/everyday_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fixtures/desktop_world.h"

namespace vuvo::desktop_session {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::DesktopWorld;
using testing::FakeAnswer;
using testing::FakeScript;

const char* const kEveryday =
    R"({"autoReconnect":false,"error":null,"maximumDesired":true,"maximumLeakProtection":true})";

class EverydayState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root";
    ASSERT_TRUE(world.gateway);
  }
  EverydaySources sources() { return {world.state, *world.gateway, world.pipe(), world.launch}; }
  Result<json> build() {
    auto joined = world.runtime.block_on(build_everyday_state(sources()));
    if (!joined) return std::unexpected(joined.error());
    return std::move(*joined);
  }
  void answer_everyday(FakeAnswer answer) {
    FakeScript script;
    script.by_op["get_everyday_behavior"] = {std::move(answer)};
    world.service.set_script(script);
  }

  DesktopWorld world;
};

TEST_F(EverydayState, WithoutServiceOrSessionEveryOtherMemberIsFilledInSortedOrder) {
  world.gateway->refresh_count = 3;
  world.running = world.service.root() / "elsewhere/varu-ziziver-uzuvo1.exe";
  auto state = build();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  // The whole text: keys sorted at every level (the preferences too, unlike their file), the defaults
  // of a missing preferences file, the raw counter, and the sign-in entry of a copy that is not the
  // installed one.
  EXPECT_EQ(state->dump(),
            R"({"applied":null,"preferences":{"autoConnect":false,"autoReconnect":true,"entryLocationId":null,)"
            R"("launchOnStartup":false,"locationId":null,"maximumLeakProtection":false,"mode":"Automatic","portId":null},)"
            R"("serviceAvailable":false,"session":{"accessTtlSeconds":null,"present":false,"refreshes":3},)"
            R"("startup":{"available":false,"enabled":false,"externallyDisabled":false}})");
  EXPECT_FALSE(std::filesystem::exists(*desktop::everyday_preferences_path(world.state)))
      << "reading the defaults wrote a file";
}

TEST_F(EverydayState, ServiceAnswersDecideAppliedAndServiceAvailable) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    json applied;
    bool available;
  };
  const Case cases[] = {
      {"everyday applied", FakeAnswer::reply(std::string(R"({"everyday":)") + kEveryday + R"(,"ok":true,"version":1})"),
       json::parse(kEveryday), true},
      {"refused", FakeAnswer::reply(R"({"error":"operation_busy","ok":false,"version":1})"), nullptr, false},
      // The value is copied whatever `ok` says; only `serviceAvailable` follows `ok`.
      {"refused with a value", FakeAnswer::reply(std::string(R"({"everyday":)") + kEveryday + R"(,"ok":false,"version":1})"),
       json::parse(kEveryday), false},
      {"no value", FakeAnswer::reply(R"({"ok":true,"version":1})"), nullptr, true},
      {"closed without a reply", FakeAnswer::close_without_reply(), nullptr, false},
  };
  ASSERT_TRUE(world.service.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_everyday(c.answer);
    auto state = build();
    ASSERT_TRUE(state.has_value()) << state.error().code;
    EXPECT_EQ((*state)["applied"], c.applied);
    EXPECT_EQ((*state)["serviceAvailable"], c.available);
  }
  const auto received = world.service.received();
  ASSERT_EQ(received.size(), std::size(cases));
  for (const auto& frame : received) EXPECT_EQ(frame.op, "get_everyday_behavior");
}

TEST_F(EverydayState, ReportsTheStoredChoicesTheSessionAndTheSignInEntry) {
  desktop::Preferences stored;
  stored.launchOnStartup = true;
  stored.locationId = "loc_" + std::string(24, 'A');
  stored.mode = "UDP";
  stored.portId = "port_" + std::string(24, 'p');
  ASSERT_TRUE(desktop::save_everyday_preferences(world.state, stored).has_value());
  ASSERT_TRUE(desktop::apply_launch_on_startup(world.launch, true).has_value());
  // A lifetime above the hour the gateway uses at most: the page is told what the API said.
  ASSERT_TRUE(world.hold_session(testing::kWorldAccessToken, 7200));
  world.gateway->refresh_count = 1;
  auto state = build();
  ASSERT_TRUE(state.has_value()) << state.error().code;
  EXPECT_EQ((*state)["preferences"],
            json::parse(R"({"autoConnect":false,"autoReconnect":true,"entryLocationId":null,"launchOnStartup":true,)"
                        R"("locationId":"loc_AAAAAAAAAAAAAAAAAAAAAAAA","maximumLeakProtection":false,"mode":"UDP",)"
                        R"("portId":"port_pppppppppppppppppppppppp"})"));
  EXPECT_EQ((*state)["session"], json::parse(R"({"accessTtlSeconds":7200,"present":true,"refreshes":1})"));
  EXPECT_EQ((*state)["startup"], json::parse(R"({"available":true,"enabled":true,"externallyDisabled":false})"));
}

TEST_F(EverydayState, ADamagedPreferencesFileFailsWithStorageBeforeTheServiceIsAsked) {
  ASSERT_TRUE(world.service.start());
  const auto path = *desktop::everyday_preferences_path(world.state);
  std::filesystem::create_directories(path.parent_path());
  for (const char* text : {"{not json", R"({"mode":"automatic"})", R"({"extra":1})"}) {
    SCOPED_TRACE(text);
    {
      std::ofstream(path, std::ios::trunc) << text;
    }
    auto state = build();
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().code, "storage");
  }
  EXPECT_TRUE(world.service.received().empty());
}

TEST_F(EverydayState, AFailedBlockingTaskIsTransient) {
  world.runtime.blocking().shutdown();
  auto state = build();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().code, "transient");
}

TEST_F(EverydayState, TheSessionLockIsFreeWhileTheServiceIsAsked) {
  FakeAnswer slow = FakeAnswer::reply(std::string(R"({"everyday":)") + kEveryday + R"(,"ok":true,"version":1})");
  slow.delay = 3000ms;
  answer_everyday(slow);
  ASSERT_TRUE(world.service.start());
  ASSERT_TRUE(world.hold_session());
  auto building = world.runtime.spawn(build_everyday_state(sources()));
  ASSERT_EQ(world.service.wait_received(1).size(), 1u);  // the exchange is under way
  // Taking the session lock now must not wait for the service's answer.
  auto locked = world.runtime.block_on([](gateway::GatewayState& g) -> desktop_runtime::Task<bool> {
    auto held = co_await g.session.lock();
    co_return held->has_value();
  }(*world.gateway));
  EXPECT_FALSE(building.finished_within(0ms)) << "the answer came before the session lock was taken";
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(*locked);
  auto state = building.join();
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((**state)["serviceAvailable"], true);
}

}  // namespace
}  // namespace vuvo::desktop_session
