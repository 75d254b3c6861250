#pragma once
// The desktop program's asynchronous runtime: a task pool on which commands and flows run as C++20
// coroutines (standalone Asio), a pool for blocking work (pipe exchanges, file work), an asynchronous
// sleep, and handles through which a spawned task can be dropped.
//
// Dropping a task is Asio's terminal cancellation: the operation the task is suspended in completes
// with an error, the coroutine unwinds, and every guard on its frame (an async lock's permit among
// them) is released on the way out. Each task runs on a strand of its own, so the cancellation is
// delivered on the same strand as the task's own resumptions and never races them.
//
// The runtime reports failures as values at its edges (`Result`); the exceptions Asio uses to unwind
// a dropped coroutine stay inside the tasks.
//
// Writing coroutines for g++ 12: never let a temporary with a destructor share a full expression with
// a co_await (`co_await f(make_request())`, `Guard(co_await lock(), ...)`). That compiler can destroy
// such a temporary twice. Make the task, or the value, in a statement of its own and await it after:
// `auto task = f(std::move(request)); auto reply = co_await std::move(task);`.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/error.h"

namespace vuvo::desktop_runtime {

template <class T>
using Task = asio::awaitable<T>;

// The code of a blocking job that could not be joined: it threw, or the pool shut down before it ran.
inline constexpr std::string_view kJoinFailure = "transient";

// Sleeps without holding a thread. A task dropped while it sleeps wakes at once and unwinds.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Where a flow's pauses come from, so a test can run a 150-poll wait without waiting 15 s.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual Task<void> sleep(std::chrono::milliseconds duration) = 0;
};

class SteadySleeper final : public Sleeper {
 public:
  Task<void> sleep(std::chrono::milliseconds duration) override;
};

namespace detail {

// A one-shot hand-over from a blocking thread to the awaiting task. Thread-safe (the concurrent
// channel takes its own lock), and its receive honours cancellation, so a dropped waiter leaves at
// once while the job runs on and its value goes with the channel.
template <class R>
using Handover = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<Result<R>>)>;

// The sending end, owned by the job. Destroyed without having sent (the pool shut down and destroyed
// the queued job) it still delivers: the join failure.
template <class R>
class HandoverSender {
 public:
  explicit HandoverSender(std::shared_ptr<Handover<R>> channel) : channel_(std::move(channel)) {}
  HandoverSender(HandoverSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  HandoverSender& operator=(HandoverSender&&) = delete;
  ~HandoverSender() {
    if (channel_) send(std::unexpected(Error{std::string(kJoinFailure), "the blocking job never ran"}));
  }
  void send(Result<R> value) {
    if (auto channel = std::move(channel_))
      channel->try_send(asio::error_code{}, std::optional<Result<R>>(std::move(value)));
  }

 private:
  std::shared_ptr<Handover<R>> channel_;
};

}  // namespace detail

// A fixed set of threads for work that blocks. Jobs are taken in order of submission.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Takes no more jobs, lets the running ones finish, and never runs the queued ones: their waiters
  // get the join failure.
  void shutdown();

  // Runs `job` on a pool thread and awaits its value. Error kJoinFailure when the job could not be
  // joined: an exception escaped it, or the pool shut down before it ran. A task dropped while it
  // waits leaves at once; the job runs to its end and its value is discarded.
  template <class F, class R = std::invoke_result_t<F&>>
  Task<Result<R>> run(F job) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<detail::Handover<R>>(executor, 1);
    if (!submit<R>(channel, std::move(job)))
      co_return std::unexpected(Error{std::string(kJoinFailure), "the blocking pool is shut down"});
    auto delivered = co_await channel->async_receive(asio::use_awaitable);
    if (!delivered)
      co_return std::unexpected(Error{std::string(kJoinFailure), "no value from the blocking job"});
    co_return std::move(*delivered);
  }

 private:
  template <class R, class F>
  bool submit(const std::shared_ptr<detail::Handover<R>>& channel, F job);

  std::mutex mutex_;
  std::unique_ptr<asio::thread_pool> pool_;  // null once shut down
};

// A spawned task: its result, and the means to drop it.
template <class T>
class SpawnedTask {
 public:
  SpawnedTask(std::future<T> result, std::shared_ptr<asio::cancellation_signal> signal,
              asio::strand<asio::thread_pool::executor_type> strand)
      : result_(std::move(result)), signal_(std::move(signal)), strand_(std::move(strand)) {}

  // Drops the task: the operation it waits in ends with an error and its frame unwinds. A task that
  // already finished is not touched.
  void drop() {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }

  // Waits for the end. Error codes: "dropped" when the task unwound after drop(), "task_failed" when
  // another exception escaped it.
  Result<T> join() {
    try {
      if constexpr (std::is_void_v<T>) {
        result_.get();
        return {};
      } else {
        return result_.get();
      }
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted ||
          e.code() == asio::experimental::error::channel_cancelled)
        return fail("dropped", e.what());
      return fail("task_failed", e.what());
    } catch (const std::exception& e) {
      return fail("task_failed", e.what());
    } catch (...) {
      return fail("task_failed", "unknown exception");
    }
  }

  bool finished_within(std::chrono::milliseconds limit) const {
    return result_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::future<T> result_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

struct RuntimeOptions {
  std::size_t task_threads = 2;
  std::size_t blocking_threads = 8;
};

// The task pool and the blocking pool of one program. main builds it first and passes it down; before
// the objects its tasks use (the locks among them) go away, main calls shutdown().
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The blocking pool goes first, so its waiters still get their join failure, then the task pool;
  // tasks still suspended after that are destroyed with the pools. Idempotent.
  void shutdown();

  asio::any_io_executor executor() { return tasks_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }

  template <class T>
  SpawnedTask<T> spawn(Task<T> task) {
    auto strand = asio::make_strand(tasks_.get_executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto future = asio::co_spawn(strand, std::move(task),
                                 asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    return SpawnedTask<T>(std::move(future), std::move(signal), std::move(strand));
  }

  // For synchronous callers (main, a thread of its own, tests): runs the task and waits for it. Never
  // from a task or a blocking job: the thread it blocks may be the one the task needs.
  template <class T>
  Result<T> block_on(Task<T> task) {
    return spawn(std::move(task)).join();
  }

 private:
  asio::thread_pool tasks_;
  BlockingPool blocking_;
};

template <class R, class F>
bool BlockingPool::submit(const std::shared_ptr<detail::Handover<R>>& channel, F job) {
  std::lock_guard lock(mutex_);
  if (!pool_) return false;
  asio::post(*pool_, [job = std::move(job), sender = detail::HandoverSender<R>(channel)]() mutable {
    std::optional<Result<R>> value;
    try {
      value.emplace(job());
    } catch (...) {
      value.emplace(std::unexpected(Error{std::string(kJoinFailure), "the blocking job threw"}));
    }
    sender.send(std::move(*value));
  });
  return true;
}

}  // namespace vuvo::desktop_runtime
