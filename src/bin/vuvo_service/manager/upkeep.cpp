// The upkeep round: watches a live connection and does at most one thing per round (mark it lost,
// mark its protection failed, launch a recovery or a rotation switch). It never changes filters or
// tunnels itself, and holds no lock while it asks the firewall, the tables or DNS.
#include <chrono>

#include "connection_manager.h"
#include "service_protocol/update_guard_intent.h"

namespace vuvo::manager {
namespace {

using namespace std::chrono_literals;

// Only these phases let mark_connection_lost act. Issue and reconnecting are left out, so a
// connection already given up is not given a second new generation.
bool is_live_phase(Phase p) { return p == Phase::switching || p == Phase::verifying || p == Phase::protected_; }

// Any answer but a positive one counts as not complete.
bool protection_complete(ConnectionManager& m) {
  auto answer = m.services.is_tunnel_protection_complete();
  return answer.has_value() && *answer;
}

// The default routes through a list of interfaces; an empty list has none to read.
std::optional<std::vector<DefaultRoute>> routes_of(ConnectionManager& m, const std::vector<std::uint32_t>& list) {
  if (list.empty()) return std::vector<DefaultRoute>{};
  return m.services.scan_route_table(list);
}

// Without a recorded LUID the answer is no, so a state that names no tunnel can't pass for a
// routed one.
bool best_route_via_tunnel(ConnectionManager& m, const ManagerState& snap) {
  return snap.tunnel_luid && m.services.is_best_route_via_interface(*snap.tunnel_luid);
}

// A missing flag counts as alive, because WireGuard has none; only a flag that reads false fails.
bool liveness_ok(const ManagerState& snap) { return !snap.tunnel_liveness || snap.tunnel_liveness->load(); }

void lose(ConnectionManager& m, const ManagerState& snap) {
  // The filters are asked again here, since their answer decides between reconnecting and issue.
  // The snapshot's generation turns the call into a no-op if the state has moved on since.
  mark_connection_lost(m, protection_complete(m), snap.record.generation);
}

void lose_network(ConnectionManager& m, const ManagerState& snap) {
  m.network_changed = true;
  lose(m, snap);
}

// Phases switching, verifying and protected: the network under the connection is unchanged.
bool live_checks_hold(ConnectionManager& m, const ManagerState& snap,
                      const std::optional<std::vector<std::uint32_t>>& current) {
  // Tested before the network, and handed on as false, so missing filters always end in issue,
  // while a changed network may still end in reconnecting.
  if (!protection_complete(m)) {
    mark_connection_lost(m, false, snap.record.generation);
    return false;
  }
  // An empty recorded list skips this test. Otherwise a failed read counts as a change, and so
  // does another order: {5, 9} is not {9, 5}.
  if (!snap.physical_interfaces.empty() && (!current || *current != snap.physical_interfaces)) {
    lose_network(m, snap);
    return false;
  }
  auto routes = routes_of(m, snap.physical_interfaces);
  if (!routes || *routes != snap.default_routes) {
    lose_network(m, snap);
    return false;
  }
  return true;
}

// Phase protected: the tunnel's own signs of life.
bool tunnel_alive(ConnectionManager& m, const ManagerState& snap) {
  if (snap.openvpn_pid && !m.services.is_process_alive(*snap.openvpn_pid)) return false;
  if (snap.multihop_route) {
    const MultihopRoute& r = *snap.multihop_route;
    // The exit server must still be reached through the entry tunnel; a live process alone doesn't
    // prove that the chain holds.
    if (!m.services.is_route_via_entry(r.entry_luid, r.entry_index, r.exit_address)) return false;
    auto chain = m.services.is_multihop_protection_complete();
    if (!chain.has_value() || !*chain) return false;
  }
  return liveness_ok(snap);
}

void drop_ticket(ConnectionManager& m) { m.recovery_ticket.lock()->reset(); }

bool not_before_passed(ConnectionManager& m) {
  auto nb = m.recovery_not_before.lock();
  return !nb->has_value() || m.clock.monotonic_now() >= **nb;
}

// Phase issue: a ticket issued after failed DNS protection allows a few recoveries while nothing
// else about the connection has changed.
void round_issue(ConnectionManager& m, const ManagerState& snap,
                 const std::optional<std::vector<std::uint32_t>>& current) {
  {
    // The block lets the ticket's lock go before the slow probes, and before drop_ticket and
    // launch_recovery take it again. A ticket of another generation is ignored.
    auto ticket = m.recovery_ticket.lock();
    if (!ticket->has_value() || (*ticket)->generation != m.generation.load()) return;
    if ((*ticket)->attempts_left == 0) return;
  }
  // Any failed test here drops the ticket for good, whereas a time not yet reached only waits for
  // a later round. Unlike live_checks_hold, an empty recorded interface list is compared too.
  const bool unchanged = [&] {
    if (!protection_complete(m)) return false;
    if (!current || *current != snap.physical_interfaces) return false;
    auto routes = routes_of(m, snap.physical_interfaces);
    if (!routes || *routes != snap.default_routes) return false;
    if (!best_route_via_tunnel(m, snap)) return false;
    if (snap.openvpn_pid && !m.services.is_process_alive(*snap.openvpn_pid)) return false;
    if (!liveness_ok(snap)) return false;
    if (m.restart_disconnect_pending.load()) return false;
    return !service_protocol::has_update_guard_intent(m.service_dir);
  }();
  if (!unchanged) {
    drop_ticket(m);
    return;
  }
  if (!not_before_passed(m)) return;
  launch_recovery(m);
}

void round_reconnecting(ConnectionManager& m, const std::optional<std::vector<std::uint32_t>>& current) {
  // An unreadable route table makes the network unusable, but a readable one without default
  // routes does not.
  const bool usable = current && !current->empty() && routes_of(m, *current).has_value();
  const bool due = not_before_passed(m);
  if (usable && due && m.live_auto_reconnect.load() && protection_complete(m)) launch_recovery(m);
}

void round_protected_health(ConnectionManager& m, const ManagerState& snap) {
  const bool complete = protection_complete(m);
  // A chain has no DNS check here and passes as good. Without a chain and without a LUID nothing
  // is checked and dns_ok stays false.
  const bool dns_check_runs = !snap.multihop_route && snap.tunnel_luid.has_value();
  bool dns_ok = false;
  if (snap.multihop_route) {
    dns_ok = true;
  } else if (dns_check_runs) {
    dns_ok = m.services.check_dns_protection(*snap.tunnel_luid, snap.record.dns_configuration);
  }
  if (complete && dns_ok && best_route_via_tunnel(m, snap) && has_recent_verified_protection(snap.record, m.clock)) {
    const auto& verified_at = snap.record.egress_verified_at;
    const std::uint64_t now = m.clock.unix_seconds();
    // Verified at 1000, a round at 1119 still counts as fresh (119), while 1120 asks for a new
    // check. A clock set back to 990 fails the middle test, which also keeps the unsigned
    // subtraction from wrapping, and leads to a new check as well.
    if (verified_at && now >= *verified_at && now - *verified_at < 120) {
      bool due = false;
      {
        // The rotation lock is released before the launcher is called, because that call may run
        // the switch's launch on this very thread.
        auto r = m.rotation.lock();
        due = r->enabled && !r->failed && r->deadline && m.clock.monotonic_now() >= *r->deadline;
      }
      if (due) m.launcher.launch_rotation_switch(m.shared_from_this());
      return;
    }
    // The last traffic check is getting old: check the connection again.
    launch_recovery(m);
    return;
  }
  // Some test above has failed. If it was DNS alone, with filters and route intact and
  // auto-reconnect off, the connection goes to issue with a ticket for a few retries; every other
  // case counts as lost.
  if (!m.live_auto_reconnect.load() && dns_check_runs && !dns_ok && complete && best_route_via_tunnel(m, snap)) {
    mark_protection_failed(m, snap.record.generation);
    return;
  }
  mark_connection_lost(m, complete, snap.record.generation);
}

}  // namespace

// All probes work on one copy of the state, so no state lock is held while they run. The functions
// that change the phase lock the state again and test it before they write.
void tick_connection_manager(ConnectionManager& m) {
  const ManagerState snap = m.state.copy();
  const Phase phase = snap.record.state;
  if (phase == Phase::update_guard) return;
  const auto current = m.services.list_physical_interfaces();
  // live_checks_hold has already recorded the loss when it returns false; tunnel_alive below only
  // answers, so its caller must record it. Switching and verifying get no further checks.
  if (is_live_phase(phase) && !live_checks_hold(m, snap, current)) return;
  if (phase == Phase::protected_ && !tunnel_alive(m, snap)) {
    lose(m, snap);
    return;
  }
  if (phase == Phase::issue) {
    round_issue(m, snap, current);
  } else if (phase == Phase::reconnecting) {
    round_reconnecting(m, current);
  } else if (phase == Phase::protected_) {
    round_protected_health(m, snap);
  }
}

void mark_connection_lost(ConnectionManager& m, bool guard_intact, std::uint64_t seen_generation) {
  auto st = m.state.lock();
  // The probes ran without the lock, so a worker may have moved the state meanwhile; a loss seen
  // under an older generation must not overwrite the newer one.
  if (!is_live_phase(st->record.state) || st->record.generation != seen_generation) return;
  m.rotation.lock()->deadline.reset();
  m.recovery_ticket.lock()->reset();
  ConnectionState& record = st->record;
  // The new generation cancels a worker that still carries the old one.
  record.generation = m.next_generation();
  record.guard_active = guard_intact;
  record.tunnel_active = false;
  record.network_available = false;
  // Reconnecting needs both intact filters and auto-reconnect. Otherwise the phase is issue, and
  // as the ticket was cleared above, the rounds start no recovery from it.
  const bool reconnect = guard_intact && m.live_auto_reconnect.load();
  set_phase_unverified(record, reconnect ? Phase::reconnecting : Phase::issue);
}

void mark_protection_failed(ConnectionManager& m, std::uint64_t seen_generation) {
  // The operation lock comes before the state lock, as in launch_recovery and the end of
  // run_connect_attempt; the reverse order could deadlock.
  std::lock_guard op(m.operation_lock);
  auto st = m.state.lock();
  if (st->record.state != Phase::protected_ || st->record.generation != seen_generation) return;
  // The ticket below carries this same generation, so a later change voids it. It allows 3
  // launches, the first no sooner than 30 seconds from now.
  const std::uint64_t generation = m.next_generation();
  st->record.generation = generation;
  set_phase_unverified(st->record, Phase::issue);
  m.rotation.lock()->deadline.reset();
  *m.recovery_ticket.lock() = RecoveryTicket{generation, 3};
  *m.recovery_not_before.lock() = m.clock.monotonic_now() + 30s;
}

void launch_recovery(ConnectionManager& m) {
  std::lock_guard op(m.operation_lock);
  // The exchange tests and claims the flag in one step, so two launchers can't both start a
  // worker. Every early return below must give it back.
  if (m.worker_busy.exchange(true)) return;
  bool was_reconnecting = false;
  bool ticket_used = false;
  std::uint64_t generation = 0;
  {
    auto st = m.state.lock();
    const Phase phase = st->record.state;
    auto give_back = [&] { m.worker_busy = false; };
    if (phase == Phase::reconnecting && !m.live_auto_reconnect.load()) return give_back();
    generation = m.generation.load();
    if (phase == Phase::issue) {
      auto ticket = m.recovery_ticket.lock();
      if (ticket->has_value() && (*ticket)->generation == generation && (*ticket)->attempts_left != 0) {
        // The attempt is spent before the network is read, so a launch that stops at a failed read
        // still takes the count from 3 to 2.
        --(*ticket)->attempts_left;
        ticket_used = true;
      }
    }
    if (!ticket_used && phase != Phase::protected_ && phase != Phase::reconnecting) return give_back();
    auto current = m.services.list_physical_interfaces();
    if (!current || current->empty()) return give_back();
    auto routes = m.services.scan_route_table(*current);
    if (!routes) return give_back();
    if (ticket_used) {
      // A retry from issue is bound to the network the ticket was issued under. Recovery from the
      // other phases accepts a new network and records it below.
      const bool unchanged = *current == st->physical_interfaces && *routes == st->default_routes &&
                             !m.restart_disconnect_pending.load() &&
                             !service_protocol::has_update_guard_intent(m.service_dir);
      if (!unchanged) {
        m.recovery_ticket.lock()->reset();
        return give_back();
      }
    }
    // These lists become the baseline for live_checks_hold, which already applies in verifying;
    // old ones would make the next round report a changed network.
    st->physical_interfaces = std::move(*current);
    st->default_routes = std::move(*routes);
    st->record.network_available = true;
    set_phase_unverified(st->record, Phase::verifying);
    was_reconnecting = phase == Phase::reconnecting;
  }
  // The state lock is free again here, and from now on the worker has to give the busy flag back.
  m.launcher.start_recovery(m.shared_from_this(), generation, was_reconnecting, ticket_used);
}

}  // namespace vuvo::manager
