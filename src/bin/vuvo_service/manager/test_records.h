#pragma once
// The records of the two tests that run outside the tunnel, as the manager holds them from start-up.
// Their runners (the latency scan and the throughput test) work on them from their own modules.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "locked.h"
#include "service_protocol/records.h"
#include "support/json.h"

namespace vuvo::manager {

// The latency scan: what the replies show, the scan's own generation and the cooldown's start time.
struct FastestTest {
  Locked<service_protocol::TestState> state{service_protocol::new_idle_test_state()};
  std::atomic<std::uint64_t> scan_counter{0};
  Locked<std::optional<std::chrono::steady_clock::time_point>> last_start;
};

// The helper's job; releasing it ends the helper process.
class ThroughputJob {
 public:
  virtual ~ThroughputJob() = default;
};

struct ThroughputTest {
  std::atomic<std::uint64_t> generation{0};
  Locked<json::Reply> state;
  Locked<std::unique_ptr<ThroughputJob>> job;
  std::atomic<bool> active{false};
};

// Generation 0, the idle report {"measurements":[],"status":"idle"}, no job, not active.
std::shared_ptr<ThroughputTest> new_idle_throughput_test();

}  // namespace vuvo::manager
