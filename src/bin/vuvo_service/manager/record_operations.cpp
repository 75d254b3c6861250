/*
 * Changes the tunnel slot and the rotation schedule in place and answers questions about them. The
 * multi-hop functions turn on the slot's entry, whose absence means a single hop. Rotation runs on
 * a queue: configuring empties it, picking takes targets from it and refills it in shuffled order,
 * and arriving at a location removes that id and sets the next deadline. Picking also clears the
 * deadline, so no further rotation is scheduled until rotation_deadline runs again.
 */
#include "record_operations.h"

#include <algorithm>
#include <array>

namespace vuvo::manager {
namespace {

bool any_category(const Categories& c) {
  return c.ads || c.tracking || c.malware || c.gambling || c.adult_content || c.social_media;
}

bool has_location_prefix(std::string_view id) { return id.starts_with("loc_"); }

// Fisher-Yates, index drawn without modulo bias.
void shuffle(std::vector<std::string>& list, platform::Random& random) {
  for (std::size_t i = list.size(); i > 1; --i) {
    const std::uint64_t bound = i;
    // The limit is a multiple of the bound, so each remainder is equally likely below it. With a
    // bound of 10, UINT64_MAX leaves remainder 5, so the limit ends in 610 and the six draws from
    // there to 615 are thrown away and repeated.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t draw = random.next_u64();
    while (draw >= limit) draw = random.next_u64();
    std::swap(list[i - 1], list[draw % bound]);
  }
}

}  // namespace

void close_live_tunnel(TunnelSlot& slot) {
  // The slot is emptied and marked as in transition before the session is destroyed, so it never
  // points at a tunnel that is closing. The mark is still set on return, and clearing it is left
  // to the caller.
  std::unique_ptr<TunnelSession> tunnel = std::move(slot.tunnel);
  slot.tunnel_transition = true;
  tunnel.reset();
}

std::pair<ConnectionMode, std::optional<std::string>> saved_mode_and_port(const TunnelSlot& slot) {
  if (!slot.connect_target) return {ConnectionMode::automatic, std::nullopt};
  return {slot.connect_target->mode, slot.connect_target->port_id};
}

void set_multihop_entry(TunnelSlot& slot, std::optional<std::string> entry) {
  // The comparison must come before the move below. Once the last connect is forgotten,
  // saved_mode_and_port falls back to automatic mode with no port.
  if (entry != slot.multihop_entry) slot.connect_target.reset();
  slot.multihop_entry = std::move(entry);
}

bool is_multihop_connect_qualified(const TunnelSlot& slot, std::string_view location_id, ConnectionMode mode,
                                   const std::optional<std::string>& port_id) {
  if (!slot.multihop_entry) return true;
  const std::string& entry = *slot.multihop_entry;
  return mode == ConnectionMode::automatic && !port_id && location_id != entry &&
         has_location_prefix(entry) && has_location_prefix(location_id);
}

Result<void> apply_guard_for_connect(ConnectionManager& m, const TunnelSlot& slot) {
  if (!slot.multihop_entry) return {};
  // A failed query is treated like a missing base and goes on to install the filters.
  if (auto base = m.services.is_guard_base_installed(); base.has_value() && *base) return {};
  if (!m.executable_path) return fail("service_path_unavailable");
  if (!slot.control_address) {
    // Without the control permit the guard still blocks everything else; the connect cannot go on.
    if (!m.services.apply_guard_filters(std::nullopt)) return fail("guard_unavailable");
    return fail("control_unavailable");
  }
  if (!m.services.apply_guard_filters(ControlPermit{*slot.control_address, *m.executable_path})) {
    return fail("guard_unavailable");
  }
  // The base is queried again after the filters are applied, and a query that fails or says no
  // stops the connect.
  auto base = m.services.is_guard_base_installed();
  if (!base.has_value() || !*base) return fail("guard_unavailable");
  return {};
}

void configure_rotation_timer(RotationSchedule& s, bool enabled, std::uint16_t interval_minutes,
                              std::vector<std::string> location_ids, std::optional<std::string> current,
                              bool reschedule, std::chrono::steady_clock::time_point now) {
  s.enabled = enabled;
  s.interval_minutes = interval_minutes;
  s.location_ids = std::move(location_ids);
  // The queue was drawn from the old ids, so it is dropped and the next pick refills it from the
  // new ones.
  s.queue.clear();
  s.current = std::move(current);
  s.failed = false;
  s.attempts = 0;
  s.deadline.reset();
  // The location is passed as a copy because rotation_deadline assigns to the same field it would
  // otherwise refer to.
  if (reschedule && s.current) rotation_deadline(s, std::string(*s.current), now);
}

void rotation_deadline(RotationSchedule& s, const std::string& location,
                       std::chrono::steady_clock::time_point now) {
  s.current = location;
  std::erase(s.queue, location);
  s.failed = false;
  s.attempts = 0;
  // With fewer than two ids there is nowhere to rotate to, so no deadline is set.
  if (s.enabled && s.location_ids.size() >= 2) {
    s.deadline = now + std::chrono::minutes(s.interval_minutes);
  } else {
    s.deadline.reset();
  }
}

std::vector<std::string> pick_rotation_target(RotationSchedule& s, platform::Random& random) {
  s.deadline.reset();
  s.failed = false;
  s.attempts = 0;
  std::vector<std::string> targets;
  auto next = [&]() {
    return std::find_if(s.queue.begin(), s.queue.end(), [&](const std::string& id) {
      return (!s.current || id != *s.current) &&
             std::find(targets.begin(), targets.end(), id) == targets.end();
    });
  };
  // Take ids A, B, C with A current and an empty queue. The first round refills, say to C, A, B,
  // and takes C; the second skips A and takes B. The third finds only A, refills, still finds
  // nothing eligible and stops, so the result is C, B and the fresh queue stays for the next pick.
  for (int round = 0; round < 3; ++round) {
    auto it = next();
    if (it == s.queue.end()) {
      s.queue = s.location_ids;
      shuffle(s.queue, random);
      it = next();
      if (it == s.queue.end()) break;
    }
    targets.push_back(*it);
    s.queue.erase(it);
  }
  return targets;
}

bool requests_dns_filtering(const Intent& intent) {
  return any_category(intent.categories) || (intent.pending && any_category(*intent.pending));
}

bool is_recoverable_failure(std::string_view code, bool auto_reconnect, bool retry_of_issue) {
  static constexpr std::array<std::string_view, 13> kRecoverable = {
      "no_tunnel",
      "adapter_failed",
      "process_exited",
      "entry_unhealthy",
      "dns_unavailable",
      "handshake_stale",
      "handshake_missing",
      "management_failed",
      "tunnel_unreachable",
      "tunnel_route_failed",
      "openvpn_not_connected",
      "exit_transport_not_entry",
      "chain_verification_failed",
  };
  // Either condition overrides the table, so even a listed code is refused when reconnecting is
  // off or this is already a retry. Codes outside the table are not recoverable.
  if (!auto_reconnect || retry_of_issue) return false;
  return std::find(kRecoverable.begin(), kRecoverable.end(), code) != kRecoverable.end();
}

}  // namespace vuvo::manager
