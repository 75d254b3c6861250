/*
 * Turns a service reply into a PipeResponse, writes a PipeResponse back out as JSON, and derives
 * two smaller results from it: whether protection is verified, and the multihop selection. A reply
 * may be an object, matched by key, or an array, matched by position; both go through read_field,
 * so a value is judged alike in either form. Positions in kFields tie the code together:
 * field_index returns them, read_field switches on them and pipe_response_to_json hands them to
 * append_key. Nothing is kept between calls.
 */
#include "pipe_client/pipe_response.h"

#include <algorithm>
#include <array>
#include <utility>

#include "support/json_reply.h"

namespace vuvo::pipe_client {
namespace {

using json::Value;

constexpr std::string_view kInvalidResponse = "invalid_response";

// What each field accepts; the table of fields below is in declaration order.
enum class Kind { free, ipv4, u16, boolean, text, u128, snapshot, test_state, flag };

struct FieldSpec {
  std::string_view key;
  Kind kind;
};

// Moving or inserting an entry changes what an array reply means at that position, and has to be
// matched in read_field's switch, in the two index constants below and in the append_key calls.
constexpr std::array<FieldSpec, kPipeResponseFieldCount> kFields = {{
    {"everyday", Kind::free},
    {"control_ip", Kind::ipv4},
    {"version", Kind::u16},
    {"ok", Kind::boolean},
    {"status", Kind::text},
    {"update_guard", Kind::free},
    {"update_session", Kind::free},
    {"state", Kind::text},
    {"error", Kind::text},
    {"location_id", Kind::text},
    {"vpn_ip", Kind::text},
    {"connected_since", Kind::u128},
    {"protection", Kind::free},
    {"rotation", Kind::free},
    {"filtering", Kind::snapshot},
    {"throughput", Kind::free},
    {"fastest", Kind::test_state},
    {"multihop_experiment", Kind::flag},
    {"multihop_selection_known", Kind::flag},
    {"multihop_entry_location", Kind::text},
}};

constexpr std::size_t kVersionIndex = 2;
constexpr std::size_t kOkIndex = 3;

// Only a run of digits reaches here (the parser kept it as text or as an unsigned integer).
std::optional<U128> read_u128(const Value& v) {
  if (v.is_number_unsigned()) return U128{v.get<std::uint64_t>()};
  const auto digits = json::wide_integer_digits(v);
  if (!digits) return std::nullopt;
  constexpr U128 kMax = ~U128{0};
  U128 n = 0;
  for (char c : *digits) {
    const unsigned d = static_cast<unsigned>(c - '0');
    // Rearranged from n * 10 + d > kMax, which could wrap before it was compared. With a maximum
    // of 255 and n = 25, the digit 5 gives (255 - 5) / 10 = 25 and passes, while 6 gives 24 and is
    // refused.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Reads one field's value into the record; false when the value breaks the field's rule.
bool read_field(std::size_t index, const Value& v, PipeResponse& out) {
  // The kind matters only for null; the switch below picks the reader by index. An accepted null
  // leaves the member of out at its default.
  const Kind kind = kFields[index].kind;
  // Everything but the three required kinds treats null like a missing key.
  if (v.is_null()) return kind != Kind::u16 && kind != Kind::boolean && kind != Kind::flag;
  auto text = [&](std::optional<std::string>& dest) {
    auto s = json::as_string(v);
    if (!s) return false;
    dest.emplace(*s);
    return true;
  };
  auto free = [&](std::optional<FreeJson>& dest) {
    // The shape is not checked, so a number or a string is taken as readily as an object. Code
    // that looks inside must test the type first, as has_verified_protection does.
    dest.emplace(json::to_sorted<FreeJson>(v));
    return true;
  };
  auto flag = [&](bool& dest) {
    auto b = json::as_bool(v);
    if (!b) return false;
    dest = *b;
    return true;
  };
  switch (index) {
    case 0:
      return free(out.everyday);
    case 1: {
      auto ip = read_ipv4(v);
      if (!ip) return false;
      out.control_ip = *ip;
      return true;
    }
    case 2: {
      auto n = json::as_u16(v);
      if (!n) return false;
      out.version = *n;
      return true;
    }
    case 3:
      return flag(out.ok);
    case 4:
      return text(out.status);
    case 5:
      return free(out.update_guard);
    case 6:
      return free(out.update_session);
    case 7:
      return text(out.state);
    case 8:
      return text(out.error);
    case 9:
      return text(out.location_id);
    case 10:
      return text(out.vpn_ip);
    case 11: {
      auto n = read_u128(v);
      if (!n) return false;
      out.connected_since = *n;
      return true;
    }
    case 12:
      return free(out.protection);
    case 13:
      return free(out.rotation);
    case 14: {
      auto snapshot = read_snapshot(v);
      if (!snapshot) return false;
      out.filtering = std::move(*snapshot);
      return true;
    }
    case 15:
      return free(out.throughput);
    case 16: {
      auto test = service_protocol::parse_test_state(v);
      if (!test) return false;
      out.fastest = std::move(*test);
      return true;
    }
    case 17:
      return flag(out.multihop_experiment);
    case 18:
      return flag(out.multihop_selection_known);
    case 19:
      return text(out.multihop_entry_location);
    // An entry added to kFields without a case of its own lands here, and every value for it but
    // null is refused.
    default:
      return false;
  }
}

std::optional<std::size_t> field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == key) return i;
  }
  return std::nullopt;
}

// ---- writing ----

void append(json::SecureString& out, std::string_view text) { out.append(text.data(), text.size()); }

// The serializer of the library writes exactly the escaping the window expects: \" \\ \b \t \n \f \r,
// \u00xx in lower-case hex for other controls, everything else raw UTF-8.
void append_string(json::SecureString& out, std::string_view text) {
  // Round brackets matter: with braces the library may build a one-element array around the
  // string.
  const FreeJson value(json::SecureString(text.data(), text.size()));
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  out += value.dump(-1, ' ', false, FreeJson::error_handler_t::replace);
}

void append_free(json::SecureString& out, const std::optional<FreeJson>& value) {
  if (!value) return append(out, "null");
  out += value->dump(-1, ' ', false, FreeJson::error_handler_t::replace);
}

void append_text(json::SecureString& out, const std::optional<std::string>& text) {
  if (!text) return append(out, "null");
  append_string(out, *text);
}

void append_bool(json::SecureString& out, bool b) { append(out, b ? "true" : "false"); }

void append_u128(json::SecureString& out, U128 n) {
  char digits[40];
  std::size_t len = 0;
  // Digits come out lowest first, 305 as 5, 0, 3, and are reversed afterwards. Testing at the end
  // of the loop makes zero print as "0" instead of nothing.
  do {
    digits[len++] = static_cast<char>('0' + static_cast<unsigned>(n % 10));
    n /= 10;
  } while (n != 0);
  std::reverse(digits, digits + len);
  append(out, std::string_view(digits, len));
}

void append_record(json::SecureString& out, const json::Record& record) { append(out, json::dump(record)); }

void append_key(json::SecureString& out, std::size_t index) {
  // Index 0 opens the object and the others add a comma, so a writer must start with field 0 and
  // close the brace itself.
  out.push_back(index == 0 ? '{' : ',');
  append_string(out, kFields[index].key);
  out.push_back(':');
}

}  // namespace

Result<PipeResponse> parse_pipe_response(std::string_view body) {
  // Repeated keys are kept so that the seen check below can refuse them, and wide integers so that
  // read_u128 gets their digits.
  auto doc = json::parse(
      body, json::ParseOptions{
                .max_depth = kReplyMaxDepth, .keep_repeated_keys = true, .keep_wide_integers = true});
  if (!doc) return fail(std::string(kInvalidResponse), "reply is not one JSON value");
  PipeResponse out;
  std::array<bool, kPipeResponseFieldCount> seen{};
  if (doc->is_object()) {
    for (const auto& [key, member] : doc->get_ref<const Value::object_t&>()) {
      const auto index = field_index(std::string_view(key.data(), key.size()));
      if (!index) continue;  // another op's member; the parser already checked its form
      // A second "ok" is refused even when both values agree. Repeats of unknown keys never get
      // this far.
      if (seen[*index]) return fail(std::string(kInvalidResponse), "repeated key");
      seen[*index] = true;
      if (!read_field(*index, member, out)) return fail(std::string(kInvalidResponse), "bad value");
    }
    // The multihop flags are not checked for presence: left out, they keep their defaults, though
    // an explicit null is refused.
    if (!seen[kVersionIndex] || !seen[kOkIndex])
      return fail(std::string(kInvalidResponse), "no version or ok");
    return out;
  }
  if (doc->is_array()) {
    // The length must match exactly. No presence check is needed in this form, since each position
    // is read and null is refused for version and ok.
    if (doc->size() != kPipeResponseFieldCount) return fail(std::string(kInvalidResponse), "array length");
    for (std::size_t i = 0; i < kPipeResponseFieldCount; ++i) {
      if (!read_field(i, (*doc)[i], out)) return fail(std::string(kInvalidResponse), "bad value");
    }
    return out;
  }
  return fail(std::string(kInvalidResponse), "reply is neither object nor array");
}

bool has_verified_protection(const Result<PipeResponse>& exchange) {
  // A missing state compares unequal to "protected", so it is refused like a wrong one.
  if (!exchange || !exchange->ok || exchange->state != "protected" || !exchange->protection) return false;
  const FreeJson& protection = *exchange->protection;
  if (!protection.is_object()) return false;
  for (const char* member : {"egress_verified", "dns_protected", "guard_active"}) {
    const auto it = protection.find(member);
    // The type is tested before get<bool>, which throws on other types. The string "true" or the
    // number 1 therefore does not count as true.
    if (it == protection.end() || !it->is_boolean() || !it->get<bool>()) return false;
  }
  return true;
}

std::string pipe_response_to_json(const PipeResponse& r) {
  json::SecureString out;
  // The comma operator runs left to right, so each key is written before its value. Absent
  // optional fields are written as null, not left out.
  append_key(out, 0), append_free(out, r.everyday);
  append_key(out, 1),
      append_text(out, r.control_ip ? std::optional(r.control_ip->to_string()) : std::nullopt);
  append_key(out, 2), append(out, std::to_string(r.version));
  append_key(out, 3), append_bool(out, r.ok);
  append_key(out, 4), append_text(out, r.status);
  append_key(out, 5), append_free(out, r.update_guard);
  append_key(out, 6), append_free(out, r.update_session);
  append_key(out, 7), append_text(out, r.state);
  append_key(out, 8), append_text(out, r.error);
  append_key(out, 9), append_text(out, r.location_id);
  append_key(out, 10), append_text(out, r.vpn_ip);
  append_key(out, 11);
  if (r.connected_since) {
    append_u128(out, *r.connected_since);
  } else {
    append(out, "null");
  }
  append_key(out, 12), append_free(out, r.protection);
  append_key(out, 13), append_free(out, r.rotation);
  append_key(out, 14);
  if (r.filtering) {
    append_record(out, snapshot_to_record(*r.filtering));
  } else {
    append(out, "null");
  }
  append_key(out, 15), append_free(out, r.throughput);
  append_key(out, 16);
  if (r.fastest) {
    append_record(out, service_protocol::test_state_to_record(*r.fastest));
  } else {
    append(out, "null");
  }
  append_key(out, 17), append_bool(out, r.multihop_experiment);
  append_key(out, 18), append_bool(out, r.multihop_selection_known);
  append_key(out, 19), append_text(out, r.multihop_entry_location);
  out.push_back('}');
  return std::string(out.data(), out.size());
}

MultihopSelection multihop_selection_from(const PipeResponse& capabilities) {
  // Only available depends on ok. The other two are passed on as they came, so a reply with ok
  // false can still give known as true.
  return MultihopSelection{capabilities.ok && capabilities.multihop_experiment,
                           capabilities.multihop_selection_known, capabilities.multihop_entry_location};
}

std::string multihop_selection_json(MultihopSelection selection) {
  json::SecureString out;
  append(out, "{\"available\":");
  append_bool(out, selection.available);
  append(out, ",\"known\":");
  append_bool(out, selection.known);
  append(out, ",\"entry_location_id\":");
  // An absent entry location is written as null, as in
  // {"available":true,"known":false,"entry_location_id":null}; a present one is quoted and escaped
  // by append_string.
  append_text(out, selection.entry_location_id);
  out.push_back('}');
  return std::string(out.data(), out.size());
}

}  // namespace vuvo::pipe_client
