#pragma once
// The status and test records the service reports to the desktop program, their conversions to reply
// values, and the field writers with which every record written as JSON text is built.
//
// Reply values are json::Reply objects (keys come out in byte order on the wire); records written as
// text keep declaration order and are built member by member with the write_json_field_* family.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns_filtering/dns_filtering.h"
#include "support/error.h"
#include "support/ipv4.h"
#include "support/json.h"
#include "support/secret.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::service_protocol {

// Only `connected_since` is 128 bits wide; the conversion refuses values beyond 64 bits.
__extension__ typedef unsigned __int128 U128;

// The connection phase. `protected_` carries a trailing underscore because `protected` is a keyword;
// its text is "protected".
enum class Phase : std::uint8_t {
  disconnected,
  internet_blocked,
  update_guard,
  preparing,
  switching,
  verifying,
  protected_,
  reconnecting,
  disconnecting,
  issue,
};

enum class Ipv6State : std::uint8_t { blocked, unavailable, issue };

std::string_view phase_name(Phase phase);
std::string_view ipv6_state_name(Ipv6State state);
json::Reply phase_to_json(Phase phase);

// The three texts of ConnectionState::endpoint_state.
inline constexpr std::string_view kEndpointInactive = "inactive";
inline constexpr std::string_view kEndpointVerified = "verified";
inline constexpr std::string_view kEndpointNotVerified = "not_verified";

struct MultihopMetrics {
  std::string entry_location;
  std::string exit_location;
  bool entry_healthy = false;
  bool exit_healthy = false;
  bool transport_via_entry = false;
  std::uint64_t entry_setup_ms = 0;
  std::uint64_t exit_setup_ms = 0;

  bool operator==(const MultihopMetrics&) const = default;
};

// The seven members in declaration order; inside a reply they come out sorted like every other key.
json::Record write_multihop_metrics(const MultihopMetrics& metrics);

// Members in declaration order; the JSON form has exactly these 21 keys.
struct ConnectionState {
  std::uint64_t generation = 0;
  std::optional<MultihopMetrics> multihop;
  std::optional<Transport> backend_type;
  ConnectionMode transport_mode = ConnectionMode::automatic;
  std::string endpoint_state{kEndpointInactive};
  bool process_healthy = false;
  Phase state = Phase::disconnected;
  bool guard_active = false;
  bool tunnel_active = false;
  bool handshake_healthy = false;
  bool dns_protected = false;
  DnsConfiguration dns_configuration{};
  bool ipv4_protected = false;
  Ipv6State ipv6_state = Ipv6State::unavailable;
  bool network_available = false;
  bool route_valid = false;
  bool egress_verified = false;
  std::optional<std::uint64_t> egress_verified_at;
  std::optional<std::string> current_location;
  std::optional<std::string> vpn_ip;
  std::optional<U128> connected_since;  // milliseconds since the Unix epoch
};

// The record start-up installs: nothing verified, phase disconnected, DNS mode vuvo, IPv6 unavailable.
ConnectionState idle_connection_state();

// Error "connected_since_out_of_range" when connected_since does not fit 64 bits; no partial object.
Result<json::Reply> connection_state_to_json(const ConnectionState& state);

struct RotationState {
  bool enabled = false;
  std::uint64_t selected_count = 0;
  std::uint16_t interval_minutes = 0;
  std::optional<std::uint64_t> remaining_seconds;
  bool failed = false;
  std::uint64_t attempts = 0;
};

json::Reply rotation_state_to_json(const RotationState& rotation);

// Whole seconds from `now` until `deadline` (fraction dropped), 0 once it has passed, absent without a
// deadline.
std::optional<std::uint64_t> remaining_seconds(std::optional<std::chrono::steady_clock::time_point> deadline,
                                               std::chrono::steady_clock::time_point now);

struct Measurement {
  std::string location_id;
  std::uint64_t measured_at = 0;
  bool reachable = false;
  std::optional<double> setup_latency_ms;  // a non-finite value is written as null
  std::uint8_t successful_samples = 0;
  std::optional<std::string> reason;
};

struct TestState {
  std::uint64_t generation = 0;
  std::string status;  // "idle", "testing", "complete", "cancelled" or "failed"
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::optional<std::string> current_location;
  std::vector<Measurement> measurements;
  std::optional<std::string> error;
};

TestState new_idle_test_state();
json::Reply measurement_to_json(const Measurement& measurement);
json::Reply test_state_to_json(const TestState& test);

// The desktop program's readers of the same two records, from the `fastest` member of a reply: object
// form or an array of exactly 7 (TestState) or 6 (Measurement) values. A TestState skips keys it does
// not know; a Measurement refuses them, so a reply whose scan results carry a field this program
// does not know is not read at all. `measurements` is required and never null.
Result<Measurement> parse_measurement(const json::Value& value);
Result<TestState> parse_test_state(const json::Value& value);
// Declaration order with every member present (absent ones as null): the form the window receives.
json::Record measurement_to_record(const Measurement& measurement);
json::Record test_state_to_record(const TestState& test);

// Writes a 32-byte key as 64 lower-case hex digits and then zeroes the key bytes.
SecretText key_to_hex(std::span<std::uint8_t, 32> key);

// Field writers for records written as JSON text. A record writer appends '{', one field writer per
// member in declaration order and '}'. Each writer adds the separating ',' unless the member is the
// first of its object, then the key, ':' and the value. The text goes into secret storage because
// some of these records carry keys and tokens (the throughput helper's input line).
void write_json_field_str(SecretText& out, std::string_view key, std::string_view value);
void write_json_field_opt_str(SecretText& out, std::string_view key, const std::optional<std::string>& value);
void write_json_field_str_list(SecretText& out, std::string_view key, std::span<const std::string> values);
void write_json_field_bool(SecretText& out, std::string_view key, bool value);
void write_json_field_u16(SecretText& out, std::string_view key, std::uint16_t value);
void write_json_field_u64(SecretText& out, std::string_view key, std::uint64_t value);
void write_json_field_ipv4(SecretText& out, std::string_view key, Ipv4 value);
void write_json_field_opt_ipv4(SecretText& out, std::string_view key, const std::optional<Ipv4>& value);
// These four carry their own keys: `mode`, `mode`, `custom` and `dns_configuration`.
void write_json_field_mode(SecretText& out, ConnectionMode mode);
void write_json_field_dns_mode(SecretText& out, DnsMode mode);
void write_json_field_opt_custom(SecretText& out, const std::optional<CustomDnsConfig>& custom);
void write_json_field_dns_configuration(SecretText& out, const DnsConfiguration& configuration);

}  // namespace vuvo::service_protocol
