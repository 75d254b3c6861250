/*
 * Writes the helper's input as one JSON object and turns each line it prints into a phase, a
 * checked result, an error or nothing. read_helper_line parses the line and handles progress
 * itself; other values go to parse_helper_result, which picks measured_result or failed_result by
 * status. Both build a new object key by key, so a key that is not named here is dropped. The
 * functions share only constant tables, so calls do not affect each other.
 */
#include "throughput_service/helper_io.h"

#include <array>
#include <cmath>
#include <string>

#include "service_protocol/records.h"

namespace vuvo::throughput_service {
namespace {

constexpr std::array<std::string_view, 4> kHelperPhases = {"connecting_test_tunnel", "preparing_download",
                                                           "measuring_download", "cleaning_up"};
// Extras of a measured result: one that is missing or unusable is left out and does not cause a
// refusal, unlike the byte counts, seconds and handshake.
constexpr std::array<std::string_view, 10> kOptionalNumbers = {
    "setup_ms", "handshake_ms", "dns_ms", "tcp_ms", "tls_ms", "payload_setup_ms",
    "warmup_bytes", "outer_tx_bytes", "outer_rx_bytes", "request_count"};
// Error texts that may be passed on word for word; failed_result replaces others with
// "measurement_failed".
constexpr std::array<std::string_view, 7> kKnownFailures = {"stream_busy",     "rate_limited",
                                                            "grant_expired",   "grant_rejected",
                                                            "quota_exhausted", "incomplete_response",
                                                            "endpoint_access_blocked"};
constexpr std::array<std::string_view, 5> kFailedCounters = {"received_bytes", "measured_bytes", "outer_tx_bytes",
                                                             "outer_rx_bytes", "request_count"};

// Each refusal has the same code and the message names the failed check. The runner ends the
// helper on it and keeps only the code.
std::unexpected<Error> refused(std::string message) { return fail("invalid_helper_result", std::move(message)); }

// Returns null for a missing key, which text_of, count_of and number_of accept, so lookups can be
// nested without a test between. The pointer leads into the object and must not outlive it.
const json::Value* member(const json::Value& object, std::string_view key) {
  const auto it = object.find(json::SecureString(key.data(), key.size()));
  return it == object.end() ? nullptr : &*it;
}

// A wrong type counts as missing. The view points into the JSON value, so callers copy the text
// before they store it.
std::optional<std::string_view> text_of(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& s = value->get_ref<const json::SecureString&>();
  return std::string_view(s.data(), s.size());
}

// Integers only: 1000.0 is a float in our documents and never a byte count.
std::optional<std::uint64_t> count_of(const json::Value* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<double> number_of(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Durations and counters from the helper go to the desktop program as they are, so a negative value
// is left out rather than shown.
void copy_numbers(const json::Value& from, json::Reply& to, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* value = member(from, key);
    if (value == nullptr || !value->is_number()) continue;
    // This test must come before is_number_integer, which is also true for unsigned values. So 12
    // is copied exactly as an integer, -3 is skipped, and 4.5 goes on to the floating-point
    // branch.
    if (value->is_number_unsigned()) {
      to[std::string(key)] = value->get<std::uint64_t>();
    } else if (value->is_number_integer()) {
      continue;  // negative
    } else if (const double d = value->get<double>(); std::isfinite(d) && d >= 0) {
      to[std::string(key)] = d;
    }
  }
}

Result<json::Reply> measured_result(const json::Value& value, std::string_view status) {
  const auto measured = count_of(member(value, "measured_bytes"));
  const auto received = count_of(member(value, "received_bytes"));
  const auto seconds = number_of(member(value, "seconds"));
  if (!measured || !received || !seconds) return refused("byte counts or seconds missing");
  // Since measured may not exceed received, the one upper limit bounds both. Zero measured bytes
  // is refused, so no result carries a speed of 0.
  if (*measured > *received || *received > kMaxHelperBytes || *measured == 0) return refused("byte counts");
  // The negated form also refuses NaN, for which every comparison is false. It has to come before
  // the divisions below.
  if (!(*seconds > 0) || *seconds > kMaxHelperSeconds) return refused("seconds");
  // The minimum binds only "completed": 1.5 seconds is refused there but accepted as
  // "short_sample", and exactly 2.0 passes for both.
  if (status == "completed" && *seconds < kMinCompletedSeconds) return refused("completed below two seconds");
  const json::Value* handshake = member(value, "handshake_verified");
  if (handshake == nullptr || !handshake->is_boolean() || !handshake->get<bool>()) return refused("handshake");

  json::Reply out = json::Reply::object();
  out["status"] = std::string(status);
  out["measured_bytes"] = *measured;
  out["received_bytes"] = *received;
  out["seconds"] = *seconds;
  // Both speeds use decimal millions: 50,000,000 bytes in 4 seconds give mbps 12.5 and mbitps 100.
  out["mbps"] = static_cast<double>(*measured) / *seconds / 1'000'000.0;
  out["mbitps"] = static_cast<double>(*measured) * 8.0 / *seconds / 1'000'000.0;
  out["handshake_verified"] = true;
  copy_numbers(value, out, kOptionalNumbers);
  if (text_of(member(value, "http_version")) == "HTTP/1.1") out["http_version"] = "HTTP/1.1";
  // is_location_code is false for an absent text, so the dereference below it is reached only with
  // a value.
  if (const auto location = text_of(member(value, "cloudflare_location")); is_location_code(location))
    out["cloudflare_location"] = std::string(*location);
  if (text_of(member(value, "stop_reason")) == "time_budget") out["stop_reason"] = "time_budget";
  return out;
}

Result<json::Reply> failed_result(const json::Value& value) {
  json::Reply out = json::Reply::object();
  out["status"] = "failed";
  // Stays in place when the error is missing, is not a string or is not in the table.
  std::string error = "measurement_failed";
  if (const auto given = text_of(member(value, "error"))) {
    for (std::string_view known : kKnownFailures)
      if (*given == known) error = std::string(known);
  }
  out["error"] = error;
  for (std::string_view key : kFailedCounters) {
    const auto count = count_of(member(value, key));
    if (!count) continue;
    // Only these two counts have a limit: 134,217,728 passes and one more refuses the whole
    // result. A count that is missing, negative or fractional was skipped above, and measured is
    // not compared with received here.
    if ((key == "received_bytes" || key == "measured_bytes") && *count > kMaxHelperBytes)
      return refused("failed result byte count");
    out[std::string(key)] = *count;
  }
  const json::Value* handshake = member(value, "handshake_verified");
  // A missing or malformed flag becomes false here, whereas measured_result refuses the value.
  out["handshake_verified"] = handshake != nullptr && handshake->is_boolean() && handshake->get<bool>();
  const std::array<std::string_view, 2> times = {"setup_ms", "handshake_ms"};
  copy_numbers(value, out, times);
  return out;
}

}  // namespace

// Appends without clearing, so the caller must pass an empty buffer to get a single object. The
// fields are not checked here and the return value is always success.
Result<void> write_helper_input(const HelperInput& input, SecretText& out) {
  using namespace service_protocol;
  out.push_back('{');
  write_json_field_str(out, "private_key", input.private_key.view());
  write_json_field_str(out, "public_key", input.public_key.view());
  write_json_field_str(out, "preshared_key", input.preshared_key.view());
  write_json_field_str(out, "endpoint", input.endpoint);
  write_json_field_str(out, "address", input.address);
  write_json_field_str_list(out, "dns", input.dns);
  write_json_field_str(out, "token", input.token.view());
  write_json_field_u64(out, "grant_expires_at", input.grant_expires_at);
  write_json_field_bool(out, "deny_outer", input.deny_outer);
  out.push_back('}');
  return ok();
}

// Returns the table's own text, not the argument, so the phase stays valid after the parsed line
// is gone.
std::optional<std::string_view> accepted_helper_phase(std::string_view phase) {
  for (std::string_view known : kHelperPhases)
    if (phase == known) return known;
  return std::nullopt;
}

Result<HelperLine> read_helper_line(std::string_view line) {
  HelperLine out;
  // Text that is not UTF-8 is not JSON either (the parser refuses it).
  auto value = json::parse(line);
  if (!value) return out;
  // The order matters: operator[] on a non-const object would insert a missing key, so contains is
  // asked first, and only of an object.
  const bool progress = value->is_object() && value->contains("status") && (*value)["status"] == "progress";
  if (progress) {
    const auto phase = value->find("phase");
    if (phase != value->end() && phase->is_string()) {
      const auto& text = phase->get_ref<const json::SecureString&>();
      out.phase = accepted_helper_phase({text.data(), text.size()});
    }
    return out;
  }
  // Valid JSON of any other shape is held to the result rules: a line with just 5 is an error that
  // ends the run, while plain text was skipped above.
  auto checked = parse_helper_result(*value);
  if (!checked) return std::unexpected(checked.error());
  out.result = std::move(*checked);
  return out;
}

// "AMS" passes; "Ams" and "AMST" do not. The range test does not depend on the locale.
bool is_location_code(std::optional<std::string_view> text) {
  if (!text || text->size() != 3) return false;
  for (char c : *text)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

Result<json::Reply> parse_helper_result(const json::Value& value) {
  if (!value.is_object()) return refused("not an object");
  const auto status = text_of(member(value, "status"));
  // An absent status compares unequal to each text and falls through to the refusal, so *status is
  // read only after a match.
  if (status == "completed" || status == "short_sample") return measured_result(value, *status);
  if (status == "failed") return failed_result(value);
  return refused("status");
}

}  // namespace vuvo::throughput_service
