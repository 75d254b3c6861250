#pragma once
// Admission, cancellation and reports of the two tests that run outside the tunnel (the latency scan
// and the throughput test), on the records the manager holds. The runners that fill the records are
// started through the WorkerLauncher and work on the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clock.h"
#include "service_protocol/records.h"
#include "support/error.h"
#include "support/json.h"
#include "test_records.h"

namespace vuvo::manager {

inline constexpr std::size_t kMaxFastestCandidates = 8;
inline constexpr std::chrono::seconds kFastestCooldown{60};

// "invalid_candidates" (0 or more than 8), "test_busy" (a scan has status "testing"), "test_cooldown"
// (the last scan started less than 60 whole seconds ago). On admission the state shows status
// "testing" for the new run number, which is returned. A refusal changes nothing.
Result<std::uint64_t> start_fastest_test(FastestTest& test, std::size_t candidates,
                                         const platform::Clock& clock);
// Moves the run number on; a scan in status "testing" becomes "cancelled". Never fails.
void cancel_fastest_test(FastestTest& test);
service_protocol::TestState read_fastest_test_state(FastestTest& test);

// "test_busy" while a test is active. Otherwise marks the test active, moves the run number on and
// resets the report to {completed 0, generation, incomplete false, measurements [], status
// "preparing_candidate", total 2}; returns the run number.
Result<std::uint64_t> start_throughput_state(ThroughputTest& test);
// Moves the run number on and ends the helper's job; while a test is active the report's status
// becomes `reason` and `incomplete` true. `active` stays set until the runner ends.
void cancel_throughput(ThroughputTest& test, std::string_view reason);
// The report plus `active`.
json::Reply report_throughput_state(ThroughputTest& test);

}  // namespace vuvo::manager
