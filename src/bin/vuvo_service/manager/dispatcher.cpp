#include "dispatcher.h"

#include <array>
#include <utility>
#include <variant>

#include "handlers.h"

namespace vuvo::manager {
namespace {

// Arms that only forward to a launcher or answer from nothing.
json::Reply arm_get_service_status(DispatchContext&, sp::GetServiceStatus&) {
  json::Reply reply = ok_reply();
  reply["status"] = "ready";
  return reply;
}
json::Reply arm_begin_update_guard(DispatchContext& c, sp::BeginUpdateGuard& r) {
  return handle_begin_update_guard(c.manager, r);
}
json::Reply arm_get_update_guard(DispatchContext& c, sp::GetUpdateGuard&) {
  return report_update_guard(c.manager);
}
json::Reply arm_get_connection_state(DispatchContext& c, sp::GetConnectionState&) {
  // The reply reflects health measured during this request, not the last round of the tick thread.
  tick_connection_manager(c.manager);
  return status_reply(c.manager);
}
json::Reply arm_connect(DispatchContext& c, sp::Connect& r) { return handle_connect(c.manager, r); }
json::Reply arm_disconnect(DispatchContext& c, sp::Disconnect&) {
  return launch_disconnect(c.manager, c.services.filtering);
}

// Unpacks the variant for an arm written against its own request type; the index ties the arm to
// its place in ServiceRequest at compile time.
template <std::size_t I, auto Arm>
json::Reply door(DispatchContext& c, sp::ServiceRequest& request) {
  return Arm(c, std::get<I>(request));
}

// Every door of the service.
constexpr std::array<Door, sp::kOperationCount> kDoors = {{
    {"get_service_status", door<0, arm_get_service_status>},
    {"set_transport_policy", door<1, arm_set_transport_policy>},
    {"get_everyday_behavior", door<2, arm_get_everyday_behavior>},
    {"configure_everyday_behavior", door<3, arm_configure_everyday_behavior>},
    {"get_guarded_control_address", door<4, arm_get_guarded_control_address>},
    {"begin_update_guard", door<5, arm_begin_update_guard>},
    {"get_update_guard", door<6, arm_get_update_guard>},
    {"prepare_update_stop", door<7, arm_prepare_update_stop>},
    {"cancel_update_guard", door<8, arm_cancel_update_guard>},
    {"disable_update_protection", door<9, arm_disable_update_protection>},
    {"update_session_refresh", door<10, arm_update_session_refresh>},
    {"update_session_login", door<11, arm_update_session_login>},
    {"start_throughput_test", door<12, arm_start_throughput_test>},
    {"cancel_throughput_test", door<13, arm_cancel_throughput_test>},
    {"get_throughput_test_state", door<14, arm_get_throughput_test_state>},
    {"get_connection_state", door<15, arm_get_connection_state>},
    {"get_backend_capabilities", door<16, arm_get_backend_capabilities>},
    {"configure_multi_hop", door<17, arm_configure_multi_hop>},
    {"connect", door<18, arm_connect>},
    {"load_dns_filter_profile", door<19, arm_load_dns_filter_profile>},
    {"update_dns_filter_profile", door<20, arm_update_dns_filter_profile>},
    {"get_dns_filter_state", door<21, arm_get_dns_filter_state>},
    {"set_dns_configuration", door<22, arm_set_dns_configuration>},
    {"test_dns", door<23, arm_test_dns>},
    {"disconnect", door<24, arm_disconnect>},
    {"start_fastest_server_test", door<25, arm_start_fastest_server_test>},
    {"cancel_fastest_server_test", door<26, arm_cancel_fastest_server_test>},
    {"get_fastest_server_test_state", door<27, arm_get_fastest_server_test_state>},
    {"retry_rotation", door<28, arm_retry_rotation>},
    {"configure_rotation", door<29, arm_configure_rotation>},
    {"renew_access_token", door<30, arm_renew_access_token>},
}};

constexpr bool doors_follow_the_operation_table() {
  for (std::size_t i = 0; i < kDoors.size(); ++i) {
    if (kDoors[i].name != sp::kOpNames[i]) return false;
  }
  return true;
}
static_assert(doors_follow_the_operation_table(), "a door stands at another operation's index");

}  // namespace

std::span<const Door> service_doors() { return kDoors; }

json::Reply dispatch_request(ConnectionManager& manager, const DispatchServices& services,
                             sp::RequestEnvelope envelope) {
  DispatchContext context{manager, services};
  // The request (and every secret in it that no arm handed on) is wiped when it goes out of scope.
  return kDoors[envelope.request.index()].arm(context, envelope.request);
}

json::Reply status_reply(ConnectionManager& manager) {
  auto status = build_service_status(manager);
  if (!status) return refusal(status.error().code);
  return std::move(*status);
}

}  // namespace vuvo::manager
