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

// The desktop program's reader of the connection mode the service reports (the update-guard intent
// inside a reply): the bare name, or an object whose single key is the name and whose value is null.
// Works on any nlohmann document type (the reply's free values have their own). Error codes:
// "invalid_type" (neither text nor object), "invalid_value" (an object without exactly one key, or
// with a value other than null), "unknown_value" (a name other than the four; the message lists them).
Result<ConnectionMode> connection_mode_named(std::string_view name);
template <class Json>
Result<ConnectionMode> read_connection_mode(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.template get_ref<const typename Json::string_t&>();
    return connection_mode_named(std::string_view(s.data(), s.size()));
  }
  if (!v.is_object()) return fail("invalid_type");
  if (v.size() != 1 || !v.begin().value().is_null()) return fail("invalid_value");
  const auto& key = v.begin().key();
  return connection_mode_named(std::string_view(key.data(), key.size()));
}

// Compact text in declaration order, appended to `out`; generated_at is never written. The form of
// the cache file, of set_transport_policy and of the transport-policy-changed event.
void transport_policy_json_text(const TransportPolicy& policy, std::string& out);
// The same members as a value whose keys come out in ascending byte order when written (the
// vpn_transport_policy reply); generated_at is not among them either.
json::Reply transport_policy_to_json(const TransportPolicy& policy);

// Declaration order; generated_at is never written, so a policy written and read back has none.
json::Record transport_policy_to_record(const TransportPolicy& policy);

}  // namespace vuvo
