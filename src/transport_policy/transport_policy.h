#pragma once
// The transport policy: which tunnel transports may be used, in which order automatic mode tries them,
// and what multi-hop may use. The desktop program and the service both build this module, so a policy
// that one side accepts the other accepts too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace vuvo {

enum class Transport { wireguard, openvpn_udp, openvpn_tcp };

// The mode of a connect request (and of the mode kept in the update-guard file).
enum class ConnectionMode { automatic, wireguard, udp, tcp };

std::string_view transport_name(Transport t);
std::string_view connection_mode_name(ConnectionMode m);

// One flag per transport: true while the API offers it.
struct Availability {
  bool wireguard = false;
  bool openvpn_udp = false;
  bool openvpn_tcp = false;
  bool operator==(const Availability&) const = default;
};

bool is_available(const Availability& available, Transport t);

struct SingleHop {
  std::vector<Transport> automatic_order;
  Availability available;
  bool operator==(const SingleHop&) const = default;
};

struct MultiHop {
  bool available = false;
  Transport entry = Transport::wireguard;
  Transport exit = Transport::wireguard;
  bool operator==(const MultiHop&) const = default;
};

struct Constraints {
  std::vector<std::string> wireguard;
  bool operator==(const Constraints&) const = default;
};

// A plain value: copied whole into a connect attempt, replaced whole when a new one arrives.
struct TransportPolicy {
  std::uint32_t policy_version = 0;
  std::uint64_t cache_ttl_seconds = 0;
  SingleHop single_hop;
  MultiHop multi_hop;
  Constraints transport_constraints;
  std::string policy_revision;
  std::optional<std::string> generated_at;
  bool operator==(const TransportPolicy&) const = default;
};

// The only constraint text that exists.
inline constexpr std::string_view kSingleActiveConnectionConstraint =
    "same_key_same_server_single_active_connection";

bool is_valid_transport_policy(const TransportPolicy& policy);
// True when every entry is a known constraint; an empty list is valid.
bool are_valid_transport_constraints(const std::vector<std::string>& constraints);

// The transports to try for a connect in `mode`, first to last. Errors: "invalid_transport_policy",
// "transport_temporarily_unavailable" (a fixed mode whose one transport is switched off; nothing else
// is tried in its place).
Result<std::vector<Transport>> resolve_transport_order(const TransportPolicy& policy, ConnectionMode mode);

// The policy held until the desktop program sends one; both programs build the same value.
TransportPolicy default_transport_policy();

// Readers: object or array form, unknown and repeated keys refused in every nested record. An
// enumeration is its bare name or {"name": null}; with empty_object_is_null (inside a pipe request)
// {"name": {}} counts too. Error codes are those of json::read_record and the typed readers.
Result<TransportPolicy> read_transport_policy(const json::Value& v, bool empty_object_is_null);
Result<Transport> read_transport(const json::Value& v, bool empty_object_is_null);
Result<ConnectionMode> read_connection_mode(const json::Value& v, bool empty_object_is_null);

// Declaration order; generated_at is never written, so a policy written and read back has none.
json::Record transport_policy_to_record(const TransportPolicy& policy);

}  // namespace vuvo
