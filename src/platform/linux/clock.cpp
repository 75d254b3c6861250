#include "platform/clock.h"

namespace vuvo::platform {

std::uint64_t Clock::unix_seconds() const {
  const auto since = system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t Clock::unix_millis() const {
  const auto since = system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }
std::chrono::system_clock::time_point SystemClock::system_now() const { return std::chrono::system_clock::now(); }

}  // namespace vuvo::platform
