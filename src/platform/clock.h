#pragma once
// Time is passed in: every component with a timer takes a Clock, so tests drive time without sleeping.
#include <chrono>
#include <cstdint>

namespace vuvo::platform {

// CLOCK_BOOTTIME: steady like the monotonic clock, but it goes on counting while the machine is
// suspended, which CLOCK_MONOTONIC does not. Lifetimes that run out in real time on the other side
// (the account API's access tokens) are measured on it, so that a token that expired while the
// machine slept is not taken for live once it wakes.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Counts suspended time too (BootClock).
  virtual BootClock::time_point boot_now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;

  // Whole seconds since the Unix epoch; 0 for a system time before it.
  std::uint64_t unix_seconds() const;
  // Milliseconds since the Unix epoch; 0 for a system time before it.
  std::uint64_t unix_millis() const;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override;
  BootClock::time_point boot_now() const override;
  std::chrono::system_clock::time_point system_now() const override;
};

}  // namespace vuvo::platform
