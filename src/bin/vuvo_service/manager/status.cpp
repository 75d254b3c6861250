/*
 * Assembles the status reply from the connection record, the rotation schedule, the filter state
 * and the everyday behaviour. The state and rotation locks are taken one after the other, never
 * together, and the JSON is built from copies.
 */
#include <cstdint>

#include "connection_manager.h"

namespace vuvo::manager {

Result<json::Reply> build_service_status(ConnectionManager& m) {
  // The lock lasts for this statement only, so the conversions and service calls below do not hold
  // up writers of the record.
  const ConnectionState copy = m.state.lock()->record;
  auto protection = service_protocol::connection_state_to_json(copy);
  // A record that cannot be expressed as JSON fails the whole request instead of giving a partial
  // reply.
  if (!protection) return std::unexpected(protection.error());
  (*protection)["filtering"] =
      filter_state_to_json(m.services.describe_filter_state(copy.state == Phase::protected_));

  service_protocol::RotationState rotation;
  {
    auto r = m.rotation.lock();
    rotation.enabled = r->enabled;
    rotation.selected_count = r->location_ids.size();
    rotation.interval_minutes = r->interval_minutes;
    // The deadline becomes a remaining time against the monotonic clock, so changes to the wall
    // clock do not affect it.
    rotation.remaining_seconds = service_protocol::remaining_seconds(r->deadline, m.clock.monotonic_now());
    rotation.failed = r->failed;
    rotation.attempts = r->attempts;
  }

  json::Reply reply = json::Reply::object();
  reply["version"] = 1;
  reply["ok"] = true;
  reply["state"] = service_protocol::phase_name(copy.state);
  reply["location_id"] = copy.current_location ? json::Reply(*copy.current_location) : json::Reply(nullptr);
  reply["vpn_ip"] = copy.vpn_ip ? json::Reply(*copy.vpn_ip) : json::Reply(nullptr);
  // connection_state_to_json above already refused a value beyond 64 bits.
  reply["connected_since"] =
      copy.connected_since ? json::Reply(static_cast<std::uint64_t>(*copy.connected_since)) : json::Reply(nullptr);
  reply["rotation"] = service_protocol::rotation_state_to_json(rotation);
  reply["protection"] = std::move(*protection);
  reply["everyday"] = everyday_behavior_to_json(describe_everyday_behavior(m));
  return reply;
}

}  // namespace vuvo::manager
