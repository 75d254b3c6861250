#pragma once
// Asynchronous locks of the desktop program: one permit each, handed out first come, first served. A
// task that waits for a lock yields its thread; a task dropped while it waits leaves the queue without
// the permit; a task dropped while it holds the permit gives it back as its frame unwinds.
//
// The permit lives in a concurrent channel of capacity one (standalone Asio): lock() receives it,
// the guard sends it back. Waiting receivers are served in the order they began to wait, and a permit
// sent back while someone waits goes straight to the first waiter, so a late comer never overtakes.
#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "desktop_runtime/runtime.h"

namespace vuvo::desktop_runtime {

class AsyncLockGuard;

class AsyncLock {
 public:
  AsyncLock(asio::any_io_executor executor, std::string_view name);
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the permit, as long as it takes.
  Task<AsyncLockGuard> lock();
  const std::string& name() const { return name_; }

 private:
  // The value carries nothing; it only makes the signature one this Asio version accepts.
  using Permits = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  friend class AsyncLockGuard;
  // Shared with the guards, so a guard that outlives its lock (frames destroyed at shutdown) still
  // has somewhere to put the permit back.
  std::shared_ptr<Permits> permits_;
  std::string name_;
};

// Holds the permit of one lock until it is destroyed or unlock() is called.
class AsyncLockGuard {
 public:
  AsyncLockGuard(AsyncLockGuard&& other) noexcept : permits_(std::move(other.permits_)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      permits_ = std::move(other.permits_);
    }
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { unlock(); }

  void unlock() noexcept;
  bool owns_lock() const { return permits_ != nullptr; }

 private:
  friend class AsyncLock;
  explicit AsyncLockGuard(std::shared_ptr<AsyncLock::Permits> permits) : permits_(std::move(permits)) {}
  std::shared_ptr<AsyncLock::Permits> permits_;
};

// A lock with the data it guards: the data is reached only through a guard.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncMutex;
    Guard(AsyncLockGuard permit, T* value) : permit_(std::move(permit)), value_(value) {}
    AsyncLockGuard permit_;
    T* value_;
  };

  AsyncMutex(asio::any_io_executor executor, std::string_view name, T value = T{})
      : lock_(std::move(executor), name), value_(std::move(value)) {}

  Task<Guard> lock() {
    // Awaited in a statement of its own: g++ 12 can destroy a temporary twice when it shares a full
    // expression with a co_await, which here would hand the permit back twice.
    auto permit = co_await lock_.lock();
    co_return Guard(std::move(permit), &value_);
  }

 private:
  AsyncLock lock_;
  T value_;
};

// The desktop program's named locks that guard no data of their own. Built once by main from the
// runtime's executor and passed down; they live until the runtime has shut down.
//
// Lock order, whenever a task holds more than one: take them only in the order listed, outer first.
//
//   1. sign_in_lock         (gateway)          before the `session` mutex
//   2. policy_refresh_lock  (gateway)          before the `policy_cache` mutex or the `session` mutex,
//                                              never both of those two together
//   3. connection_lock      (gateway)          before preferences_lock (the connect flow) and before
//                                              throughput_lock (the throughput start)
//   4. throughput_lock      (process-wide)     its other holders (the throughput cancel, the idle wait,
//                                              the update download) never wait for connection_lock
//                                              while they hold it
//   5. preferences_lock     (everyday runtime) before the `session` mutex (the everyday save building
//                                              its report)
//   6. fastest_lock         (gateway)          held alone
//   7. the `session` and `policy_cache` mutexes (gateway, AsyncMutex with their data): innermost;
//      nothing is taken while either is held.
//
// connection_lock is never taken while sign_in_lock, policy_refresh_lock or the `session` mutex is
// held: the access token and the transport policy are brought up to date before connection_lock is
// taken, and a restore releases sign_in_lock before the session owner is armed under connection_lock.
// The filter intent file has a blocking lock of its own, held only for file work and never across a
// service request, so it never waits for one of these.
struct DesktopLocks {
  explicit DesktopLocks(const asio::any_io_executor& executor)
      : sign_in_lock(executor, "sign_in_lock"),
        policy_refresh_lock(executor, "policy_refresh_lock"),
        connection_lock(executor, "connection_lock"),
        throughput_lock(executor, "throughput_lock"),
        preferences_lock(executor, "preferences_lock"),
        fastest_lock(executor, "fastest_lock") {}

  AsyncLock sign_in_lock;
  AsyncLock policy_refresh_lock;
  AsyncLock connection_lock;
  AsyncLock throughput_lock;
  AsyncLock preferences_lock;
  AsyncLock fastest_lock;
};

}  // namespace vuvo::desktop_runtime
