// Boot-time deny pairs, the multi-hop set and the probes.
#include <algorithm>

#include "wfp/wfp.h"

namespace vuvo::wfp {

namespace {

// Each key is deleted right before its successor is added, so a changed spec takes the place of
// the old one under the same key. The first non-zero code ends the loop, and the caller's
// transaction then drops the steps already done.
WinCode replace_all(FirewallSession& session, std::initializer_list<FilterSpec> specs) {
  for (const FilterSpec& spec : specs) {
    if (WinCode c = delete_wfp_filter(session, spec.key)) return c;
    if (WinCode c = add_wfp_filter(session, spec)) return c;
  }
  return code::kSuccess;
}

// The record properties the boot-deny probes (and the recovery tool) require of one filter.
bool has_block_properties(const Filter& f, std::uint32_t required_flag, Layer layer) {
  // Presence of the key alone proves little: a disabled filter, one with another action, or one
  // narrowed by a condition would not block the whole layer. An empty condition list is what makes
  // the block match everything there.
  return (f.flags & required_flag) && !(f.flags & platform::kFilterFlagDisabled) &&
         f.action == platform::Action::block && f.conditions.empty() && f.layer == layer &&
         f.sublayer == kSublayerKey;
}

}  // namespace

WfpResult<void> Wfp::install_maximum_boot_deny() {
  return transaction([](FirewallSession& s) -> WinCode {
    if (WinCode c = ensure_wfp_provider(s)) return c;
    return replace_all(s, {block_maximum_boot_ipv4(), block_maximum_boot_ipv6()});
  });
}

WfpResult<void> Wfp::install_update_boot_deny() {
  return transaction([](FirewallSession& s) -> WinCode {
    if (WinCode c = ensure_wfp_provider(s)) return c;
    return replace_all(s, {block_update_boot_ipv4(), block_update_boot_ipv6()});
  });
}

WfpResult<void> Wfp::remove_maximum_boot_deny() {
  // Static storage lets the lambda name the array without capturing it.
  static constexpr Guid kKeys[] = {key::kMaximumBootDenyV4, key::kMaximumBootDenyV6, key::kUserSessionHttps};
  return transaction([](FirewallSession& s) { return delete_wfp_filters(s, kKeys); });
}

// Deletes only the update pair's two keys, so unlike the maximum variant it leaves the
// user-session exception alone.
WfpResult<void> Wfp::remove_update_boot_deny() {
  static constexpr Guid kKeys[] = {key::kUpdateBootDenyV4, key::kUpdateBootDenyV6};
  return transaction([](FirewallSession& s) { return delete_wfp_filters(s, kKeys); });
}

WfpResult<void> Wfp::apply_multihop_filters(const MultihopRequest& r) {
  // Refused before a transaction is opened, so a bad request leaves the present multi-hop set as
  // it is.
  if (r.entry_luid == 0 || r.entry_index == 0 || r.exit_port == 0 || r.local_port == 0 ||
      !is_usable_remote_ipv4(r.exit_address))
    return std::unexpected(code::kInvalidParameter);
  return transaction([&](FirewallSession& s) -> WinCode {
    if (WinCode c = ensure_wfp_provider(s)) return c;
    if (WinCode c = require_guard(s)) return c;
    // The exit leg's exceptions only ever go on top of a running entry tunnel.
    auto endpoint = is_endpoint_filter_present(s);
    if (!endpoint) return endpoint.error();
    if (!*endpoint) return code::kFilterNotFound;
    // The old set goes first, so nothing aimed at an earlier exit stays behind. If a later step
    // fails, such as the program lookup below, the transaction also undoes this delete and the
    // earlier set remains.
    if (WinCode c = delete_wfp_filters(s, kMultihopKeys)) return c;
    auto program = firewall_.get_app_id(r.program);
    if (!program) return program.error();
    // The permits and blocks belong together: one failed add abandons all six, so no permit is
    // left standing without the blocks that confine it.
    for (const FilterSpec& spec :
         {permit_nested_transport_via_entry(r, *program), block_exit_endpoint_outside_entry(r),
          block_nested_inbound_off_entry(r), block_nested_inbound_unauthorized_peer(r),
          block_entry_only_application_transport(r), permit_inner_ciphertext_transport(r)})
      if (WinCode c = add_wfp_filter(s, spec)) return c;
    return code::kSuccess;
  });
}

WfpResult<void> Wfp::remove_multihop_filters() {
  return transaction([](FirewallSession& s) { return delete_wfp_filters(s, kMultihopKeys); });
}

// Stops at the first key that is missing or cannot be looked up. Answers are kept by the address
// of the key list, not its contents, so callers must pass arrays of static storage; a stack array
// could land on an earlier list's address and be given that list's answer.
WfpResult<bool> Wfp::all_present(std::span<const Guid> keys) {
  // Taken before the session: a change during it moves the number, so its answer is not given again.
  const std::optional<std::uint64_t> number = firewall_.change_number();
  if (number) {
    std::lock_guard lock(kept_mutex_);
    for (const KeptAnswer& k : kept_) {
      // An answer kept under change number 7 is passed over once the number is 8; the engine is
      // asked again and the same entry overwritten.
      if (k.keys == keys.data() && k.change_number == *number) return k.present;
    }
  }
  auto answer = run_wfp_probe<bool>(firewall_, [&](FirewallSession& s) -> WfpResult<bool> {
    for (const Guid& k : keys) {
      auto present = wfp_filter_present(s, k);
      // Hands on either the lookup's error or a plain false.
      if (!present || !*present) return present;
    }
    return true;
  });
  // Errors are never kept: the next probe asks the engine again.
  if (number && answer) {
    std::lock_guard lock(kept_mutex_);
    // Searched afresh because the lock was released during the engine session and another thread
    // may have added the entry meanwhile.
    auto same = std::find_if(kept_.begin(), kept_.end(), [&](const KeptAnswer& k) { return k.keys == keys.data(); });
    if (same == kept_.end()) same = kept_.insert(kept_.end(), KeptAnswer{keys.data()});
    same->change_number = *number;
    same->present = *answer;
  }
  return answer;
}

WfpResult<bool> Wfp::is_guard_block_active() {
  static constexpr Guid kKeys[] = {key::kGuardedOutboundV4, key::kGuardedOutboundV6};
  return all_present(kKeys);
}

WfpResult<bool> Wfp::is_guard_base_installed() {
  static constexpr Guid kKeys[] = {key::kGuardedOutboundV4, key::kGuardedOutboundV6, key::kLoopbackV4,
                                   key::kLoopbackV6,        key::kControlHttps,       key::kDhcpRenewal};
  return all_present(kKeys);
}

WfpResult<bool> Wfp::is_tunnel_protection_complete() {
  static constexpr Guid kKeys[] = {key::kGuardedOutboundV4, key::kGuardedOutboundV6, key::kLoopbackV4,
                                   key::kLoopbackV6,        key::kControlHttps,       key::kCurrentEndpoint,
                                   key::kDhcpRenewal,       key::kTunnelInterface};
  return all_present(kKeys);
}

// A missing or failed multi-hop key settles the answer before the tunnel keys are asked for. The
// two steps are separate probes, not one snapshot.
WfpResult<bool> Wfp::is_multihop_protection_complete() {
  auto multihop = all_present(kMultihopKeys);
  if (!multihop || !*multihop) return multihop;
  return is_tunnel_protection_complete();
}

// The reverse question to all_present: a single filter of the set is enough for true, so a partial
// remainder is noticed. It asks the engine on each call and keeps nothing.
WfpResult<bool> Wfp::probe_multihop_filters() {
  return run_wfp_probe<bool>(firewall_, [](FirewallSession& s) -> WfpResult<bool> {
    for (const Guid& k : kMultihopKeys) {
      auto present = wfp_filter_present(s, k);
      if (!present || *present) return present;
    }
    return false;
  });
}

// Works in the caller's session, so apply_multihop_filters checks the endpoint in the same
// transaction that adds the exceptions relying on it.
WfpResult<bool> Wfp::is_endpoint_filter_present(FirewallSession& session) {
  return wfp_filter_present(session, key::kCurrentEndpoint);
}

// Requires the persistent guard pair besides the boot pair, since boot-time filters hold only
// until the Base Filtering Engine starts and persistent ones must take over from there.
WfpResult<bool> Wfp::boot_pair_installed(const Guid& v4, const Guid& v6) {
  struct Expected {
    Guid key;
    std::uint32_t flag;
    Layer layer;
  };
  const Expected expected[] = {
      {v4, platform::kFilterFlagBoottime, Layer::outbound_ippacket_v4},
      {v6, platform::kFilterFlagBoottime, Layer::outbound_ippacket_v6},
      {key::kGuardedOutboundV4, platform::kFilterFlagPersistent, Layer::ale_auth_connect_v4},
      {key::kGuardedOutboundV6, platform::kFilterFlagPersistent, Layer::ale_auth_connect_v6},
  };
  return run_wfp_probe<bool>(firewall_, [&](FirewallSession& s) -> WfpResult<bool> {
    for (const Expected& e : expected) {
      auto found = lookup_wfp_filter(s, e.key);
      if (!found) return std::unexpected(found.error());
      // A missing or altered filter is an answer, false; only a failed lookup is an error.
      if (!*found || !has_block_properties(**found, e.flag, e.layer)) return false;
    }
    return true;
  });
}

WfpResult<bool> Wfp::is_maximum_boot_deny_installed() {
  return boot_pair_installed(key::kMaximumBootDenyV4, key::kMaximumBootDenyV6);
}

WfpResult<bool> Wfp::is_update_boot_deny_installed() {
  return boot_pair_installed(key::kUpdateBootDenyV4, key::kUpdateBootDenyV6);
}

}  // namespace vuvo::wfp
