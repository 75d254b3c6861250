#pragma once
// A reader-writer lock on which a waiting writer is never overtaken by readers that arrive after it.
//
// The filtering state is read for the whole of every forwarded DNS query (up to one DoH time limit),
// and several workers query in parallel. With a lock that lets new readers in while a writer waits
// (glibc's default for std::shared_mutex), steady DNS traffic can keep the token renewal out until the
// credential has expired. Here a writer that has started to wait holds new readers back, so it gets
// the lock once the exchanges already running are done.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vuvo::filtering {

class FairSharedMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    ++waiting_writers_;
    changed_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }

  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock guard(mutex_);
    ++waiting_writers_;
    const bool got = changed_.wait_for(guard, limit, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    if (got) {
      writer_ = true;
    } else {
      changed_.notify_all();  // readers held back by this writer may go on
    }
    return got;
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      writer_ = false;
    }
    changed_.notify_all();
  }

  void lock_shared() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }

  bool try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (writer_ || waiting_writers_ != 0) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard guard(mutex_);
      last = --readers_ == 0;
    }
    if (last) changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t readers_ = 0;
  std::size_t waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace vuvo::filtering
