// The desktop runtime on real thread pools: blocking jobs and their join failures, dropped tasks, the
// sleep, and the FIFO locks.
#include "desktop_runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop_runtime/locks.h"

namespace vuvo::desktop_runtime {
namespace {

using namespace std::chrono_literals;

// A gate a blocking job waits at until the test opens it.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep on. The gate never closes again, so a later wait() returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before the wait began, and spurious wake-ups.
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Polls about once a millisecond. The predicate is tested before the deadline, so it runs at least
// once, and a timeout comes back as false for the caller to assert on.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- blocking pool

Task<Result<int>> run_on(BlockingPool& pool, std::function<int()> job) {
  auto task = pool.run(std::move(job));  // not in the co_await's full expression (a g++ 12 fault)
  co_return co_await std::move(task);
}

// The gate and both flags belong to the caller and must outlive the job, not just this task: after
// a drop the job still runs on and writes job_done.
Task<Result<int>> run_then_mark(BlockingPool& pool, Gate& gate, std::atomic<bool>& job_done,
                                std::atomic<bool>& resumed) {
  auto value = co_await pool.run([&] {
    gate.wait();
    job_done = true;
    return 7;
  });
  resumed = true;  // must never run once the task was dropped
  co_return value;
}

TEST(BlockingPool, ReturnsTheJobsValueAndTurnsAnEscapedExceptionIntoTransient) {
  Runtime runtime;
  // Two layers again: the outer result tells whether the task was joined, the inner one carries
  // the job's value, here 42, or its error.
  auto value = runtime.block_on(run_on(runtime.blocking(), [] { return 41 + 1; }));
  ASSERT_TRUE(value);
  ASSERT_TRUE(*value);
  EXPECT_EQ(**value, 42);

  auto thrown =
      runtime.block_on(run_on(runtime.blocking(), []() -> int { throw std::runtime_error("boom"); }));
  // The task itself ended normally, so the outer result holds. The exception shows up only in the
  // inner one.
  ASSERT_TRUE(thrown);
  ASSERT_FALSE(*thrown);
  EXPECT_EQ(thrown->error().code, "transient");
}

TEST(BlockingPool, JobsStillQueuedAtShutdownAreJoinFailuresAndTheRunningOneFinishes) {
  // With a single blocking thread the gated first job occupies the whole pool, so the second can
  // do nothing but queue.
  Runtime runtime({.task_threads = 2, .blocking_threads = 1});
  Gate gate;
  std::atomic<bool> started{false};
  auto running = runtime.spawn(run_on(runtime.blocking(), [&] {
    started = true;
    gate.wait();
    return 1;
  }));
  // Shutdown must find this job running. Were it still queued, it would be refused like the second
  // one.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::atomic<bool> queued_ran{false};
  auto queued = runtime.spawn(run_on(runtime.blocking(), [&] {
    queued_ran = true;
    return 2;
  }));
  std::this_thread::sleep_for(50ms);  // the second job is in the queue behind the first

  // Shutdown blocks until the running job ends, so it needs its own thread. Called from here, it
  // would keep the test from ever reaching gate.open().
  std::thread shutdown([&] { runtime.blocking().shutdown(); });
  // Gives shutdown time to begin before the gate opens. Otherwise the freed thread could pick up
  // the queued job first.
  std::this_thread::sleep_for(20ms);
  gate.open();  // shutdown waits for the running job
  shutdown.join();

  auto first = running.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  auto second = queued.join();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().code, "transient");
  // The error alone would not prove this: a job could have run and had its value thrown away.
  EXPECT_FALSE(queued_ran);

  // A pool that has shut down takes nothing more.
  auto late = runtime.block_on(run_on(runtime.blocking(), [] { return 3; }));
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().code, "transient");
}

TEST(BlockingPool, ADroppedWaiterLeavesAtOnceWhileTheJobRunsToItsEnd) {
  Runtime runtime;
  Gate gate;
  std::atomic<bool> job_done{false}, resumed{false};
  auto task = runtime.spawn(run_then_mark(runtime.blocking(), gate, job_done, resumed));
  std::this_thread::sleep_for(20ms);
  task.drop();
  // The gate is still closed here, so finishing within 2 s means the waiter did not wait for the
  // job. The job_done check below confirms that the job had not ended.
  ASSERT_TRUE(task.finished_within(2s)) << "the dropped waiter stayed until the job ended";
  EXPECT_EQ(task.join().error().code, "dropped");
  EXPECT_FALSE(job_done);

  gate.open();
  EXPECT_TRUE(eventually([&] { return job_done.load(); }));
  // Leaves a wrongly resumed task time to set its flag, since the absence of an event can only be
  // checked after a pause.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(resumed) << "the dropped task went on with the job's value";
}

// ---- sleep

Task<void> sleep_and_mark(std::chrono::milliseconds d, std::atomic<bool>& woke) {
  // The flag is set after the sleep, so it stays false when the sleep ends because of a drop.
  co_await sleep_for(d);
  woke = true;
}

TEST(Sleep, SleepsItsDurationAndADroppedSleeperWakesAtOnce) {
  Runtime runtime;
  std::atomic<bool> woke{false};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime.block_on(sleep_and_mark(60ms, woke)));
  // Only the lower bound is checked. An upper one would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_TRUE(woke);

  woke = false;
  auto long_sleep = runtime.spawn(sleep_and_mark(30s, woke));
  std::this_thread::sleep_for(20ms);
  long_sleep.drop();
  // 2 s is far below the 30 s asked for, so only the drop can have ended the sleep.
  ASSERT_TRUE(long_sleep.finished_within(2s));
  EXPECT_EQ(long_sleep.join().error().code, "dropped");
  EXPECT_FALSE(woke);
}

// ---- locks

Task<void> take_in_turn(AsyncLock& lock, int index, std::mutex& order_mutex, std::vector<int>& order) {
  // The guard lives until the coroutine returns, so the index is recorded while the lock is held
  // and the vector shows the order of the grants. The plain mutex is taken after the last
  // suspension and is never held across one.
  auto guard = co_await lock.lock();
  std::lock_guard record(order_mutex);
  order.push_back(index);
}

// Setting holding to true tells the test that the lock is taken. The lock is given back by the
// guard's destruction, not by the flag, so a holder dropped in its sleep frees the lock while
// holding stays true.
Task<void> hold(AsyncLock& lock, std::atomic<bool>& holding, std::chrono::milliseconds d) {
  auto guard = co_await lock.lock();
  holding = true;
  co_await sleep_for(d);
  holding = false;
}

Task<void> take_and_mark(AsyncLock& lock, std::atomic<bool>& got) {
  auto guard = co_await lock.lock();
  got = true;
}

TEST(AsyncLock, WaitersAreServedInTheOrderTheyBeganToWait) {
  // One task thread: each waiter runs up to its wait before the next one starts, so the order in which
  // they began to wait is the order of spawning.
  Runtime runtime({.task_threads = 1, .blocking_threads = 1});
  AsyncLock lock(runtime.executor(), "test_lock");
  std::atomic<bool> holding{false};
  auto holder = runtime.spawn(hold(lock, holding, 100ms));
  // The lock must be taken before the waiters start. Otherwise the first of them could get it
  // without queueing, and the test would show less about the queue.
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<SpawnedTask<void>> waiters;
  for (int i = 0; i < 12; ++i) waiters.push_back(runtime.spawn(take_in_turn(lock, i, order_mutex, order)));
  for (auto& w : waiters) ASSERT_TRUE(w.join());
  ASSERT_TRUE(holder.join());
  std::vector<int> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(AsyncLock, ADroppedHolderGivesThePermitBack) {
  Runtime runtime;
  AsyncLock lock(runtime.executor(), "test_lock");
  std::atomic<bool> holding{false}, got{false};
  // A hold of 30 s cannot run out within the 2 s given to the waiter below, so the permit can only
  // come from the drop.
  auto holder = runtime.spawn(hold(lock, holding, 30s));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  auto waiter = runtime.spawn(take_and_mark(lock, got));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got) << "the lock let a second task in while it was held";

  holder.drop();
  EXPECT_EQ(holder.join().error().code, "dropped");
  ASSERT_TRUE(waiter.finished_within(2s)) << "the permit stayed with the dropped holder";
  EXPECT_TRUE(waiter.join());
  EXPECT_TRUE(got);
}

TEST(AsyncLock, ADroppedWaiterLeavesTheQueueWithoutTakingThePermit) {
  Runtime runtime({.task_threads = 1, .blocking_threads = 1});
  AsyncLock lock(runtime.executor(), "test_lock");
  std::atomic<bool> holding{false}, dropped_got{false}, next_got{false};
  auto holder = runtime.spawn(hold(lock, holding, 150ms));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // Spawned before next on a single task thread, so this waiter stands ahead in the queue and
  // would be the first to be offered the permit.
  auto dropped = runtime.spawn(take_and_mark(lock, dropped_got));
  auto next = runtime.spawn(take_and_mark(lock, next_got));
  std::this_thread::sleep_for(20ms);
  // Dropped while the holder still sleeps (20 ms into a hold of 150 ms), so it leaves as a waiter
  // and not as an owner of the lock.
  dropped.drop();
  EXPECT_EQ(dropped.join().error().code, "dropped");

  ASSERT_TRUE(holder.join());
  ASSERT_TRUE(next.finished_within(2s)) << "the permit went to the waiter that was dropped";
  EXPECT_TRUE(next_got);
  EXPECT_FALSE(dropped_got);
  // Exactly one permit is left: one more task gets it, and while that one holds it nobody else does.
  std::atomic<bool> again{false}, third{false};
  auto again_holder = runtime.spawn(hold(lock, again, 100ms));
  ASSERT_TRUE(eventually([&] { return again.load(); }));
  auto third_task = runtime.spawn(take_and_mark(lock, third));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(third) << "a dropped waiter left a second permit behind";
  ASSERT_TRUE(again_holder.join());
  ASSERT_TRUE(third_task.join());
  EXPECT_TRUE(third);
}

// The increment is split on purpose: read, suspend, then write. If two tasks were inside together,
// both could read 5 and both write 6, and the total would come out short.
Task<void> count_under(AsyncMutex<long>& mutex, std::atomic<int>& inside, std::atomic<int>& most_inside,
                       int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex.lock();
    const int now = ++inside;
    int seen = most_inside.load();
    // Raises the recorded maximum to now. A failed exchange reloads seen, so the loop ends once
    // the value is stored or another task has recorded one at least as high.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    const long before = *guard;
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);  // let others run while held
    *guard = before + 1;
    // Counted down before the guard is released at the end of the iteration. The other way round,
    // the next owner could count 2 while the lock was working correctly.
    --inside;
  }
}

TEST(AsyncLock, OnePermitHoldsUnderContentionAcrossThreads) {
  Runtime runtime({.task_threads = 4, .blocking_threads = 1});
  AsyncMutex<long> counter(runtime.executor(), "counter", 0);
  std::atomic<int> inside{0}, most_inside{0};
  std::vector<SpawnedTask<void>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(runtime.spawn(count_under(counter, inside, most_inside, 300)));
  for (auto& t : tasks) ASSERT_TRUE(t.join());
  // The peak shows an overlap directly, while the total below (8 tasks of 300 rounds, 2400) shows
  // lost increments.
  EXPECT_EQ(most_inside.load(), 1);
  // The mutex is passed as a parameter and not captured: a coroutine frame keeps its parameters,
  // while captures stay in the lambda object.
  auto total = runtime.block_on([](AsyncMutex<long>& m) -> Task<long> {
    auto guard = co_await m.lock();
    co_return *guard;
  }(counter));
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 8 * 300);
}

}  // namespace
}  // namespace vuvo::desktop_runtime
