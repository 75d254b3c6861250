#pragma once
// The asynchronous ways to the service: call_service moved onto the runtime's blocking pool, the
// wrappers that name its two kinds of failure, the throughput test's idle wait, and the two flag
// readers of free reply values.
//
// Every wrapper is one helper with a different pair of failure names: what an exchange that failed in
// call_service is reported as (whatever code call_service gave), and what a blocking task that could
// not be joined is reported as. A reply is passed on as it came, `ok` false included.
//
// A task dropped while it awaits its exchange leaves at once; the blocking task runs to its end and
// its result is discarded.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_runtime/locks.h"
#include "desktop_runtime/runtime.h"
#include "pipe_client/service_client.h"

namespace vuvo::pipe_client {

using desktop_runtime::Task;
using Exchange = Result<PipeResponse>;

// What the asynchronous calls run on. Both outlive every task that uses them.
struct ServicePipe {
  const ServiceClient& client;
  desktop_runtime::BlockingPool& pool;
};

// ---- blocking-pool request tasks: the outer error is the join failure ("transient"), the inner
// result the exchange as call_service returned it.

Task<Result<Exchange>> blocking_call_service(ServicePipe pipe, service_protocol::ServiceRequest request);
// The envelope as given, its version included (callers that build and check it first).
Task<Result<Exchange>> blocking_call_service(ServicePipe pipe, service_protocol::RequestEnvelope envelope);
Task<Result<Exchange>> blocking_get_connection_state(ServicePipe pipe);
Task<Result<Exchange>> blocking_set_transport_policy(ServicePipe pipe, TransportPolicy policy);
Task<Result<Exchange>> blocking_get_guarded_control_address(ServicePipe pipe);
Task<Result<Exchange>> blocking_configure_everyday_behavior(ServicePipe pipe, bool auto_reconnect,
                                                            bool maximum);
Task<Result<Exchange>> blocking_get_everyday_behavior(ServicePipe pipe);
Task<Result<Exchange>> blocking_get_backend_capabilities(ServicePipe pipe);

// ---- wrappers

struct FailureNames {
  std::string_view exchange_failed;
  std::string_view task_failed;
};

inline constexpr FailureNames kFilterFailures{"transient", "transient"};
inline constexpr FailureNames kThroughputFailures{"service_unavailable", "transient"};
inline constexpr FailureNames kServiceFailures{"service_unavailable", "transient"};
inline constexpr FailureNames kSessionFailures{"transient", "transient"};

// The one helper behind every wrapper below.
Task<Exchange> call_service_mapped(ServicePipe pipe, service_protocol::RequestEnvelope envelope,
                                   FailureNames names);

// The DNS-filter commands.
Task<Exchange> call_service_for_filter(ServicePipe pipe, service_protocol::ServiceRequest request);
// The throughput commands, the idle wait and the update download.
Task<Exchange> call_service_for_throughput(ServicePipe pipe, service_protocol::ServiceRequest request);
// Commands that hand in a prepared envelope.
Task<Exchange> call_service_async(ServicePipe pipe, service_protocol::RequestEnvelope envelope);
// get_connection_state.
Task<Exchange> fetch_connection_state(ServicePipe pipe);
// configure_multi_hop with the entry location, checked with the shared request rules first: a refusal
// is "invalid_response" and nothing is sent.
Task<Exchange> call_service_checked_async(ServicePipe pipe, std::optional<std::string> entry_location_id);
// The session owner and the restore flows: every failure is "transient".
Task<Exchange> call_service_for_session(ServicePipe pipe, service_protocol::RequestEnvelope envelope);

// Blocking: "unavailable" when the exchange failed, "ready" for `ok` true with `status` "ready",
// "error" for any other reply.
std::string_view probe_service_ready(const ServiceClient& client);

// ---- the throughput test's idle wait

inline constexpr int kIdlePolls = 150;
inline constexpr std::chrono::milliseconds kIdlePollPause{100};

// Moves `throughput_generation` on (so a start still obtaining its grant gives way), takes
// `throughput_lock` for the whole wait, sends cancel_throughput_test, then asks for the test's state
// until its `throughput.active` is the JSON boolean false: at most kIdlePolls queries, kIdlePollPause
// apart. Error codes: those of call_service_for_throughput, and "test_cleanup_pending" when the 150th
// answer is still not idle (after its pause).
Task<Result<void>> await_throughput_test_idle(ServicePipe pipe, desktop_runtime::AsyncLock& throughput_lock,
                                              std::atomic<std::uint64_t>& throughput_generation,
                                              desktop_runtime::Sleeper& sleeper);

// ---- flags inside free reply values

// No value: true. Otherwise the member "active" when it is a JSON boolean, else true.
bool read_active_flag(const std::optional<FreeJson>& value);
// No value: false. Otherwise the member "guard_active" when it is a JSON boolean, else false.
bool read_guard_active_flag(const std::optional<FreeJson>& value);

}  // namespace vuvo::pipe_client
