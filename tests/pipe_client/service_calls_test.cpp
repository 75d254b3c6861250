// The asynchronous ways to the service, on the desktop runtime, against the scriptable fake service:
// how each wrapper names a failed exchange and a failed join, the check before configure_multi_hop,
// the readiness probe, the throughput test's idle wait, and the two flag readers.
#include "pipe_client/service_calls.h"

#include <gtest/gtest.h>

#include "fixtures/desktop_doubles.h"

#include <functional>
#include <mutex>

#include "fixtures/fake_clock.h"
#include "fixtures/recording_sleeper.h"
#include "fixtures/fake_service/fake_service.h"
#include "service_protocol/pipe_frame.h"

namespace vuvo::pipe_client {
namespace {

using namespace std::chrono_literals;
namespace sp = service_protocol;
using desktop_runtime::Runtime;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeService;

// A refusal that is still a well-formed reply: it parses, so a wrapper must return it as a value
// with ok false and not turn it into an error.
constexpr const char* kOkFalse = R"({"error":"operation_busy","ok":false,"version":1})";

using testing::RecordingSleeper;

// Members are destroyed in reverse order, so the runtime ends before the client, connector and
// fake service that its tasks use. The locks need the runtime's executor and are therefore
// declared after it. The fake service does not run until a test calls start(), which lets a test
// begin with no service at all.
class ServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root"; }
  // The tasks go before the locks they may still hold.
  void TearDown() override { runtime.shutdown(); }

  // Pairs the client with the runtime's blocking pool, where the exchange itself runs. That is why
  // shutting the pool down makes every wrapper fail at the join, even while the service is up.
  ServicePipe pipe() { return {client, runtime.blocking()}; }

  // The service answers get_throughput_test_state with these, in turn.
  void script_state_answers(std::vector<FakeAnswer> answers) {
    // Only the state query is scripted. The cancel that goes before it gets the fake's default
    // answer, which the wait accepts. Tests that script fewer answers than there are polls count
    // on the last one being repeated.
    FakeScript script;
    script.by_op["get_throughput_test_state"] = std::move(answers);
    fake.set_script(script);
  }
  // The outer Result says whether the task could be joined, the inner one how the wait ended.
  // Tests therefore check done first, then *done, and read the wait's code through done->error().
  Result<Result<void>> wait_for_idle(desktop_runtime::Sleeper& sleeper) {
    return runtime.block_on(
        await_throughput_test_idle(pipe(), locks.throughput_lock, throughput_generation, sleeper));
  }

  FakeService fake;
  testing::FakeClock clock;
  platform::LocalPipeConnector connector{fake.root(), std::string(sp::kServicePipeName)};
  ServiceClient client{fake.manager(), connector, clock};
  Runtime runtime;
  desktop_runtime::DesktopLocks locks{runtime.executor()};
  // Each wait raises this by one, even a wait whose cancel fails.
  std::atomic<std::uint64_t> throughput_generation{0};
};

using Wrapper = std::function<Task<Exchange>(ServicePipe)>;
struct Named {
  const char* name;
  Wrapper run;
  const char* exchange_failed;  // the code when call_service fails
};

// One row for each wrapper under test, with a request that gets past the wrapper's own checks. The
// session and filter wrappers report a failed exchange as "transient", the other four as
// "service_unavailable". The count of six is repeated in the test below, so a new row must raise
// it there too.
std::vector<Named> every_wrapper() {
  return {
      {"call_service_async",
       [](ServicePipe p) {
         return call_service_async(p, {1, sp::TestDns{}});
       },
       "service_unavailable"},
      {"fetch_connection_state", [](ServicePipe p) { return fetch_connection_state(p); },
       "service_unavailable"},
      {"call_service_checked_async",
       [](ServicePipe p) {
         // A well-formed location id. With a malformed one the check would refuse the call first,
         // and the row would no longer show how a failed exchange is named.
         return call_service_checked_async(p, std::string("loc_AAAAAAAAAAAAAAAAAAAAAAAA"));
       },
       "service_unavailable"},
      {"call_service_for_session",
       [](ServicePipe p) {
         return call_service_for_session(p, {1, sp::GetConnectionState{}});
       },
       "transient"},
      {"call_service_for_filter",
       [](ServicePipe p) { return call_service_for_filter(p, sp::GetDnsFilterState{}); }, "transient"},
      {"call_service_for_throughput",
       [](ServicePipe p) { return call_service_for_throughput(p, sp::GetThroughputTestState{}); },
       "service_unavailable"},
  };
}

// The three passes must keep this order: the first needs a service that was never started, and the
// last shuts down the pool that the first two use.
TEST_F(ServiceCalls, EachWrapperNamesAFailedExchangeItsOwnWayAndPassesRepliesOn) {
  // No service: call_service fails before the pipe.
  for (const auto& w : every_wrapper()) {
    // Joining the wrapper's own task succeeds even when the exchange fails, so out holds a value
    // and the failure sits one level further in.
    auto out = runtime.block_on(w.run(pipe()));
    ASSERT_TRUE(out) << w.name;
    ASSERT_FALSE(*out) << w.name;
    EXPECT_EQ(out->error().code, w.exchange_failed) << w.name;
  }
  // A service that refuses: the reply comes back as it came, through every wrapper.
  ASSERT_TRUE(fake.start());
  fake.answer_everything(FakeAnswer::reply(kOkFalse));
  for (const auto& w : every_wrapper()) {
    auto out = runtime.block_on(w.run(pipe()));
    ASSERT_TRUE(out && *out) << w.name;
    EXPECT_FALSE((*out)->ok) << w.name;
    EXPECT_EQ((*out)->error, "operation_busy") << w.name;
  }
  // One request from each of the six wrappers. The first pass adds nothing, because it never
  // reached a pipe.
  EXPECT_EQ(fake.wait_received(6).size(), 6u);
  // A blocking task that cannot be joined (the pool has shut down) is "transient" for every wrapper.
  runtime.blocking().shutdown();
  // The service is still running and would answer, so the code can only come from the failed join.
  // The four rows that gave "service_unavailable" in the first pass must now give "transient".
  for (const auto& w : every_wrapper()) {
    auto out = runtime.block_on(w.run(pipe()));
    ASSERT_TRUE(out) << w.name;
    ASSERT_FALSE(*out) << w.name;
    EXPECT_EQ(out->error().code, "transient") << w.name;
  }
}

TEST_F(ServiceCalls, TheMultiHopConfigurationIsCheckedBeforeThePipeIsOpened) {
  ASSERT_TRUE(fake.start());
  // The malformed id is refused on the client's side, under the same code as an unreadable reply.
  auto bad = runtime.block_on(call_service_checked_async(pipe(), std::string("loc_short")));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().code, "invalid_response");
  // None (multi-hop off) is a valid selection and is sent.
  auto off = runtime.block_on(call_service_checked_async(pipe(), std::nullopt));
  ASSERT_TRUE(off && *off);
  // Both calls have ended by now. Had the refused one been sent, it would stand first in this list
  // and make it two entries long.
  const auto received = fake.wait_received(1);
  ASSERT_EQ(received.size(), 1u) << "the refused configuration reached the service";
  EXPECT_EQ(received[0].op, "configure_multi_hop");
  // An absent selection is written as an explicit null, not left out of the request.
  EXPECT_NE(received[0].body.find(R"("entry_location_id":null)"), std::string::npos) << received[0].body;
}

TEST_F(ServiceCalls, TheBlockingTasksSendTheirOperationWithTheirFields) {
  // Three layers: joining the outer task, joining the blocking task, and the exchange itself.
  // Hence the test for out, *out and **out below.
  ASSERT_TRUE(fake.start());
  using Task_ = std::function<Task<Result<Exchange>>(ServicePipe)>;
  // The order of the rows matters: the calls run one after another, so arrival order is table
  // order, and the checks at the end pick rows 1 and 3 by index.
  const std::pair<const char*, Task_> tasks[] = {
      {"get_connection_state", [](ServicePipe p) { return blocking_get_connection_state(p); }},
      {"set_transport_policy",
       [](ServicePipe p) { return blocking_set_transport_policy(p, default_transport_policy()); }},
      {"get_guarded_control_address", [](ServicePipe p) { return blocking_get_guarded_control_address(p); }},
      {"configure_everyday_behavior",
       [](ServicePipe p) { return blocking_configure_everyday_behavior(p, true, false); }},
      {"get_everyday_behavior", [](ServicePipe p) { return blocking_get_everyday_behavior(p); }},
      {"get_backend_capabilities", [](ServicePipe p) { return blocking_get_backend_capabilities(p); }},
      {"disconnect",
       [](ServicePipe p) { return blocking_call_service(p, sp::ServiceRequest{sp::Disconnect{}}); }},
  };
  for (const auto& [op, task] : tasks) {
    auto out = runtime.block_on(task(pipe()));
    ASSERT_TRUE(out && *out && **out) << op;
  }
  const auto received = fake.wait_received(std::size(tasks));
  ASSERT_EQ(received.size(), std::size(tasks));
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].op, tasks[i].first);
  // Index 3 is configure_everyday_behavior. Its two flags are given different values so that
  // swapped fields would show.
  auto everyday = sp::decode_request_frame(received[3].body);
  ASSERT_TRUE(everyday);
  EXPECT_EQ(everyday->request, (sp::ServiceRequest{sp::ConfigureEverydayBehavior{true, false}}));
  auto policy = sp::decode_request_frame(received[1].body);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->request, (sp::ServiceRequest{sp::SetTransportPolicy{default_transport_policy()}}));
}

// A failed exchange reads "unavailable". A reply reads "ready" only with ok true and status
// "ready" together; the last row has the right status but ok false, and is an "error".
TEST_F(ServiceCalls, TheReadinessProbeTellsReadyFromAnyOtherReply) {
  EXPECT_EQ(probe_service_ready(client), "unavailable");
  ASSERT_TRUE(fake.start());
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ok":true,"status":"ready","version":1})", "ready"},
      {R"({"ok":true,"version":1})", "error"},
      {R"({"ok":true,"status":"starting","version":1})", "error"},
      {R"({"error":"operation_busy","ok":false,"status":"ready","version":1})", "error"},
  };
  for (const auto& [body, answer] : cases) {
    fake.answer_everything(FakeAnswer::reply(body));
    EXPECT_EQ(probe_service_ready(client), answer) << body;
  }
}

// ---- await_throughput_test_idle

constexpr const char* kActive = R"({"ok":true,"throughput":{"active":true},"version":1})";
// Idle means ok true and a throughput object whose active is the JSON boolean false.
constexpr const char* kIdle = R"({"ok":true,"throughput":{"active":false,"completed":[]},"version":1})";

// The state is queried before the first pause, so an idle service costs two requests and no
// waiting.
TEST_F(ServiceCalls, IdleAtOnceTakesOneCancelAndOneStateQueryWithoutPause) {
  ASSERT_TRUE(fake.start());
  script_state_answers({FakeAnswer::reply(kIdle)});
  RecordingSleeper sleeper;
  auto done = wait_for_idle(sleeper);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done) << done->error().code;
  EXPECT_EQ(throughput_generation.load(), 1u);
  EXPECT_TRUE(sleeper.pauses().empty());
  const auto received = fake.wait_received(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].op, "cancel_throughput_test");
  EXPECT_EQ(received[1].op, "get_throughput_test_state");
}

// The repeat counts add up to 40 + 4 × 20 + 19 + 10 = 149, so the idle answer meets the 150th
// query, the last one allowed. Changing one count means adjusting another to keep the sum.
TEST_F(ServiceCalls, IdleOnTheLastAllowedPollSucceedsAfter149Pauses) {
  ASSERT_TRUE(fake.start());
  // 149 answers that are not idle, in every form that must not count as idle, then idle.
  script_state_answers({
      FakeAnswer::reply(kActive, 40),
      FakeAnswer::reply(R"({"ok":true,"throughput":{},"version":1})", 20),
      FakeAnswer::reply(R"({"ok":true,"throughput":{"active":null},"version":1})", 20),
      FakeAnswer::reply(R"({"ok":true,"throughput":{"active":"false"},"version":1})", 20),
      FakeAnswer::reply(R"({"ok":true,"throughput":{"active":0},"version":1})", 20),
      FakeAnswer::reply(R"({"error":"x","ok":false,"throughput":{"active":false},"version":1})", 19),
      FakeAnswer::reply(R"({"ok":true,"throughput":[false],"version":1})", 10),
      FakeAnswer::reply(kIdle),
  });
  RecordingSleeper sleeper;
  auto done = wait_for_idle(sleeper);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done) << done->error().code;
  const auto pauses = sleeper.pauses();
  // A pause follows each answer that is not idle, and none follows the idle one. With the cancel,
  // 150 queries make 151 requests.
  EXPECT_EQ(pauses.size(), 149u);
  for (auto p : pauses) EXPECT_EQ(p, 100ms);
  const auto received = fake.wait_received(151);
  ASSERT_EQ(received.size(), 151u);
  EXPECT_EQ(received.front().op, "cancel_throughput_test");
  for (std::size_t i = 1; i < received.size(); ++i) EXPECT_EQ(received[i].op, "get_throughput_test_state");
}

// Here the 150th query is followed by a pause too, so there are 150 pauses against 149 when the
// last query finds the service idle.
TEST_F(ServiceCalls, NeverIdleEndsAsCleanupPendingAfter150QueriesAndPauses) {
  ASSERT_TRUE(fake.start());
  script_state_answers({FakeAnswer::reply(kActive)});
  RecordingSleeper sleeper;
  auto done = wait_for_idle(sleeper);
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().code, "test_cleanup_pending");
  EXPECT_EQ(sleeper.pauses().size(), 150u);
  EXPECT_EQ(fake.wait_received(151).size(), 151u);
  // A surplus query would need a moment to arrive, so the count is read again after a short wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.received().size(), 151u) << "more than 150 state queries";
  // The lock was given back.
  auto again = runtime.block_on([](desktop_runtime::AsyncLock& lock) -> Task<bool> {
    // If the wait had kept the lock, this would never resume and the test would hang instead of
    // failing.
    auto held = co_await lock.lock();
    co_return held.owns_lock();
  }(locks.throughput_lock));
  EXPECT_TRUE(again && *again);
}

TEST_F(ServiceCalls, AFailedExchangeEndsTheWaitWithItsCode) {
  ASSERT_TRUE(fake.start());
  // The cancel fails: no state is asked for.
  FakeScript cancel_fails;
  // The connection closes without an answer to the cancel, so the wait must stop before its first
  // state query.
  cancel_fails.by_op["cancel_throughput_test"] = {FakeAnswer::close_without_reply()};
  fake.set_script(cancel_fails);
  RecordingSleeper sleeper;
  auto done = wait_for_idle(sleeper);
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().code, "service_unavailable");
  EXPECT_EQ(fake.wait_received(1).size(), 1u);

  // A state query fails after two that were not idle.
  script_state_answers({FakeAnswer::reply(kActive, 2), FakeAnswer::close_without_reply()});
  // Clears the cancel from the first wait, so the four requests counted below are the second
  // wait's own: one cancel, two active answers and the query that fails.
  fake.forget_received();
  auto later = wait_for_idle(sleeper);
  ASSERT_TRUE(later);
  ASSERT_FALSE(*later);
  EXPECT_EQ(later->error().code, "service_unavailable");
  EXPECT_EQ(fake.wait_received(4).size(), 4u);
  EXPECT_EQ(throughput_generation.load(), 2u);
}

// Sets got only once the lock has been granted, and gives the lock back when the coroutine ends.
// Both references must outlive the task.
Task<void> take_and_mark(desktop_runtime::AsyncLock& lock, std::atomic<bool>& got) {
  auto held = co_await lock.lock();
  got = true;
}

TEST_F(ServiceCalls, TheWaitHoldsTheThroughputLockAndADroppedWaitGivesItBack) {
  ASSERT_TRUE(fake.start());
  script_state_answers({FakeAnswer::reply(kActive)});
  desktop_runtime::SteadySleeper sleeper;  // real pauses: the wait would last 15 s
  auto wait = runtime.spawn(
      await_throughput_test_idle(pipe(), locks.throughput_lock, throughput_generation, sleeper));
  // Three requests mean the cancel and at least two state queries, so the wait is inside its
  // polling loop and holds the lock.
  ASSERT_GE(fake.wait_received(3).size(), 3u);
  std::atomic<bool> got{false};
  auto other = runtime.spawn(take_and_mark(locks.throughput_lock, got));
  // Longer than one pause of 100 ms, so a lock released between polls would be caught.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(got) << "the throughput lock was free during the wait";
  wait.drop();
  // Two seconds is far short of the 15 s the wait would need to end by itself, so only the drop
  // can have freed the lock.
  ASSERT_TRUE(other.finished_within(2s)) << "the dropped wait kept the throughput lock";
  EXPECT_TRUE(got);
  EXPECT_EQ(wait.join().error().code, "dropped");
}

// ---- flags

TEST(FlagReaders, ActiveDefaultsToTrueAndGuardActiveToFalse) {
  // Only a real JSON boolean in an object is taken. A string, null, a number, a missing member or
  // a value that is not an object leaves the default, so an unreadable state counts as active and
  // as not guarded.
  struct Case {
    const char* json;  // nullptr: no value
    bool active;
    bool guard_active;
  };
  const Case cases[] = {
      {nullptr, true, false},
      {"{}", true, false},
      {R"({"active":false,"guard_active":true})", false, true},
      {R"({"active":true,"guard_active":false})", true, false},
      {R"({"active":"false","guard_active":"true"})", true, false},
      {R"({"active":null,"guard_active":null})", true, false},
      {R"({"active":0,"guard_active":1})", true, false},
      {"[false]", true, false},
      {"false", true, false},
  };
  for (const auto& c : cases) {
    // Stays empty for the nullptr row, which keeps "no value" apart from the empty object in the
    // next row.
    std::optional<FreeJson> value;
    if (c.json != nullptr) value = FreeJson::parse(c.json);
    EXPECT_EQ(read_active_flag(value), c.active) << (c.json ? c.json : "none");
    EXPECT_EQ(read_guard_active_flag(value), c.guard_active) << (c.json ? c.json : "none");
  }
}

}  // namespace
}  // namespace vuvo::pipe_client
