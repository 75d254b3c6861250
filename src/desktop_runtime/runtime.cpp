/*
 * Implements the timer sleep and the ordered stop of the two thread pools; the destructors call
 * shutdown() too, so it has to tolerate a second call.
 */
#include "desktop_runtime/runtime.h"

namespace vuvo::desktop_runtime {

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> SteadySleeper::sleep(std::chrono::milliseconds duration) { co_await sleep_for(duration); }

BlockingPool::BlockingPool(std::size_t threads) : pool_(std::make_unique<asio::thread_pool>(threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    // Only the move happens under the mutex. Joining while holding it would block a submit() made
    // meanwhile; this way it finds pool_ null and is refused at once.
    std::lock_guard lock(mutex_);
    pool = std::move(pool_);
  }
  if (!pool) return;
  pool->stop();
  pool->join();
  // Destroying the pool destroys the jobs it never ran; each one's sender delivers the join failure.
  pool.reset();
}

Runtime::Runtime(RuntimeOptions options)
    : tasks_(options.task_threads), blocking_(options.blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  blocking_.shutdown();
  tasks_.stop();
  tasks_.join();
}

}  // namespace vuvo::desktop_runtime
