#pragma once
// Time is passed in: every component with a timer takes a Clock, so tests drive time without sleeping.
#include <chrono>
#include <cstdint>

namespace vuvo::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;

  // Whole seconds since the Unix epoch; 0 for a system time before it.
  std::uint64_t unix_seconds() const;
  // Milliseconds since the Unix epoch; 0 for a system time before it.
  std::uint64_t unix_millis() const;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override;
  std::chrono::system_clock::time_point system_now() const override;
};

}  // namespace vuvo::platform
