// Requests answered by the machinery beside the manager: the backend file checks, DNS filtering and
// the service's own control-API session.
#include "handlers.h"

namespace vuvo::manager {
namespace {

constexpr std::string_view kWireguardLibrary = "wireguard.dll";

// Says that a job was handed over, not that it succeeded. Callers learn the outcome from a later
// state request.
json::Reply accepted_reply() {
  json::Reply reply = ok_reply();
  reply["status"] = "accepted";
  return reply;
}

bool is_custom_dns(ConnectionManager& m) {
  return m.state.lock()->record.dns_configuration.mode == DnsMode::custom;
}

}  // namespace

json::Reply arm_get_backend_capabilities(DispatchContext& c, sp::GetBackendCapabilities&) {
  ConnectionManager& m = c.manager;
  json::Reply reply = ok_reply();
  // Checked afresh on every call: the files may be replaced while the service runs.
  reply["wireguard"] = c.services.backends.verify_wireguard_library(m.service_dir / kWireguardLibrary);
  reply["openvpn"] = c.services.backends.verify_openvpn_binaries(m.service_dir);
  // A probe error is reported as false, the same as incomplete protection.
  reply["kill_switch"] = is_ok_true(m.services.is_tunnel_protection_complete());
  reply["multihop_experiment"] = true;
  // Tried, so that this query does not wait for a worker holding the slot. If the slot is taken,
  // known is false and the entry key is left out; a null entry with known true means that no
  // multi-hop entry is selected.
  if (auto slot = m.connection.try_lock()) {
    const auto& entry = (*slot)->multihop_entry;
    reply["multihop_selection_known"] = true;
    reply["multihop_entry_location"] = entry ? json::Reply(*entry) : json::Reply(nullptr);
  } else {
    reply["multihop_selection_known"] = false;
  }
  return reply;
}

json::Reply arm_load_dns_filter_profile(DispatchContext& c, sp::LoadDnsFilterProfile& r) {
  ConnectionManager& m = c.manager;
  {
    // `state` is held through the mode check and the description, so the phase passed to the
    // description belongs to the same record that was checked.
    auto st = m.state.lock();
    if (st->record.dns_configuration.mode == DnsMode::custom)
      return refusal("custom_dns_filters_unavailable");
    // Filtering that already runs is answered with its present state: no job starts, and the
    // intent and token of the request are not used.
    if (c.services.filtering.is_filtering_active()) {
      json::Reply reply = ok_reply();
      reply["filtering"] =
          filter_state_to_json(m.services.describe_filter_state(st->record.state == Phase::protected_));
      return reply;
    }
  }
  // Only a clear "no block" lets the load go on; an active block and a failed probe are both
  // refused.
  if (!is_ok_false(m.services.is_guard_block_active())) return refusal("protected_path_required");
  // The last check, so no refusal after it has to give the flag back. It is separate from
  // `worker_busy`, so a filter job does not exclude a connection worker.
  if (m.filter_busy.exchange(true)) return refusal("filter_operation_busy");
  m.launcher.start_filter_profile_load(m.shared_from_this(),
                                       FilterLoadJob{std::move(r.intent), std::move(r.access_token)});
  return accepted_reply();
}

json::Reply arm_update_dns_filter_profile(DispatchContext& c, sp::UpdateDnsFilterProfile& r) {
  ConnectionManager& m = c.manager;
  if (is_custom_dns(m)) return refusal("custom_dns_filters_unavailable");
  // The same flag as for a load, so a load and an update exclude each other. Unlike the load, this
  // path does not probe the guard block.
  if (m.filter_busy.exchange(true)) return refusal("filter_operation_busy");
  m.launcher.start_filter_profile_update(
      m.shared_from_this(), FilterUpdateJob{r.categories, r.revision, std::move(r.access_token)});
  return accepted_reply();
}

json::Reply arm_get_dns_filter_state(DispatchContext& c, sp::GetDnsFilterState&) {
  ConnectionManager& m = c.manager;
  json::Reply reply = ok_reply();
  auto st = m.state.lock();
  reply["filtering"] =
      filter_state_to_json(m.services.describe_filter_state(st->record.state == Phase::protected_));
  return reply;
}

// Refresh and login share one exchange and differ only in the credential and the mode passed. Its
// reply goes to the caller unchanged, and no manager lock is taken here.
json::Reply arm_update_session_refresh(DispatchContext& c, sp::UpdateSessionRefresh& r) {
  return c.services.control_session.exchange_control_session(c.manager.service_dir, r.refresh_token,
                                                             ControlSessionMode::refresh);
}

json::Reply arm_update_session_login(DispatchContext& c, sp::UpdateSessionLogin& r) {
  return c.services.control_session.exchange_control_session(c.manager.service_dir, r.vuvo_key,
                                                             ControlSessionMode::login);
}

}  // namespace vuvo::manager
