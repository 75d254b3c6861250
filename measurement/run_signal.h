#pragma once
// Cancellation and deadlines of a run and of its requests. A signal has ended when it or one of its
// parents was cancelled or a deadline of any of them has passed on the signal's clock. Waits poll it
// in short steps, so a budget timer is a deadline rather than a thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace vuvo::measurement {

class Signal {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Signal(const platform::Clock& clock) : state_(std::make_shared<State>(clock, nullptr)) {}

  // A signal that ends with this one and can also be cancelled (or given deadlines) on its own.
  Signal child() const { return Signal(std::make_shared<State>(state_->clock, state_)); }

  void cancel() const { state_->cancelled = true; }
  void add_deadline(TimePoint t) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->deadline || t < *state_->deadline) state_->deadline = t;
  }
  bool ended() const { return ended_at(state_->clock.monotonic_now()); }
  bool ended_at(TimePoint now) const {
    for (const State* s = state_.get(); s; s = s->parent.get()) {
      if (s->cancelled) return true;
      std::lock_guard lock(s->mutex);
      if (s->deadline && now >= *s->deadline) return true;
    }
    return false;
  }
  const platform::Clock& clock() const { return state_->clock; }

 private:
  struct State {
    State(const platform::Clock& c, std::shared_ptr<State> p) : clock(c), parent(std::move(p)) {}
    const platform::Clock& clock;
    std::shared_ptr<State> parent;
    std::atomic<bool> cancelled{false};
    mutable std::mutex mutex;
    std::optional<TimePoint> deadline;
  };
  explicit Signal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vuvo::measurement
