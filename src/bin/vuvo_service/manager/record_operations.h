#pragma once
// Small operations on the live connection record and the rotation schedule that the request handlers
// and the workers share, and the two classification rules the handlers and the recovery worker use.
// Each caller holds the lock of the record it passes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection_manager.h"
#include "platform/random.h"

namespace vuvo::manager {

// Takes the tunnel (one session, or both legs of a chain) out of the slot and closes it; the guard
// filters stay. Never fails.
void close_live_tunnel(TunnelSlot& slot);

// Mode and port of the last connect; automatic and none when there was none.
std::pair<ConnectionMode, std::optional<std::string>> saved_mode_and_port(const TunnelSlot& slot);

// A different selection (other text, or present against absent) first forgets the last connect.
void set_multihop_entry(TunnelSlot& slot, std::optional<std::string> entry);

// Single hop always qualifies. With an entry: automatic mode, no port, a location other than the
// entry, and both ids with the "loc_" prefix.
bool is_multihop_connect_qualified(const TunnelSlot& slot, std::string_view location_id, ConnectionMode mode,
                                   const std::optional<std::string>& port_id);

// The guard base a multi-hop connect needs before its first leg; nothing to do for a single hop or
// when the base is already in place. "service_path_unavailable", "guard_unavailable",
// "control_unavailable".
Result<void> apply_guard_for_connect(ConnectionManager& manager, const TunnelSlot& slot);

// Replaces the settings and restarts the schedule; a new deadline only while protected at a known
// location with rotation on and at least 2 ids.
void configure_rotation_timer(RotationSchedule& schedule, bool enabled, std::uint16_t interval_minutes,
                              std::vector<std::string> location_ids, std::optional<std::string> current,
                              bool reschedule, std::chrono::steady_clock::time_point now);
// Restarts the schedule from a location the connection now stands at.
void rotation_deadline(RotationSchedule& schedule, const std::string& location,
                       std::chrono::steady_clock::time_point now);
// Up to 3 targets, never the current location; each configured location is visited once per cycle,
// and each cycle starts from a fresh random order. Clears the deadline, `failed` and `attempts`.
std::vector<std::string> pick_rotation_target(RotationSchedule& schedule, platform::Random& random);

// Any category asked for, now or pending.
bool requests_dns_filtering(const Intent& intent);

// Whether a failed re-verification may be retried by reconnecting.
bool is_recoverable_failure(std::string_view code, bool auto_reconnect, bool retry_of_issue);

}  // namespace vuvo::manager
