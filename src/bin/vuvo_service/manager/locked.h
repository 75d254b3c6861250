#pragma once
// A value that lives behind its own mutex and is reached only through a held handle.
#include <mutex>
#include <optional>
#include <utility>

namespace vuvo::manager {

template <class T>
class Locked {
 public:
  class Handle {
   public:
    Handle(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Handle lock() { return Handle(std::unique_lock(mutex_), value_); }

  // Never waits. A lock that cannot be had right now counts as held by someone else; std::mutex has
  // no poisoned state, so a holder that failed is covered by the same answer.
  std::optional<Handle> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Handle(std::move(lock), value_);
  }

  // A copy taken under the lock, which is released before the copy is examined.
  T copy() {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace vuvo::manager
