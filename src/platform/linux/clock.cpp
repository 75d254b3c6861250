/*
 * Reads wall, monotonic and boot time, and turns wall time into unsigned Unix counts for callers.
 */
#include "platform/clock.h"

#include <time.h>

namespace vuvo::platform {

std::uint64_t Clock::unix_seconds() const {
  const auto since = system_now().time_since_epoch();
  // A wall clock set before 1970 gives a negative count, which the unsigned cast would turn into a
  // huge number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t Clock::unix_millis() const {
  const auto since = system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// CLOCK_BOOTTIME keeps counting while the machine is suspended, which steady_clock on Linux does
// not.
BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  // Cannot fail for a clock id the kernel has had since 2.6.39.
  (void)::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }
BootClock::time_point SystemClock::boot_now() const { return BootClock::now(); }
std::chrono::system_clock::time_point SystemClock::system_now() const { return std::chrono::system_clock::now(); }

}  // namespace vuvo::platform
