#pragma once
// The one door to the filtering platform: the provider and sublayer every filter of ours lives in,
// adding, deleting and looking up filters by key, and the transaction skeleton every change follows.
// Keys, names and weights are shared with the recovery tool and must not change.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <string_view>
#include <vector>

#include "platform/firewall.h"
#include "support/error.h"
#include "support/ipv4.h"

namespace vuvo::wfp {

using platform::AppId;
using platform::Condition;
using platform::Filter;
using platform::Firewall;
using platform::FirewallSession;
using platform::Guid;
using platform::Layer;
using platform::WinCode;
using platform::guid;

template <class T>
using WfpResult = std::expected<T, WinCode>;

namespace code = platform::fwcode;

inline constexpr Guid kProviderKey = guid("{C7E99DFB-80D6-5BA6-9318-63FD72CBA8C9}");
inline constexpr std::string_view kProviderName = "ROZI VIR";
inline constexpr Guid kSublayerKey = guid("{CAC13F14-530D-5659-8F77-07F86E559AED}");
inline constexpr std::string_view kSublayerName = "ROZI VIR guarded egress";
inline constexpr std::uint16_t kSublayerWeight = 0x8000;

// What a filter is made from; add_wfp_filter turns it into the platform's record.
struct FilterSpec {
  Guid key;
  std::string_view name;
  Layer layer = Layer::ale_auth_connect_v4;
  platform::Action action = platform::Action::block;
  std::uint8_t weight = 0;
  std::vector<Condition> conditions;  // at most 6
  std::uint32_t flags = platform::kFilterFlagPersistent;
};

// The record that add_wfp_filter writes: our provider and sublayer, and permits clear the action
// right so that no lower sublayer can overrule them.
Filter make_filter_record(const FilterSpec& spec);

// Provider, then sublayer; either one already there counts as success and is left as it is.
WinCode ensure_wfp_provider(FirewallSession& session);
// Any failure, kAlreadyExists included, is returned: a replacement deletes the key first.
WinCode add_wfp_filter(FirewallSession& session, const FilterSpec& spec);
// An absent key counts as deleted.
WinCode delete_wfp_filter(FirewallSession& session, const Guid& key);
// Each key in order, stopping at the first failure.
WinCode delete_wfp_filters(FirewallSession& session, std::span<const Guid> keys);
// The record when present, nullopt when absent, the code of any other failure.
WfpResult<std::optional<Filter>> lookup_wfp_filter(FirewallSession& session, const Guid& key);
WfpResult<bool> wfp_filter_present(FirewallSession& session, const Guid& key);
// Commits; a failed commit is aborted and its code returned.
WinCode finish_wfp_transaction(FirewallSession& session);
// The kill switch's IPv4 block must be present in this transaction, else kFilterNotFound.
WinCode require_guard(FirewallSession& session);

// Not 0.0.0.0, not 127/8, not 224/4.
bool is_usable_remote_ipv4(Ipv4 address);

// Opens a session, begins, runs the steps, commits and closes; the first failing step aborts the
// whole transaction, so the filter set stays exactly as it was, and its code is returned.
WinCode run_wfp_transaction(Firewall& firewall, const std::function<WinCode(FirewallSession&)>& steps);

// The platform code as the rest of the service carries it in an Error: "wfp_" and the code as 8
// lower-case hex digits (0x80320003 is "wfp_80320003"). Callers still map it to their own codes.
Error wfp_error(WinCode failure);
template <class T>
Result<T> to_result(WfpResult<T> r) {
  if (!r) return std::unexpected(wfp_error(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Opens a session for read-only lookups (no transaction) and runs them.
template <class T>
WfpResult<T> run_wfp_probe(Firewall& firewall, const std::function<WfpResult<T>(FirewallSession&)>& lookups) {
  auto session = firewall.open_session();
  if (!session) return std::unexpected(session.error());
  return lookups(**session);
}

}  // namespace vuvo::wfp
