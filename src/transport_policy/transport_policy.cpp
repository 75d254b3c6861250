/*
 * Reads transport policies from JSON, judges them, derives the transports to try and writes
 * policies back out. The readers check only shape and types and stop at the first error, which
 * pass_error carries up through the nested records. Ranges and rules between fields belong to
 * is_valid_transport_policy, so a policy that was read without error may still be refused there.
 * resolve_transport_order runs that check itself before it picks an order. Readers and writers
 * share the two name tables, whose positions stand for the enum values.
 */
#include "transport_policy/transport_policy.h"

#include <algorithm>
#include <array>

#include "support/hex.h"
#include "support/rfc3339.h"

namespace vuvo {
namespace {

// The order must match enum Transport: transport_name indexes this table by enum value, and
// read_transport casts the found index back. A reordered entry would silently swap transports in
// both directions.
constexpr std::array<std::string_view, 3> kTransportNames = {"wireguard", "openvpn_udp", "openvpn_tcp"};
// Same order as enum ConnectionMode, for the same reason; connection_mode_named casts the loop
// index to the enum.
constexpr std::array<std::string_view, 4> kModeNames = {"automatic", "wireguard", "udp", "tcp"};

constexpr std::string_view kRevisionPrefix = "sha256:";
constexpr std::uint64_t kMaxCacheTtlSeconds = 86400;

// Copies the error of one Result into another's type.
template <class T, class U>
Result<T> pass_error(const Result<U>& r) {
  return std::unexpected(r.error());
}

// An empty list or one with repeats is read without error; is_valid_transport_policy refuses both
// later.
Result<std::vector<Transport>> read_transport_list(const json::Value& v, bool empty_object_is_null) {
  if (!v.is_array()) return fail("wrong_type");
  std::vector<Transport> out;
  for (const auto& element : v) {
    auto t = read_transport(element, empty_object_is_null);
    if (!t) return pass_error<std::vector<Transport>>(t);
    out.push_back(*t);
  }
  return out;
}

Result<std::vector<std::string>> read_text_list(const json::Value& v) {
  if (!v.is_array()) return fail("wrong_type");
  std::vector<std::string> out;
  for (const auto& element : v) {
    auto s = json::as_string(element);
    if (!s) return pass_error<std::vector<std::string>>(s);
    out.emplace_back(*s);
  }
  return out;
}

Result<Availability> read_availability(const json::Value& v) {
  static constexpr std::array<json::Field, 3> kFields = {{{"wireguard"}, {"openvpn_udp"}, {"openvpn_tcp"}}};
  auto slots = json::read_record(v, kFields);
  if (!slots) return pass_error<Availability>(slots);
  Availability out;
  // flags[i] must belong to the name at kFields[i], because the loop pairs the two by index alone.
  bool* flags[] = {&out.wireguard, &out.openvpn_udp, &out.openvpn_tcp};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto b = json::as_bool(*(*slots)[i]);
    if (!b) return pass_error<Availability>(b);
    *flags[i] = *b;
  }
  return out;
}

Result<SingleHop> read_single_hop(const json::Value& v, bool empty_object_is_null) {
  static constexpr std::array<json::Field, 2> kFields = {{{"automatic_order"}, {"available"}}};
  auto slots = json::read_record(v, kFields);
  if (!slots) return pass_error<SingleHop>(slots);
  auto order = read_transport_list(*(*slots)[0], empty_object_is_null);
  if (!order) return pass_error<SingleHop>(order);
  auto available = read_availability(*(*slots)[1]);
  if (!available) return pass_error<SingleHop>(available);
  return SingleHop{std::move(*order), *available};
}

// Both legs are read even when `available` is false, so a policy without multi-hop still has to
// name a known entry and exit.
Result<MultiHop> read_multi_hop(const json::Value& v, bool empty_object_is_null) {
  static constexpr std::array<json::Field, 3> kFields = {{{"available"}, {"entry"}, {"exit"}}};
  auto slots = json::read_record(v, kFields);
  if (!slots) return pass_error<MultiHop>(slots);
  auto available = json::as_bool(*(*slots)[0]);
  if (!available) return pass_error<MultiHop>(available);
  auto entry = read_transport(*(*slots)[1], empty_object_is_null);
  if (!entry) return pass_error<MultiHop>(entry);
  auto exit = read_transport(*(*slots)[2], empty_object_is_null);
  if (!exit) return pass_error<MultiHop>(exit);
  return MultiHop{*available, *entry, *exit};
}

Result<Constraints> read_constraints(const json::Value& v) {
  static constexpr std::array<json::Field, 1> kFields = {{{"wireguard"}}};
  auto slots = json::read_record(v, kFields);
  if (!slots) return pass_error<Constraints>(slots);
  auto list = read_text_list(*(*slots)[0]);
  if (!list) return pass_error<Constraints>(list);
  return Constraints{std::move(*list)};
}

// Checks the form only: the prefix of 7 characters and 64 lowercase hex digits, 71 in all. The
// digest is not recomputed, so a revision that does not match the other fields still passes.
bool is_valid_revision(std::string_view revision) {
  return revision.size() == kRevisionPrefix.size() + 64 && revision.starts_with(kRevisionPrefix) &&
         is_lower_hex(revision.substr(kRevisionPrefix.size()), 64);
}

json::Record transport_list_to_record(const std::vector<Transport>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json::Record out = json::Record::array();
  for (Transport t : list) out.push_back(std::string(transport_name(t)));
  return out;
}

}  // namespace

// The value is used as an index with no range check, so `t` must be one of the declared
// enumerators.
std::string_view transport_name(Transport t) { return kTransportNames[static_cast<std::size_t>(t)]; }

std::string_view connection_mode_name(ConnectionMode m) { return kModeNames[static_cast<std::size_t>(m)]; }

bool is_available(const Availability& available, Transport t) {
  switch (t) {
    case Transport::wireguard:
      return available.wireguard;
    case Transport::openvpn_udp:
      return available.openvpn_udp;
    case Transport::openvpn_tcp:
      return available.openvpn_tcp;
  }
  // Reached only by a value outside the enumerators, which then counts as not offered. There is no
  // default label, which lets compilers that warn about unhandled enumerators point here when one
  // is added.
  return false;
}

// Repeats pass here; the limit to one entry is set by is_valid_transport_policy.
bool are_valid_transport_constraints(const std::vector<std::string>& constraints) {
  return std::all_of(constraints.begin(), constraints.end(),
                     [](const std::string& c) { return c == kSingleActiveConnectionConstraint; });
}

bool is_valid_transport_policy(const TransportPolicy& policy) {
  if (policy.policy_version != 1) return false;
  if (policy.cache_ttl_seconds < 1 || policy.cache_ttl_seconds > kMaxCacheTtlSeconds) return false;

  const auto& order = policy.single_hop.automatic_order;
  const auto& available = policy.single_hop.available;
  // Three is the number of transports, so this cap has to grow along with the enum.
  if (order.empty() || order.size() > 3) return false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!is_available(available, order[i])) return false;
    // Looks for order[i] among the entries before it. In {udp, tcp, udp} the third entry is found
    // at position 0 instead of the end position 2, so the list is refused.
    if (std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i), order[i]) !=
        order.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  if (!available.wireguard && !available.openvpn_udp && !available.openvpn_tcp) return false;

  // An unoffered multi-hop may name any legs; they are never used.
  if (policy.multi_hop.available &&
      (!is_available(available, policy.multi_hop.entry) || !is_available(available, policy.multi_hop.exit))) {
    return false;
  }

  const auto& constraints = policy.transport_constraints.wireguard;
  // Since just one constraint text is known, a second entry could only be a repeat or an unknown
  // text.
  if (constraints.size() > 1 || !are_valid_transport_constraints(constraints)) return false;

  if (!is_valid_revision(policy.policy_revision)) return false;

  // parse_rfc3339 holds the 40-byte cap, the date and leap-second rules.
  if (policy.generated_at && !parse_rfc3339(*policy.generated_at)) return false;
  return true;
}

// Automatic mode takes the policy's own list, while a fixed mode yields a list of one and does not
// look at automatic_order. Under the default policy, automatic gives {openvpn_udp, openvpn_tcp},
// yet mode wireguard still gives {wireguard}, because its flag is on.
Result<std::vector<Transport>> resolve_transport_order(const TransportPolicy& policy, ConnectionMode mode) {
  if (!is_valid_transport_policy(policy)) return fail("invalid_transport_policy");
  std::vector<Transport> order;
  switch (mode) {
    case ConnectionMode::automatic:
      order = policy.single_hop.automatic_order;
      break;
    case ConnectionMode::wireguard:
      order = {Transport::wireguard};
      break;
    case ConnectionMode::udp:
      order = {Transport::openvpn_udp};
      break;
    case ConnectionMode::tcp:
      order = {Transport::openvpn_tcp};
      break;
  }
  // The validity check has already matched automatic_order against the flags, so only a fixed mode
  // can fail here. The error carries the transport's name as its detail.
  for (Transport t : order) {
    if (!is_available(policy.single_hop.available, t)) {
      return fail("transport_temporarily_unavailable", std::string(transport_name(t)));
    }
  }
  return order;
}

// The value has to satisfy is_valid_transport_policy, or resolve_transport_order would refuse it.
// It does: 3600 lies within 1 to 86400, both automatic entries are offered, and so are both
// multi-hop legs. After a change to any field, policy_revision must be computed again by hand;
// validation looks at its form alone and would not notice an outdated digest.
TransportPolicy default_transport_policy() {
  TransportPolicy policy;
  policy.policy_version = 1;
  policy.cache_ttl_seconds = 3600;
  // WireGuard is offered but automatic mode does not try it.
  policy.single_hop.automatic_order = {Transport::openvpn_udp, Transport::openvpn_tcp};
  policy.single_hop.available = {true, true, true};
  policy.multi_hop = {true, Transport::openvpn_udp, Transport::wireguard};
  policy.transport_constraints.wireguard = {std::string(kSingleActiveConnectionConstraint)};
  // SHA-256 of the compact record text of the fields above (policy_version to transport_constraints),
  // so anyone can recompute where the value came from.
  policy.policy_revision = "sha256:dacce0543012a824c8943296c86a2b22b48d60953a0452456aeca22afd0abd0c";
  return policy;
}

// as_enum yields the position of the name in kTransportNames, which the cast turns into the
// enumerator.
Result<Transport> read_transport(const json::Value& v, bool empty_object_is_null) {
  auto index = json::as_enum(v, kTransportNames, empty_object_is_null);
  if (!index) return pass_error<Transport>(index);
  return static_cast<Transport>(*index);
}

Result<ConnectionMode> read_connection_mode(const json::Value& v, bool empty_object_is_null) {
  auto index = json::as_enum(v, kModeNames, empty_object_is_null);
  if (!index) return pass_error<ConnectionMode>(index);
  return static_cast<ConnectionMode>(*index);
}

Result<TransportPolicy> read_transport_policy(const json::Value& v, bool empty_object_is_null) {
  // The positions here are the slot numbers used below, s[0] to s[6], so a new field shifts each
  // one after it. generated_at is the optional one and must stay last: min_array = 6 lets the
  // array form end just before it.
  static constexpr std::array<json::Field, 7> kFields = {{{"policy_version"},
                                                          {"cache_ttl_seconds"},
                                                          {"single_hop"},
                                                          {"multi_hop"},
                                                          {"transport_constraints"},
                                                          {"policy_revision"},
                                                          {"generated_at", false}}};
  auto slots = json::read_record(v, kFields, {.min_array = 6});
  if (!slots) return pass_error<TransportPolicy>(slots);
  const auto& s = *slots;

  TransportPolicy out;
  // Fields are read in declared order, so with several bad ones the error of the first is
  // returned. Values are not judged here: a policy_version of 2 reads well and fails only in
  // is_valid_transport_policy.
  auto version = json::as_u32(*s[0]);
  if (!version) return pass_error<TransportPolicy>(version);
  out.policy_version = *version;
  auto ttl = json::as_u64(*s[1]);
  if (!ttl) return pass_error<TransportPolicy>(ttl);
  out.cache_ttl_seconds = *ttl;
  auto single = read_single_hop(*s[2], empty_object_is_null);
  if (!single) return pass_error<TransportPolicy>(single);
  out.single_hop = std::move(*single);
  auto multi = read_multi_hop(*s[3], empty_object_is_null);
  if (!multi) return pass_error<TransportPolicy>(multi);
  out.multi_hop = *multi;
  auto constraints = read_constraints(*s[4]);
  if (!constraints) return pass_error<TransportPolicy>(constraints);
  out.transport_constraints = std::move(*constraints);
  auto revision = json::as_string(*s[5]);
  if (!revision) return pass_error<TransportPolicy>(revision);
  out.policy_revision = std::string(*revision);
  // The slot must be tested before it is dereferenced; when absent, generated_at stays empty.
  if (!json::is_absent(s[6])) {
    auto generated = json::as_string(*s[6]);
    if (!generated) return pass_error<TransportPolicy>(generated);
    out.generated_at = std::string(*generated);
  }
  return out;
}

// Keys are inserted in declaration order, and the text keeps that order. Since policy_revision is
// described as a digest over this text, moving or renaming a key changes what a recomputation
// gives. As generated_at is left out, a policy that had one no longer equals itself under == after
// being written and read back.
json::Record transport_policy_to_record(const TransportPolicy& policy) {
  json::Record available = json::Record::object();
  available["wireguard"] = policy.single_hop.available.wireguard;
  available["openvpn_udp"] = policy.single_hop.available.openvpn_udp;
  available["openvpn_tcp"] = policy.single_hop.available.openvpn_tcp;

  json::Record single_hop = json::Record::object();
  single_hop["automatic_order"] = transport_list_to_record(policy.single_hop.automatic_order);
  single_hop["available"] = std::move(available);

  json::Record multi_hop = json::Record::object();
  multi_hop["available"] = policy.multi_hop.available;
  multi_hop["entry"] = std::string(transport_name(policy.multi_hop.entry));
  multi_hop["exit"] = std::string(transport_name(policy.multi_hop.exit));

  json::Record constraints = json::Record::object();
  // Set before the loop so that a policy without constraints writes [] and read_text_list, which
  // insists on an array, can read it again.
  constraints["wireguard"] = json::Record::array();
  for (const auto& c : policy.transport_constraints.wireguard) constraints["wireguard"].push_back(c);

  json::Record out = json::Record::object();
  out["policy_version"] = policy.policy_version;
  out["cache_ttl_seconds"] = policy.cache_ttl_seconds;
  out["single_hop"] = std::move(single_hop);
  out["multi_hop"] = std::move(multi_hop);
  out["transport_constraints"] = std::move(constraints);
  out["policy_revision"] = policy.policy_revision;
  return out;
}

}  // namespace vuvo

namespace vuvo {

// The match is exact, so "TCP" or an empty name is refused. The message spells the names out by
// hand and must be kept in step with kModeNames.
Result<ConnectionMode> connection_mode_named(std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == name) return static_cast<ConnectionMode>(i);
  }
  return fail("unknown_value", "expected one of automatic, wireguard, udp, tcp");
}

// Existing content of `out` is kept, so a caller that reuses a buffer has to clear it first.
void transport_policy_json_text(const TransportPolicy& policy, std::string& out) {
  out += json::dump(transport_policy_to_record(policy));
}

// Built from the same record as the text form, so a member added to transport_policy_to_record
// shows up in both.
json::Reply transport_policy_to_json(const TransportPolicy& policy) {
  return json::Reply(transport_policy_to_record(policy));
}

}  // namespace vuvo
