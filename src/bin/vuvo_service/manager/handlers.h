#pragma once
// The arms behind the doors of dispatcher.cpp, grouped by what they steer, and the launchers that the
// upkeep round and the workers share with them.
#include <optional>

#include "dispatcher.h"
#include "platform/random.h"
#include "service_protocol/request.h"
#include "support/secret.h"

namespace vuvo::manager {

namespace sp = service_protocol;

// --- Launchers (also called outside the dispatcher) ---------------------------------------------
json::Reply handle_connect(ConnectionManager& manager, sp::Connect& request);
// Refused with `update_guard_requires_explicit_disable` while an update-guard intent exists.
json::Reply launch_disconnect(ConnectionManager& manager, DnsFilteringControl& filtering);
// Without a token: the upkeep round's switch of a protected connection. With one: the retry of a
// failed rotation. Silent when the switch may not start; a token not handed on is wiped.
void launch_rotation_switch(ConnectionManager& manager, platform::Random& random,
                            std::optional<SecretText> access_token);
json::Reply handle_begin_update_guard(ConnectionManager& manager, const sp::BeginUpdateGuard& request);
json::Reply report_update_guard(ConnectionManager& manager);

// --- Everyday behaviour, transport policy and DNS configuration (handlers_everyday.cpp) ------
json::Reply arm_set_transport_policy(DispatchContext& c, sp::SetTransportPolicy& r);
json::Reply arm_get_everyday_behavior(DispatchContext& c, sp::GetEverydayBehavior& r);
json::Reply arm_configure_everyday_behavior(DispatchContext& c, sp::ConfigureEverydayBehavior& r);
json::Reply arm_get_guarded_control_address(DispatchContext& c, sp::GetGuardedControlAddress& r);
json::Reply arm_set_dns_configuration(DispatchContext& c, sp::SetDnsConfiguration& r);

// --- Update guard (handlers_update.cpp) -----------------------------------------------------------
json::Reply arm_prepare_update_stop(DispatchContext& c, sp::PrepareUpdateStop& r);
json::Reply arm_cancel_update_guard(DispatchContext& c, sp::CancelUpdateGuard& r);
json::Reply arm_disable_update_protection(DispatchContext& c, sp::DisableUpdateProtection& r);

// --- Connection, multi-hop and rotation (handlers_connect.cpp) ------------------------------------
json::Reply arm_configure_multi_hop(DispatchContext& c, sp::ConfigureMultiHop& r);
json::Reply arm_test_dns(DispatchContext& c, sp::TestDns& r);
json::Reply arm_retry_rotation(DispatchContext& c, sp::RetryRotation& r);
json::Reply arm_configure_rotation(DispatchContext& c, sp::ConfigureRotation& r);
json::Reply arm_renew_access_token(DispatchContext& c, sp::RenewAccessToken& r);

// --- Tests outside the tunnel (handlers_tests.cpp) ------------------------------------------------
json::Reply arm_start_throughput_test(DispatchContext& c, sp::StartThroughputTest& r);
json::Reply arm_cancel_throughput_test(DispatchContext& c, sp::CancelThroughputTest& r);
json::Reply arm_get_throughput_test_state(DispatchContext& c, sp::GetThroughputTestState& r);
json::Reply arm_start_fastest_server_test(DispatchContext& c, sp::StartFastestServerTest& r);
json::Reply arm_cancel_fastest_server_test(DispatchContext& c, sp::CancelFastestServerTest& r);
json::Reply arm_get_fastest_server_test_state(DispatchContext& c, sp::GetFastestServerTestState& r);

// --- DNS filtering, backends and the control session (handlers_services.cpp) ---------------------
json::Reply arm_get_backend_capabilities(DispatchContext& c, sp::GetBackendCapabilities& r);
json::Reply arm_load_dns_filter_profile(DispatchContext& c, sp::LoadDnsFilterProfile& r);
json::Reply arm_update_dns_filter_profile(DispatchContext& c, sp::UpdateDnsFilterProfile& r);
json::Reply arm_get_dns_filter_state(DispatchContext& c, sp::GetDnsFilterState& r);
json::Reply arm_update_session_refresh(DispatchContext& c, sp::UpdateSessionRefresh& r);
json::Reply arm_update_session_login(DispatchContext& c, sp::UpdateSessionLogin& r);

// Probe answers: an error counts as the answer that keeps traffic blocked.
inline bool is_ok_true(const Result<bool>& answer) { return answer.has_value() && *answer; }
inline bool is_ok_false(const Result<bool>& answer) { return answer.has_value() && !*answer; }

}  // namespace vuvo::manager
