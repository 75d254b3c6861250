/*
 * Pins down the exact JSON the update manager hands out and how its operation lock behaves. The
 * state tests write through set_update_state and compare the whole text from update_get_state, so
 * key order and wording count as much as values. The lock test runs two coroutines on a Runtime
 * that compete for one manager's lock, and they talk to the test thread through atomics because
 * they run on other threads.
 */
#include "update_manager/update_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "desktop_runtime/runtime.h"

namespace vuvo::update_manager {
namespace {

using namespace std::chrono_literals;
using desktop_runtime::Runtime;
using desktop_runtime::Task;

// Gives a condition that stays false about 5 seconds (500 tries, 10 ms apart) instead of hanging
// the test; the final call catches a change made during the last sleep.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(UpdateManager, StartsStableIdleWithNothingElse) {
  Runtime runtime;
  UpdateManager manager(runtime.executor());
  EXPECT_EQ(update_get_state(manager), R"({"channel":"stable","phase":"idle","result":null,"error":null})");
}

TEST(UpdateManager, SetStateReplacesAllFourFields) {
  Runtime runtime;
  UpdateManager manager(runtime.executor());
  UpdateCheckResult result;
  result.environment = "production";
  set_update_state(manager, Channel::stable, UpdatePhase::update_available, result, std::nullopt);
  ASSERT_TRUE(manager.state().result.has_value());
  // Passing nullopt must erase the result stored above, not keep it: the expected text shows null.
  set_update_state(manager, Channel::beta, UpdatePhase::failure, std::nullopt,
                   update_error(UpdateFailure::unsupported_update_channel));
  EXPECT_EQ(update_get_state(manager),
            R"({"channel":"beta","phase":"failure","result":null,"error":{"category":"unsupported_update_channel",)"
            R"("stage":"configuration","retryable":false,"message":"This release uses the Stable update channel."}})");
}

TEST(UpdateManager, RejectionHasExactlyEnvironmentAndErrorInSortedOrder) {
  EXPECT_EQ(command_error_json(command_error(UpdateFailure::network_unavailable_metadata)),
            R"({"environment":"production","error":{"category":"network_unavailable","message":)"
            R"("Update server is unavailable.","retryable":true,"stage":"metadata"}})");
}

Task<void> hold_then_throw(UpdateManager& manager, std::atomic<bool>& holding, std::atomic<bool>& release) {
  auto guard = co_await manager.operation_lock().lock();
  set_update_state(manager, Channel::stable, UpdatePhase::download_progress);
  // Set after the lock is taken and the phase written, so whoever sees true can rely on both.
  holding = true;
  while (!release) co_await desktop_runtime::sleep_for(5ms);
  // Unwinding destroys guard, which is what lets the waiting take() go on.
  throw std::runtime_error("the flow failed abnormally");
}

Task<void> take(UpdateManager& manager, std::atomic<bool>& got) {
  auto guard = co_await manager.operation_lock().lock();
  got = true;
}

TEST(UpdateManager, StateAnswersWhileLockHeldAndLockReturnsAfterHolderFails) {
  Runtime runtime({.task_threads = 2, .blocking_threads = 1});
  UpdateManager manager(runtime.executor());
  std::atomic<bool> holding{false}, release{false}, got{false};
  auto holder = runtime.spawn(hold_then_throw(manager, holding, release));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  auto waiter = runtime.spawn(take(manager, got));

  // The state command never waits for the operation lock.
  EXPECT_EQ(manager.state().phase, "download_progress");
  EXPECT_FALSE(manager.state().result.has_value());
  // Gives the waiter time to run and wrongly get past the lock, so the check below means
  // something.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());

  release = true;
  EXPECT_FALSE(holder.join());  // the exception escaped the flow
  ASSERT_TRUE(waiter.join());
  EXPECT_TRUE(got.load());
  EXPECT_EQ(manager.state().phase, "download_progress");  // the last state written stays readable
}

}  // namespace
}  // namespace vuvo::update_manager
