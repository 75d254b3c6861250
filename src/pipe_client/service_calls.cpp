/*
 * Turns blocking service exchanges into coroutine tasks. A request is put in a version-stamped
 * envelope and run on the blocking pool, and the result comes back in two layers, the pool's join
 * result around the exchange's own. The mapped wrappers flatten these into one result, replacing
 * the failure code with one from their name pair. The idle wait builds on the throughput wrapper,
 * cancelling a test and then polling under a lock. The readiness probe alone calls the client
 * directly and so blocks its caller's thread.
 */
#include "pipe_client/service_calls.h"

namespace vuvo::pipe_client {
namespace {

namespace sp = service_protocol;

sp::RequestEnvelope version_one(sp::ServiceRequest request) {
  return sp::RequestEnvelope{sp::kProtocolVersion, std::move(request)};
}

// The original code survives only as the message of the new error, and the cause's own message is
// dropped. With the session names, "service_identity_mismatch" becomes code "transient" with
// message "service_identity_mismatch".
Exchange renamed(std::string_view code, const Error& cause) {
  return std::unexpected(Error{std::string(code), cause.code});
}

// g++ 12 may destroy twice a temporary that lives in the same full expression as a co_await (its
// coroutine lowering copies the temporary into the frame and runs both destructors). Every task below
// is therefore made in a statement of its own, with its arguments, and only then awaited.

}  // namespace

// The job's `client` reference binds to the ServiceClient itself, not to the `pipe` parameter, so
// the job may outlast this coroutine's frame as long as the client lives.
Task<Result<Exchange>> blocking_call_service(ServicePipe pipe, sp::RequestEnvelope envelope) {
  // The envelope moves into the job: it is dropped (and its secrets wiped) by call_service, or with
  // the job when the pool shuts down before running it.
  auto job = [&client = pipe.client, envelope = std::move(envelope)]() mutable {
    return client.call_service(std::move(envelope));
  };
  auto task = pipe.pool.run(std::move(job));
  co_return co_await std::move(task);
}

Task<Result<Exchange>> blocking_call_service(ServicePipe pipe, sp::ServiceRequest request) {
  auto task = blocking_call_service(pipe, version_one(std::move(request)));
  co_return co_await std::move(task);
}

Task<Result<Exchange>> blocking_get_connection_state(ServicePipe pipe) {
  auto task = blocking_call_service(pipe, sp::ServiceRequest{sp::GetConnectionState{}});
  co_return co_await std::move(task);
}

Task<Result<Exchange>> blocking_set_transport_policy(ServicePipe pipe, TransportPolicy policy) {
  auto task = blocking_call_service(pipe, sp::ServiceRequest{sp::SetTransportPolicy{std::move(policy)}});
  co_return co_await std::move(task);
}

Task<Result<Exchange>> blocking_get_guarded_control_address(ServicePipe pipe) {
  auto task = blocking_call_service(pipe, sp::ServiceRequest{sp::GetGuardedControlAddress{}});
  co_return co_await std::move(task);
}

Task<Result<Exchange>> blocking_configure_everyday_behavior(ServicePipe pipe, bool auto_reconnect,
                                                            bool maximum) {
  auto task =
      blocking_call_service(pipe, sp::ServiceRequest{sp::ConfigureEverydayBehavior{auto_reconnect, maximum}});
  co_return co_await std::move(task);
}

Task<Result<Exchange>> blocking_get_everyday_behavior(ServicePipe pipe) {
  auto task = blocking_call_service(pipe, sp::ServiceRequest{sp::GetEverydayBehavior{}});
  co_return co_await std::move(task);
}

Task<Result<Exchange>> blocking_get_backend_capabilities(ServicePipe pipe) {
  auto task = blocking_call_service(pipe, sp::ServiceRequest{sp::GetBackendCapabilities{}});
  co_return co_await std::move(task);
}

Task<Exchange> call_service_mapped(ServicePipe pipe, sp::RequestEnvelope envelope, FailureNames names) {
  auto task = blocking_call_service(pipe, std::move(envelope));
  auto joined = co_await std::move(task);
  // The join result must be tested first, since `*joined` holds an exchange only when the job was
  // joined.
  if (!joined) co_return renamed(names.task_failed, joined.error());
  if (!*joined) co_return renamed(names.exchange_failed, joined->error());
  co_return std::move(*joined);
}

Task<Exchange> call_service_for_filter(ServicePipe pipe, sp::ServiceRequest request) {
  auto task = call_service_mapped(pipe, version_one(std::move(request)), kFilterFailures);
  co_return co_await std::move(task);
}

Task<Exchange> call_service_for_throughput(ServicePipe pipe, sp::ServiceRequest request) {
  auto task = call_service_mapped(pipe, version_one(std::move(request)), kThroughputFailures);
  co_return co_await std::move(task);
}

Task<Exchange> call_service_async(ServicePipe pipe, sp::RequestEnvelope envelope) {
  auto task = call_service_mapped(pipe, std::move(envelope), kServiceFailures);
  co_return co_await std::move(task);
}

Task<Exchange> fetch_connection_state(ServicePipe pipe) {
  auto task = call_service_mapped(pipe, version_one(sp::GetConnectionState{}), kServiceFailures);
  co_return co_await std::move(task);
}

Task<Exchange> call_service_checked_async(ServicePipe pipe, std::optional<std::string> entry_location_id) {
  auto envelope = version_one(sp::ConfigureMultiHop{std::move(entry_location_id)});
  // call_service would refuse the same envelope as "invalid_request", which the mapping would then
  // report as "service_unavailable". Checking here keeps a bad entry location distinct from an
  // unreachable service, and takes no pool thread.
  if (pipe.client.validate(envelope) != sp::ValidationClass::valid)
    co_return std::unexpected(Error{"invalid_response", "request refused before sending"});
  auto task = call_service_mapped(pipe, std::move(envelope), kServiceFailures);
  co_return co_await std::move(task);
}

Task<Exchange> call_service_for_session(ServicePipe pipe, sp::RequestEnvelope envelope) {
  auto task = call_service_mapped(pipe, std::move(envelope), kSessionFailures);
  co_return co_await std::move(task);
}

std::string_view probe_service_ready(const ServiceClient& client) {
  auto reply = client.call_service(version_one(sp::GetServiceStatus{}));
  if (!reply) return "unavailable";
  // `status` is optional, and an absent one compares unequal to "ready", so such a reply yields
  // "error".
  return reply->ok && reply->status == "ready" ? "ready" : "error";
}

namespace {

// Only an explicit `active` of false in an `ok` reply counts as idle. A refused reply or a missing
// or mistyped member reads as still running, so the wait goes on.
bool is_idle(const PipeResponse& reply) {
  if (!reply.ok || !reply.throughput || !reply.throughput->is_object()) return false;
  const auto active = reply.throughput->find("active");
  // The type test must precede `get<bool>()`, which throws on a value that is not a boolean.
  return active != reply.throughput->end() && active->is_boolean() && !active->get<bool>();
}

// Empty for an absent value, a non-object, a missing key or a non-boolean member, so each caller
// picks its own fallback.
std::optional<bool> boolean_member(const std::optional<FreeJson>& value, const char* key) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto member = value->find(key);
  if (member == value->end() || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

}  // namespace

Task<Result<void>> await_throughput_test_idle(ServicePipe pipe, desktop_runtime::AsyncLock& throughput_lock,
                                              std::atomic<std::uint64_t>& throughput_generation,
                                              desktop_runtime::Sleeper& sleeper) {
  // Moved on before the lock is requested, so the change is visible even while another task holds
  // the lock.
  throughput_generation.fetch_add(1);
  // Held across every exchange and pause below, and given back on every way out, a drop included.
  auto held = co_await throughput_lock.lock();
  auto cancel = call_service_for_throughput(pipe, sp::CancelThroughputTest{});
  auto cancelled = co_await std::move(cancel);
  // Only a failed exchange ends the wait here. A cancel reply with `ok` false is ignored, and the
  // polls decide.
  if (!cancelled) co_return std::unexpected(cancelled.error());
  // With 150 polls and 100 ms after each non-idle answer, the pauses alone come to 15 s before
  // giving up, and the exchanges add their own time.
  for (int poll = 0; poll < kIdlePolls; ++poll) {
    auto query = call_service_for_throughput(pipe, sp::GetThroughputTestState{});
    auto state = co_await std::move(query);
    if (!state) co_return std::unexpected(state.error());
    if (is_idle(*state)) co_return Result<void>{};
    auto pause = sleeper.sleep(kIdlePollPause);
    co_await std::move(pause);
  }
  co_return std::unexpected(Error{"test_cleanup_pending", "the throughput test is still active"});
}

// Unclear input counts as active: {"active":"no"} gives true, and only {"active":false} gives
// false.
bool read_active_flag(const std::optional<FreeJson>& value) {
  return boolean_member(value, "active").value_or(true);
}

// The fallback is the reverse of read_active_flag, so a guard is reported only on an explicit
// true: {"guard_active":1} gives false.
bool read_guard_active_flag(const std::optional<FreeJson>& value) {
  return boolean_member(value, "guard_active").value_or(false);
}

}  // namespace vuvo::pipe_client
