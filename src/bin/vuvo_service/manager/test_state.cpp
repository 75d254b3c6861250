#include "test_state.h"

#include <memory>
#include <utility>

namespace vuvo::manager {

Result<std::uint64_t> start_fastest_test(FastestTest& test, std::size_t candidates,
                                         const platform::Clock& clock) {
  if (candidates == 0 || candidates > kMaxFastestCandidates) return fail("invalid_candidates");
  auto state = test.state.lock();
  if (state->status == "testing") return fail("test_busy");
  auto last = test.last_start.lock();
  const auto now = clock.monotonic_now();
  if (last->has_value() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - **last) < kFastestCooldown) {
    return fail("test_cooldown");
  }
  const std::uint64_t run = test.scan_counter.fetch_add(1) + 1;
  service_protocol::TestState fresh;
  fresh.generation = run;
  fresh.status = "testing";
  fresh.total = candidates;
  *state = std::move(fresh);
  *last = now;
  return run;
}

void cancel_fastest_test(FastestTest& test) {
  auto state = test.state.lock();
  const std::uint64_t run = test.scan_counter.fetch_add(1) + 1;
  if (state->status != "testing") return;
  service_protocol::TestState cancelled;
  cancelled.generation = run;
  cancelled.status = "cancelled";
  *state = std::move(cancelled);
}

service_protocol::TestState read_fastest_test_state(FastestTest& test) { return test.state.copy(); }

Result<std::uint64_t> start_throughput_state(ThroughputTest& test) {
  if (test.active.exchange(true)) return fail("test_busy");
  const std::uint64_t run = test.generation.fetch_add(1) + 1;
  json::Reply fresh = json::Reply::object();
  fresh["generation"] = run;
  fresh["status"] = "preparing_candidate";
  fresh["total"] = 2;
  fresh["completed"] = 0;
  fresh["measurements"] = json::Reply::array();
  fresh["incomplete"] = false;
  *test.state.lock() = std::move(fresh);
  return run;
}

void cancel_throughput(ThroughputTest& test, std::string_view reason) {
  test.generation.fetch_add(1);
  // The mark is written while the run is still active: closing the job waits until the helper is
  // gone, and by then the runner has seen its output end and cleared `active`, which would lose the
  // mark. The new generation keeps the runner from writing over it.
  if (test.active.load()) {
    auto report = test.state.lock();
    (*report)["status"] = std::string(reason);
    (*report)["incomplete"] = true;
  }
  // Closing the job ends the helper; its release runs outside the slot's lock.
  std::unique_ptr<ThroughputJob> job = std::move(*test.job.lock());
  job.reset();
}

// `active` is read under the report's lock, where the runner clears it together with the final
// status, so a report never pairs a finished test with a status from before its end.
json::Reply report_throughput_state(ThroughputTest& test) {
  auto state = test.state.lock();
  json::Reply report = *state;
  report["active"] = test.active.load();
  return report;
}

}  // namespace vuvo::manager
