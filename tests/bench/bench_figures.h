#pragma once
// What every benchmark program prints: medians of interleaved rounds with their minimum and maximum.
//   ratio NAME SERVICE REFERENCE RATIO
//   spread NAME service MIN MAX reference MIN MAX rounds N
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace vuvo::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

inline Spread spread_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return {median, samples.front(), samples.back()};
}

// Runs `rounds` interleaved pairs (service, then reference, alternating which goes first); each
// callable returns the milliseconds of its timed part, or a negative number when it failed, which
// fails the run. `decimals` is how many the figures are printed with.
inline void compare(const char* name, int rounds, const std::function<double()>& service,
                    const std::function<double()>& reference, int decimals = 4) {
  std::vector<double> s, r;
  for (int i = 0; i < rounds; ++i) {
    const bool service_first = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool run_service = (k == 0) == service_first;
      const double t = run_service ? service() : reference();
      ASSERT_GE(t, 0) << name << (run_service ? " service" : " reference") << " failed in round " << i;
      (run_service ? s : r).push_back(t);
    }
  }
  const Spread a = spread_of(s), b = spread_of(r);
  std::printf("ratio %s %.*f %.*f %.2f\n", name, decimals, a.median, decimals, b.median,
              b.median > 0 ? a.median / b.median : 0.0);
  std::printf("spread %s service %.*f %.*f reference %.*f %.*f rounds %d\n", name, decimals, a.min, decimals, a.max,
              decimals, b.min, decimals, b.max, rounds);
  std::fflush(stdout);
}

}  // namespace vuvo::bench
