#pragma once
// The transport policy as the desktop program keeps it: when to fetch it again from the account API,
// the fetch under one time limit, the merge into the gateway's cache and the cache file, the event
// that tells the window it changed, and the hand-over of the policy in force to the service.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "desktop_runtime/runtime.h"
#include "desktop_session/everyday_runtime.h"
#include "desktop_state/state_folder.h"
#include "gateway/session.h"
#include "support/error.h"
#include "support/secret.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::gateway {

// A fetch that was due gates the next one for this long, whatever its outcome.
inline constexpr std::uint64_t kPolicyFetchSpacingSeconds = 60;
inline constexpr std::string_view kTransportPolicyChangedEvent = "transport-policy-changed";

// What the policy needs of the application: the data folder with its file layer, and the way to
// the window.
struct AppHandle {
  const desktop::StateFolder& state;
  desktop_session::EventEmitter& events;
};

// Brings the policy up to date when it is due (or always, with `force`) and sends the policy in
// force to the service. True only when the service acknowledged set_transport_policy with `ok`.
// With `force`, a run in which no fetched policy was accepted returns false without asking the
// service. The fetch's outcome is left in the cache state's last_fetch_result. Never renews the
// session. Takes policy_refresh_lock for the whole run.
Task<bool> refresh_transport_policy(const AppHandle& app, GatewayState& state, bool force);

// GET transport-policy with the token, within the gateway's policy fetch limit. Error codes:
// "timeout" (the limit ran out; the transfer is abandoned), "rejected" (401), "transient" (another
// status, no answer, a body that broke off), "invalid_response" (more than 16384 bytes, or not a
// valid policy), and those of guarded_api_client.
Task<Result<TransportPolicy>> fetch_transport_policy(GatewayState& state, const SecretText& access_token);

// The policy in force: the cached one, else the built-in one. The first call of the process reads
// the cache file (once, also when that read finds nothing usable).
Task<TransportPolicy> read_transport_policy_view(const AppHandle& app, GatewayState& state);

// <data folder>/transport-policy-v1.json; "storage" when the folder cannot be resolved.
Result<std::filesystem::path> transport_policy_cache_path(const AppHandle& app);

}  // namespace vuvo::gateway
