/*
 * Turns filter descriptions into platform records and wraps the session calls so that callers see
 * one convention: a zero code is success and any other value stops the work. A change enters
 * through run_wfp_transaction, whose steps receive the open session and call the add, delete and
 * lookup helpers on it. The first non-zero code aborts everything done so far. No state is kept
 * here between calls.
 */
#include "wfp/engine.h"

#include <cstdio>
#include <string>

namespace vuvo::wfp {

Filter make_filter_record(const FilterSpec& spec) {
  Filter f;
  f.key = spec.key;
  f.name = std::string(spec.name);
  f.flags = spec.flags;
  if (spec.action == platform::Action::permit) f.flags |= platform::kFilterFlagClearActionRight;
  f.provider = kProviderKey;
  f.layer = spec.layer;
  f.sublayer = kSublayerKey;
  f.action = spec.action;
  f.weight = spec.weight;
  f.conditions = spec.conditions;
  return f;
}

// The sublayer record names the provider's key, so the provider has to be registered first.
WinCode ensure_wfp_provider(FirewallSession& session) {
  const WinCode provider = session.add_provider(
      {kProviderKey, std::string(kProviderName), platform::kObjectFlagPersistent});
  if (provider != code::kSuccess && provider != code::kAlreadyExists) return provider;
  const WinCode sublayer = session.add_sublayer({kSublayerKey, std::string(kSublayerName),
                                                 platform::kObjectFlagPersistent, kProviderKey, kSublayerWeight});
  if (sublayer != code::kSuccess && sublayer != code::kAlreadyExists) return sublayer;
  return code::kSuccess;
}

WinCode add_wfp_filter(FirewallSession& session, const FilterSpec& spec) {
  // Checked before the session is touched. The longest multi-hop permits carry exactly six
  // conditions, so one more would be refused here.
  if (spec.conditions.size() > 6) return code::kInvalidParameter;
  return session.add_filter(make_filter_record(spec));
}

WinCode delete_wfp_filter(FirewallSession& session, const Guid& key) {
  const WinCode result = session.delete_filter(key);
  return result == code::kFilterNotFound ? code::kSuccess : result;
}

WinCode delete_wfp_filters(FirewallSession& session, std::span<const Guid> keys) {
  for (const Guid& k : keys)
    if (WinCode c = delete_wfp_filter(session, k)) return c;
  return code::kSuccess;
}

WfpResult<std::optional<Filter>> lookup_wfp_filter(FirewallSession& session, const Guid& key) {
  auto found = session.get_filter(key);
  if (found) return std::optional<Filter>(std::move(*found));
  if (found.error() == code::kFilterNotFound) return std::optional<Filter>{};
  return std::unexpected(found.error());
}

WfpResult<bool> wfp_filter_present(FirewallSession& session, const Guid& key) {
  auto found = lookup_wfp_filter(session, key);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

WinCode finish_wfp_transaction(FirewallSession& session) {
  const WinCode result = session.commit_transaction();
  if (result != code::kSuccess) session.abort_transaction();
  return result;
}

Error wfp_error(WinCode failure) {
  char text[16];
  // "wfp_", eight digits and the terminator take 13 of the 16 bytes.
  std::snprintf(text, sizeof text, "wfp_%08x", failure);
  return Error{text, "firewall operation failed"};
}

bool is_usable_remote_ipv4(Ipv4 address) {
  const auto first = address.octets[0];
  if (address.to_u32() == 0) return false;
  if (first == 127) return false;
  // The mask keeps the top four bits: 224 to 239 all give 0xE0 and are refused, while 192 gives
  // 0xC0 and passes.
  if ((first & 0xF0) == 0xE0) return false;
  return true;
}

WinCode run_wfp_transaction(Firewall& firewall, const std::function<WinCode(FirewallSession&)>& steps) {
  auto session = firewall.open_session();
  if (!session) return session.error();
  // A failed begin leaves no transaction open, so this path returns without an abort.
  if (WinCode begun = (*session)->begin_transaction()) return begun;
  if (WinCode failed = steps(**session)) {
    (*session)->abort_transaction();
    return failed;
  }
  return finish_wfp_transaction(**session);
}

}  // namespace vuvo::wfp
