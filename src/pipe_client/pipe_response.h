#pragma once
// The desktop program's record of one service reply and its JSON form for the window.
//
// Whatever operation was sent, its reply is read into one PipeResponse: the union of the members any
// reply can carry. The reader checks form and types only; it does not judge `ok`, `error` or
// `version` (the pipe client refuses a version other than 1).
//
// Free values (`everyday`, `update_guard`, `update_session`, `protection`, `rotation`, `throughput`)
// are kept as trees whose objects hold their members in ascending byte order of the keys, and whose
// every node and string lives in wiping storage: `update_session` carries the account session's
// tokens, and they must leave no copy behind when the record is dropped.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns_filtering/dns_filtering.h"
#include "service_protocol/records.h"
#include "support/error.h"
#include "support/ipv4.h"
#include "support/json.h"
#include "support/secret.h"

namespace vuvo::pipe_client {

using service_protocol::U128;

// A free JSON value of a reply: sorted keys (std::map), wiping allocator for every node and string.
// Numbers: u64 when a non-negative integer fits, i64 when a negative one fits, double otherwise.
using FreeJson = nlohmann::basic_json<std::map, std::vector, json::SecureString, bool, std::int64_t,
                                      std::uint64_t, double, WipingAllocator>;

// The fields in declaration order; the order is part of the format (positional form, window object).
struct PipeResponse {
  std::optional<FreeJson> everyday;
  std::optional<Ipv4> control_ip;
  std::uint16_t version = 0;
  bool ok = false;
  std::optional<std::string> status;
  std::optional<FreeJson> update_guard;
  std::optional<FreeJson> update_session;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> location_id;
  std::optional<std::string> vpn_ip;  // as the service wrote it, not read as an address
  std::optional<U128> connected_since;
  std::optional<FreeJson> protection;
  std::optional<FreeJson> rotation;
  std::optional<Snapshot> filtering;
  std::optional<FreeJson> throughput;
  std::optional<service_protocol::TestState> fastest;
  bool multihop_experiment = false;
  bool multihop_selection_known = false;
  std::optional<std::string> multihop_entry_location;
};

inline constexpr std::size_t kPipeResponseFieldCount = 20;
// Counting the outer value.
inline constexpr std::size_t kReplyMaxDepth = 127;

// Reads one whole reply body: an object (members in any order, unknown keys skipped with their
// well-formed values, a known key given twice refused even after null) or an array of exactly 20
// values in declaration order. White space may surround it; nothing else may follow. Every refusal is
// the error code "invalid_response" and nothing of the record comes back.
Result<PipeResponse> parse_pipe_response(std::string_view body);

// True only when the exchange succeeded, `ok` is true, `state` is exactly "protected", and
// `protection` has the members `egress_verified`, `dns_protected` and `guard_active`, each the JSON
// boolean true.
bool has_verified_protection(const Result<PipeResponse>& exchange);

// Compact JSON with all 20 keys in declaration order, absent values as null. Replies the window asks
// for carry no session tokens; the one reply that does (`update_session`) goes to the session code,
// not to the window.
std::string pipe_response_to_json(const PipeResponse& response);

// What the window is told of multi-hop by the capabilities reply.
struct MultihopSelection {
  bool available = false;  // ok && multihop_experiment
  bool known = false;      // multihop_selection_known, whatever `ok` says
  std::optional<std::string> entry_location_id;
};

MultihopSelection multihop_selection_from(const PipeResponse& capabilities);
std::string multihop_selection_json(MultihopSelection selection);

}  // namespace vuvo::pipe_client
