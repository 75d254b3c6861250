/*
 * Converts status and test records to reply values, reads test records back from JSON, and appends
 * single members to JSON text held in secret storage. The two conversions of a test record share
 * one template, so a member added there reaches both the reply and the window's record, and
 * parse_measurement or parse_test_state needs the matching row. The text writers keep no state
 * besides the buffer: begin_field decides about the comma from its last character, so members have
 * to be appended one after another, between the braces of their object. Optional values without
 * content are written as null rather than left out.
 */
#include "service_protocol/records.h"

#include <cmath>
#include <limits>

#include "service_protocol/request.h"
#include "support/hex.h"

namespace vuvo::service_protocol {
namespace {

// Indexed by the numeric value of Phase, so both lists must keep the same order: Phase::verifying
// is 5 and finds "verifying". Raising the size without adding a text would leave an empty name at
// the end.
constexpr std::array<std::string_view, 10> kPhaseNames = {
    "disconnected", "internet_blocked", "update_guard", "preparing",     "switching",
    "verifying",    "protected",        "reconnecting", "disconnecting", "issue",
};
// Same rule as above, for Ipv6State: unavailable is 1 and finds the second text.
constexpr std::array<std::string_view, 3> kIpv6StateNames = {"blocked", "unavailable", "issue"};

// An absent text becomes null, while a present but empty one stays "", so the two remain
// distinguishable in the reply.
json::Reply optional_text(const std::optional<std::string>& text) {
  return text ? json::Reply(*text) : json::Reply(nullptr);
}

// A present 0 is written as 0; null stands for an absent value.
json::Reply optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? json::Reply(*value) : json::Reply(nullptr);
}

// Appends the compact text of one value. The value is built in the wiping document type and dumped
// into its wiping string, so a key or token written here leaves no copy behind in freed memory.
void append_value(SecretText& out, const json::Value& value) {
  // The -1 gives compact output without line breaks, and false keeps non-ASCII characters
  // unescaped. With replace, invalid UTF-8 turns into a replacement character; the default handler
  // would throw in the middle of a record.
  const json::SecureString text = value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  out.append(std::string_view(text.data(), text.size()));
}

// Copies the text into the wiping string type first, so the JSON value built from it is covered by
// the same wiping.
json::Value text_value(std::string_view text) { return json::Value(json::SecureString(text)); }

void begin_field(SecretText& out, std::string_view key) {
  // A buffer that is empty or ends in '{' is about to get the first member of an object, so no
  // comma is due. After {"a":1 the last character is 1 and the next member gets one. A finished
  // string value ends in a quote and a finished object in '}', so neither is mistaken for an
  // opening brace.
  if (!out.empty() && out.view().back() != '{') out.push_back(',');
  // The key goes through the same serializer as the values, which adds the quotes and any escapes.
  append_value(out, text_value(key));
  out.push_back(':');
}

void write_field(SecretText& out, std::string_view key, const json::Value& value) {
  begin_field(out, key);
  append_value(out, value);
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table, such as one cast from an unexpected
// number, instead of reading past its end.
std::string_view phase_name(Phase phase) { return kPhaseNames.at(static_cast<std::size_t>(phase)); }

std::string_view ipv6_state_name(Ipv6State state) {
  return kIpv6StateNames.at(static_cast<std::size_t>(state));
}

json::Reply phase_to_json(Phase phase) { return json::Reply(phase_name(phase)); }

json::Record write_multihop_metrics(const MultihopMetrics& metrics) {
  json::Record out = json::Record::object();
  out["entry_location"] = metrics.entry_location;
  out["exit_location"] = metrics.exit_location;
  out["entry_healthy"] = metrics.entry_healthy;
  out["exit_healthy"] = metrics.exit_healthy;
  out["transport_via_entry"] = metrics.transport_via_entry;
  out["entry_setup_ms"] = metrics.entry_setup_ms;
  out["exit_setup_ms"] = metrics.exit_setup_ms;
  return out;
}

ConnectionState idle_connection_state() {
  ConnectionState state;
  // Set explicitly, so the idle record does not depend on the default mode of DnsConfiguration.
  // The second member is the custom server pair, absent here.
  state.dns_configuration = DnsConfiguration{DnsMode::vuvo, std::nullopt};
  return state;
}

Result<json::Reply> connection_state_to_json(const ConnectionState& state) {
  json::Reply connected_since = nullptr;
  if (state.connected_since) {
    // Checked before the cast, which would keep just the low 64 bits: 2^64 - 1 passes, while 2^64
    // would turn into 0. Failing here also means no reply object has been started yet.
    if (*state.connected_since > std::numeric_limits<std::uint64_t>::max()) {
      return fail("connected_since_out_of_range", "connected_since does not fit 64 bits");
    }
    connected_since = static_cast<std::uint64_t>(*state.connected_since);
  }
  json::Reply out = json::Reply::object();
  out["generation"] = state.generation;
  // Both branches are wrapped in json::Reply because the conditional operator needs one common
  // type. The key is written in either case, with null when there is no multihop.
  out["multihop"] =
      state.multihop ? json::Reply(write_multihop_metrics(*state.multihop)) : json::Reply(nullptr);
  out["backend_type"] =
      state.backend_type ? json::Reply(transport_name(*state.backend_type)) : json::Reply(nullptr);
  out["transport_mode"] = connection_mode_name(state.transport_mode);
  out["endpoint_state"] = state.endpoint_state;
  out["process_healthy"] = state.process_healthy;
  out["state"] = phase_to_json(state.state);
  out["guard_active"] = state.guard_active;
  out["tunnel_active"] = state.tunnel_active;
  out["handshake_healthy"] = state.handshake_healthy;
  out["dns_protected"] = state.dns_protected;
  out["dns_configuration"] = dns_configuration_to_reply(state.dns_configuration);
  out["ipv4_protected"] = state.ipv4_protected;
  out["ipv6_state"] = ipv6_state_name(state.ipv6_state);
  out["network_available"] = state.network_available;
  out["route_valid"] = state.route_valid;
  out["egress_verified"] = state.egress_verified;
  out["egress_verified_at"] = optional_u64(state.egress_verified_at);
  out["current_location"] = optional_text(state.current_location);
  out["vpn_ip"] = optional_text(state.vpn_ip);
  // Holds null or the narrowed 64-bit number from above.
  out["connected_since"] = std::move(connected_since);
  return out;
}

json::Reply rotation_state_to_json(const RotationState& rotation) {
  json::Reply out = json::Reply::object();
  out["enabled"] = rotation.enabled;
  out["selected_count"] = rotation.selected_count;
  out["interval_minutes"] = rotation.interval_minutes;
  out["remaining_seconds"] = optional_u64(rotation.remaining_seconds);
  out["failed"] = rotation.failed;
  out["attempts"] = rotation.attempts;
  return out;
}

std::optional<std::uint64_t> remaining_seconds(std::optional<std::chrono::steady_clock::time_point> deadline,
                                               std::chrono::steady_clock::time_point now) {
  // No deadline and a deadline already reached give different answers: absent for the first, 0 for
  // the second.
  if (!deadline) return std::nullopt;
  // Has to come before the subtraction, since a negative number of seconds cast to unsigned would
  // become a huge count.
  if (*deadline <= now) return 0;
  // duration_cast truncates, so 1.9 s left gives 1 and 0.4 s left gives 0. A result of 0 can thus
  // appear shortly before the deadline.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(*deadline - now).count());
}

TestState new_idle_test_state() {
  TestState test;
  // A default TestState has an empty status, which is not one of the listed texts, so a fresh
  // record needs this assignment.
  test.status = "idle";
  return test;
}

namespace {

// The service's reply value and the window's record hold the same members; only key order differs.
template <class Json>
Json measurement_to(const Measurement& measurement) {
  Json out = Json::object();
  out["location_id"] = measurement.location_id;
  out["measured_at"] = measurement.measured_at;
  out["reachable"] = measurement.reachable;
  // JSON has no form for NaN or infinity. Such a latency is written as null, just like an absent
  // one, and parse_measurement reads both back as absent.
  const bool finite = measurement.setup_latency_ms && std::isfinite(*measurement.setup_latency_ms);
  out["setup_latency_ms"] = finite ? Json(*measurement.setup_latency_ms) : Json(nullptr);
  out["successful_samples"] = measurement.successful_samples;
  out["reason"] = measurement.reason ? Json(*measurement.reason) : Json(nullptr);
  return out;
}

template <class Json>
Json test_state_to(const TestState& test) {
  // Starting from an explicit array makes a test without results write [] instead of null, which
  // parse_test_state would refuse.
  Json measurements = Json::array();
  // Passes the same Json type down, so the nested measurements get the key order of the record
  // around them.
  for (const Measurement& m : test.measurements) measurements.push_back(measurement_to<Json>(m));
  Json out = Json::object();
  out["generation"] = test.generation;
  out["status"] = test.status;
  out["completed"] = test.completed;
  out["total"] = test.total;
  out["current_location"] = test.current_location ? Json(*test.current_location) : Json(nullptr);
  out["measurements"] = std::move(measurements);
  out["error"] = test.error ? Json(*test.error) : Json(nullptr);
  return out;
}

}  // namespace

json::Reply measurement_to_json(const Measurement& measurement) {
  return measurement_to<json::Reply>(measurement);
}

json::Reply test_state_to_json(const TestState& test) { return test_state_to<json::Reply>(test); }

json::Record measurement_to_record(const Measurement& measurement) {
  return measurement_to<json::Record>(measurement);
}

json::Record test_state_to_record(const TestState& test) { return test_state_to<json::Record>(test); }

Result<Measurement> parse_measurement(const json::Value& value) {
  // Slot numbers follow this order. The two members marked false may be missing or null; the other
  // four are required.
  static constexpr json::Field kFields[] = {{"location_id"},        {"measured_at"},
                                            {"reachable"},          {"setup_latency_ms", false},
                                            {"successful_samples"}, {"reason", false}};
  auto slots = json::read_record(value, kFields, {.unknown = json::UnknownKeys::refuse});
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  Measurement out;
  VUVO_READ_INTO(out.location_id, read_text_field(*s[0]));
  VUVO_READ_INTO(out.measured_at, json::as_u64(*s[1]));
  VUVO_READ_INTO(out.reachable, json::as_bool(*s[2]));
  // An absent latency skips the conversion and leaves the optional empty, so it does not become 0
  // ms.
  if (!json::is_absent(s[3])) VUVO_READ_INTO(out.setup_latency_ms, json::as_double(*s[3]));
  VUVO_READ_INTO(out.successful_samples, json::as_u8(*s[4]));
  VUVO_READ_INTO(out.reason, read_optional_text_field(s[5]));
  return out;
}

Result<TestState> parse_test_state(const json::Value& value) {
  // Seven rows for slots 0 to 6; current_location and error are the two that may be left out.
  static constexpr json::Field kFields[] = {
      {"generation"},   {"status"},      {"completed"}, {"total"}, {"current_location", false},
      {"measurements"}, {"error", false}};
  auto slots = json::read_record(value, kFields, {.unknown = json::UnknownKeys::skip});
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  TestState out;
  VUVO_READ_INTO(out.generation, json::as_u64(*s[0]));
  VUVO_READ_INTO(out.status, read_text_field(*s[1]));
  VUVO_READ_INTO(out.completed, json::as_u64(*s[2]));
  VUVO_READ_INTO(out.total, json::as_u64(*s[3]));
  VUVO_READ_INTO(out.current_location, read_optional_text_field(s[4]));
  // The loop below would accept other types as well: null would pass as an empty list, and an
  // object would be walked through its values.
  if (!s[5]->is_array()) return fail("wrong_type", "measurements");
  for (const json::Value& element : *s[5]) {
    auto m = parse_measurement(element);
    // The first bad element ends the read, and the measurements collected so far are dropped with
    // out.
    if (!m) return std::unexpected(m.error());
    out.measurements.push_back(std::move(*m));
  }
  VUVO_READ_INTO(out.error, read_optional_text_field(s[6]));
  return out;
}

// The hex text is made before the wipe, and the wipe hits the caller's own bytes because the span
// refers to them. The caller must therefore be done with the raw key: a second call on it would
// return 64 zeros.
SecretText key_to_hex(std::span<std::uint8_t, 32> key) {
  std::string hex = to_hex(key);
  secure_wipe(key.data(), key.size());
  return SecretText::take(hex);
}

// Quotes, backslashes and control characters in value are escaped, so a"b is written as "a\"b" and
// cannot end the string early.
void write_json_field_str(SecretText& out, std::string_view key, std::string_view value) {
  write_field(out, key, text_value(value));
}

// Writes the key in every case: null for an absent value, "" for an empty one.
void write_json_field_opt_str(SecretText& out, std::string_view key,
                              const std::optional<std::string>& value) {
  write_field(out, key, value ? text_value(*value) : json::Value(nullptr));
}

// The list is built as one value and appended whole, so begin_field is not involved in the commas
// between its elements. No values give [].
void write_json_field_str_list(SecretText& out, std::string_view key, std::span<const std::string> values) {
  json::Value list = json::Value::array();
  for (const std::string& v : values) list.push_back(text_value(v));
  write_field(out, key, list);
}

void write_json_field_bool(SecretText& out, std::string_view key, bool value) {
  write_field(out, key, json::Value(value));
}

void write_json_field_u16(SecretText& out, std::string_view key, std::uint16_t value) {
  write_field(out, key, json::Value(value));
}

void write_json_field_u64(SecretText& out, std::string_view key, std::uint64_t value) {
  write_field(out, key, json::Value(value));
}

// The address is written as quoted text, not as a number.
void write_json_field_ipv4(SecretText& out, std::string_view key, Ipv4 value) {
  write_field(out, key, text_value(value.to_string()));
}

void write_json_field_opt_ipv4(SecretText& out, std::string_view key, const std::optional<Ipv4>& value) {
  write_field(out, key, value ? text_value(value->to_string()) : json::Value(nullptr));
}

// Shares the key "mode" with write_json_field_dns_mode, so the two must not write into the same
// object. The DNS mode goes inside the nested dns_configuration object, which keeps them apart.
void write_json_field_mode(SecretText& out, ConnectionMode mode) {
  write_field(out, "mode", text_value(connection_mode_name(mode)));
}

void write_json_field_dns_mode(SecretText& out, DnsMode mode) {
  write_field(out, "mode", text_value(dns_mode_name(mode)));
}

void write_json_field_opt_custom(SecretText& out, const std::optional<CustomDnsConfig>& custom) {
  if (!custom) {
    // Without custom servers the member is still written, as null, and no nested object is opened.
    write_field(out, "custom", json::Value(nullptr));
    return;
  }
  // begin_field leaves the buffer at "custom": and the brace pushed next tells the primary writer
  // that it comes first. The result has the form "custom":{"primary":"...","secondary":null} when
  // there is no secondary server.
  begin_field(out, "custom");
  out.push_back('{');
  write_json_field_ipv4(out, "primary", custom->primary);
  write_json_field_opt_ipv4(out, "secondary", custom->secondary);
  out.push_back('}');
}

// Nests by the same pattern, up to two levels deep:
// "dns_configuration":{"mode":"...","custom":null}. The closing brace is needed before the next
// member of the outer record, which then sees '}' and adds its comma.
void write_json_field_dns_configuration(SecretText& out, const DnsConfiguration& configuration) {
  begin_field(out, "dns_configuration");
  out.push_back('{');
  write_json_field_dns_mode(out, configuration.mode);
  write_json_field_opt_custom(out, configuration.custom);
  out.push_back('}');
}

}  // namespace vuvo::service_protocol
