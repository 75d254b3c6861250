#pragma once
// The request side of the pipe: the envelope, the 31 operations with their fields, the strict decoder
// the service runs on every frame, and the encoder the desktop program and the installer use to write
// the same records.
//
// Decoding is all-or-nothing: a refused body yields no record, and every SecretText read before the
// refusal is wiped as it goes out of scope. Errors carry a code for tests and logs; none of it ever
// reaches the client, which sees only `invalid_request`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dns_filtering/dns_filtering.h"
#include "support/error.h"
#include "support/json.h"
#include "support/secret.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::service_protocol {

// Operations in declaration order: the index of each struct in ServiceRequest is its operation index.
struct GetServiceStatus {
  bool operator==(const GetServiceStatus&) const = default;
};
struct SetTransportPolicy {
  TransportPolicy policy;
  bool operator==(const SetTransportPolicy&) const = default;
};
struct GetEverydayBehavior {
  bool operator==(const GetEverydayBehavior&) const = default;
};
struct ConfigureEverydayBehavior {
  bool auto_reconnect = false;
  bool maximum = false;
  bool operator==(const ConfigureEverydayBehavior&) const = default;
};
struct GetGuardedControlAddress {
  bool operator==(const GetGuardedControlAddress&) const = default;
};
struct BeginUpdateGuard {
  std::string version;
  std::string installer_sha256;
  bool operator==(const BeginUpdateGuard&) const = default;
};
struct GetUpdateGuard {
  bool operator==(const GetUpdateGuard&) const = default;
};
struct PrepareUpdateStop {
  bool operator==(const PrepareUpdateStop&) const = default;
};
struct CancelUpdateGuard {
  bool operator==(const CancelUpdateGuard&) const = default;
};
struct DisableUpdateProtection {
  bool operator==(const DisableUpdateProtection&) const = default;
};
struct UpdateSessionRefresh {
  SecretText refresh_token;
  bool operator==(const UpdateSessionRefresh&) const = default;
};
struct UpdateSessionLogin {
  SecretText vuvo_key;
  bool operator==(const UpdateSessionLogin&) const = default;
};
struct StartThroughputTest {
  std::vector<std::string> location_ids;
  SecretText access_token;
  SecretText speed_credential;
  std::uint64_t speed_expires_at = 0;
  bool deny_outer = false;
  bool operator==(const StartThroughputTest&) const = default;
};
struct CancelThroughputTest {
  bool operator==(const CancelThroughputTest&) const = default;
};
struct GetThroughputTestState {
  bool operator==(const GetThroughputTestState&) const = default;
};
struct GetConnectionState {
  bool operator==(const GetConnectionState&) const = default;
};
struct GetBackendCapabilities {
  bool operator==(const GetBackendCapabilities&) const = default;
};
struct ConfigureMultiHop {
  std::optional<std::string> entry_location_id;
  bool operator==(const ConfigureMultiHop&) const = default;
};
struct Connect {
  std::string location_id;
  ConnectionMode mode = ConnectionMode::automatic;
  std::optional<std::string> port_id;
  SecretText access_token;
  DnsConfiguration dns_configuration;  // mode vuvo, no custom servers, when the key is missing
  std::optional<Intent> filtering;
  bool operator==(const Connect&) const = default;
};
struct LoadDnsFilterProfile {
  Intent intent;
  SecretText access_token;
  bool operator==(const LoadDnsFilterProfile&) const = default;
};
struct UpdateDnsFilterProfile {
  Categories categories;
  std::uint64_t revision = 0;
  SecretText access_token;
  bool operator==(const UpdateDnsFilterProfile&) const = default;
};
// A field record with no fields: unlike the unit operations it accepts no other key.
struct GetDnsFilterState {
  bool operator==(const GetDnsFilterState&) const = default;
};
struct SetDnsConfiguration {
  DnsConfiguration configuration;
  bool operator==(const SetDnsConfiguration&) const = default;
};
struct TestDns {
  bool operator==(const TestDns&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
struct StartFastestServerTest {
  std::vector<std::string> location_ids;
  SecretText access_token;
  bool operator==(const StartFastestServerTest&) const = default;
};
struct CancelFastestServerTest {
  bool operator==(const CancelFastestServerTest&) const = default;
};
struct GetFastestServerTestState {
  bool operator==(const GetFastestServerTestState&) const = default;
};
struct RetryRotation {
  SecretText access_token;
  bool operator==(const RetryRotation&) const = default;
};
struct ConfigureRotation {
  bool enabled = false;
  std::uint16_t interval_minutes = 0;
  std::vector<std::string> location_ids;
  bool operator==(const ConfigureRotation&) const = default;
};
struct RenewAccessToken {
  SecretText access_token;
  bool operator==(const RenewAccessToken&) const = default;
};

using ServiceRequest =
    std::variant<GetServiceStatus, SetTransportPolicy, GetEverydayBehavior, ConfigureEverydayBehavior,
                 GetGuardedControlAddress, BeginUpdateGuard, GetUpdateGuard, PrepareUpdateStop,
                 CancelUpdateGuard, DisableUpdateProtection, UpdateSessionRefresh, UpdateSessionLogin,
                 StartThroughputTest, CancelThroughputTest, GetThroughputTestState, GetConnectionState,
                 GetBackendCapabilities, ConfigureMultiHop, Connect, LoadDnsFilterProfile,
                 UpdateDnsFilterProfile, GetDnsFilterState, SetDnsConfiguration, TestDns, Disconnect,
                 StartFastestServerTest, CancelFastestServerTest, GetFastestServerTestState, RetryRotation,
                 ConfigureRotation, RenewAccessToken>;

inline constexpr std::size_t kOperationCount = std::variant_size_v<ServiceRequest>;

// Wire names, indexed like ServiceRequest.
inline constexpr std::array<std::string_view, kOperationCount> kOpNames = {
    "get_service_status",
    "set_transport_policy",
    "get_everyday_behavior",
    "configure_everyday_behavior",
    "get_guarded_control_address",
    "begin_update_guard",
    "get_update_guard",
    "prepare_update_stop",
    "cancel_update_guard",
    "disable_update_protection",
    "update_session_refresh",
    "update_session_login",
    "start_throughput_test",
    "cancel_throughput_test",
    "get_throughput_test_state",
    "get_connection_state",
    "get_backend_capabilities",
    "configure_multi_hop",
    "connect",
    "load_dns_filter_profile",
    "update_dns_filter_profile",
    "get_dns_filter_state",
    "set_dns_configuration",
    "test_dns",
    "disconnect",
    "start_fastest_server_test",
    "cancel_fastest_server_test",
    "get_fastest_server_test_state",
    "retry_rotation",
    "configure_rotation",
    "renew_access_token",
};

inline constexpr std::uint16_t kProtocolVersion = 1;

struct RequestEnvelope {
  std::uint16_t version = kProtocolVersion;  // any value decodes; validation serves only 1
  ServiceRequest request;
  bool operator==(const RequestEnvelope&) const = default;
};

// The operation's wire name.
std::string_view op_name(const ServiceRequest& request);

// Error code "unknown_variant" for anything but one of the 31 names, compared case-sensitively.
Result<std::size_t> match_op_name(std::string_view name);

// The whole body of one frame: exactly one JSON value, white space around it, at most 127 levels of
// nesting, no byte-order mark. Error codes are those of json::parse and the readers below.
Result<RequestEnvelope> decode_request_frame(std::string_view body);

// Object form {"version":..,"request":..} (any key order) or array form [version, request].
Result<RequestEnvelope> read_request_envelope(const json::Value& value);

// Object form with `op` anywhere among the fields, or array form [name, fields...]. Error codes:
// "wrong_type", "missing_field", "duplicate_field", "unknown_field", "unknown_variant", "array_length",
// "out_of_range".
Result<ServiceRequest> read_service_request(const json::Value& value);

// Field readers shared with the other records of the pipe and the service's files: no conversion
// between JSON types, so a number is never text and null is never a string.
Result<std::string> read_text_field(const json::Value& value);
// A missing slot or null gives none.
Result<std::optional<std::string>> read_optional_text_field(const json::Value* value);
// An array whose every element is a string; order and repeats are kept.
Result<std::vector<std::string>> read_text_list_field(const json::Value& value);

// The object form of the request, keys in declaration order with `op` first; optional fields that are
// absent are written as null. The document holds the secrets in wiping storage.
json::Value request_to_value(const ServiceRequest& request);
json::Value envelope_to_value(const RequestEnvelope& envelope);

// The compact frame body, for example {"version":1,"request":{"op":"prepare_update_stop"}}. Secret
// storage, because the body carries the request's tokens and keys.
SecretText encode_request_frame(const RequestEnvelope& envelope);

// The same text appended to a buffer the caller owns (the pipe client's starts with room for 128
// bytes; every block it outgrows is wiped as it is released). Nothing fails when writing into
// memory; the result keeps the writer's contract for a sink that can. No rule of validate_request is
// checked here: the pipe client runs it before anything is written.
Result<void> serialize_request_envelope(const RequestEnvelope& envelope, SecretText& out);
Result<void> serialize_service_request(const ServiceRequest& request, SecretText& out);

// The largest frame body either side sends or takes (a body has 1 to 8192 bytes).
inline constexpr std::size_t kMaxFrameBytes = 8192;

}  // namespace vuvo::service_protocol
