/*
 * Turns pipe request bodies into typed ServiceRequest records and back. On the way in, text is
 * parsed to a JSON value, the envelope is split into version and request, the request's `op` is
 * looked up in kOpNames, and the resulting index picks a reader from kReaders, which fills the
 * matching struct. On the way out, std::visit picks a write_fields overload by struct type and the
 * finished document is dumped in compact form. Both directions hang on one shared order: the
 * alternatives of ServiceRequest and the entries of kOpNames must line up. No state is kept
 * between calls.
 */
#include "service_protocol/request.h"

#include <algorithm>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace vuvo::service_protocol {
namespace {

using json::Field;
using json::Value;

constexpr std::string_view kOpKey = "op";
constexpr std::array<std::string_view, 1> kIgnoreOp = {kOpKey};
// Default for min_array: the array form has to carry every field. Readers with an optional tail
// pass the number of leading fields that must be there instead.
constexpr std::size_t kAllFields = std::numeric_limits<std::size_t>::max();

// The slots of one operation's fields: the members other than `op`, or the array values after the name.
Result<std::vector<const Value*>> field_slots(const Value& v, std::span<const Field> fields,
                                              std::size_t min_array = kAllFields) {
  json::RecordOptions options;
  options.unknown = json::UnknownKeys::refuse;
  options.min_array = min_array;
  // Unknown members are refused, so `op` has to be exempted or each object form would fail on its
  // own name.
  options.ignore = kIgnoreOp;
  // In [name, a, b] element 0 is the name, so the first field is taken from element 1.
  options.array_offset = 1;
  return json::read_record(v, fields, options);
}

// The field readers, one per operation. Each takes the operation value in either form.

Result<void> read_fields(const Value& v, SetTransportPolicy& out) {
  static constexpr Field kFields[] = {{"policy"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  VUVO_READ_INTO(out.policy, read_transport_policy(*(*slots)[0], true));
  return {};
}

Result<void> read_fields(const Value& v, ConfigureEverydayBehavior& out) {
  // The order of the entries fixes both the slot numbers used below and the positions in the array
  // form: ["configure_everyday_behavior", true, false] gives auto_reconnect true and maximum
  // false. Reordering them changes the wire format.
  static constexpr Field kFields[] = {{"auto_reconnect"}, {"maximum"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  VUVO_READ_INTO(out.auto_reconnect, json::as_bool(*(*slots)[0]));
  VUVO_READ_INTO(out.maximum, json::as_bool(*(*slots)[1]));
  return {};
}

Result<void> read_fields(const Value& v, BeginUpdateGuard& out) {
  static constexpr Field kFields[] = {{"version"}, {"installer_sha256"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  VUVO_READ_INTO(out.version, read_text_field(*(*slots)[0]));
  VUVO_READ_INTO(out.installer_sha256, read_text_field(*(*slots)[1]));
  return {};
}

Result<void> read_fields(const Value& v, UpdateSessionRefresh& out) {
  static constexpr Field kFields[] = {{"refresh_token"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  VUVO_READ_INTO(out.refresh_token, json::as_secret(*(*slots)[0]));
  return {};
}

Result<void> read_fields(const Value& v, UpdateSessionLogin& out) {
  static constexpr Field kFields[] = {{"vuvo_key"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  VUVO_READ_INTO(out.vuvo_key, json::as_secret(*(*slots)[0]));
  return {};
}

Result<void> read_fields(const Value& v, StartThroughputTest& out) {
  static constexpr Field kFields[] = {
      {"location_ids"}, {"access_token"}, {"speed_credential"}, {"speed_expires_at"}, {"deny_outer", false}};
  // The first four fields are required, so an array may stop after speed_expires_at; only
  // deny_outer can be left off.
  auto slots = field_slots(v, kFields, 4);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  VUVO_READ_INTO(out.location_ids, read_text_list_field(*s[0]));
  VUVO_READ_INTO(out.access_token, json::as_secret(*s[1]));
  VUVO_READ_INTO(out.speed_credential, json::as_secret(*s[2]));
  VUVO_READ_INTO(out.speed_expires_at, json::as_u64(*s[3]));
  out.deny_outer = false;
  // Only a missing slot keeps the default. An explicit JSON null has a slot of its own and goes to
  // as_bool like any other value.
  if (s[4] != nullptr) VUVO_READ_INTO(out.deny_outer, json::as_bool(*s[4]));
  return {};
}

Result<void> read_fields(const Value& v, ConfigureMultiHop& out) {
  // Optional as a key, but the array form must still carry a value (null for none).
  static constexpr Field kFields[] = {{"entry_location_id", false}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  // The slot pointer is handed on without being dereferenced, because it is null when the object
  // form leaves the key out.
  VUVO_READ_INTO(out.entry_location_id, read_optional_text_field((*slots)[0]));
  return {};
}

Result<void> read_fields(const Value& v, Connect& out) {
  static constexpr Field kFields[] = {
      {"location_id"},     {"mode"}, {"port_id", false}, {"access_token"}, {"dns_configuration", false},
      {"filtering", false}};
  // Four covers everything up to access_token, the last required field. port_id is optional but
  // sits before it, so an array without a port still needs a null in that place: ["connect",
  // location, mode, null, token].
  auto slots = field_slots(v, kFields, 4);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  VUVO_READ_INTO(out.location_id, read_text_field(*s[0]));
  VUVO_READ_INTO(out.mode, read_connection_mode(*s[1], true));
  VUVO_READ_INTO(out.port_id, read_optional_text_field(s[2]));
  VUVO_READ_INTO(out.access_token, json::as_secret(*s[3]));
  out.dns_configuration = DnsConfiguration{};
  // A missing configuration means the provider's resolver; an explicit null is refused by the reader.
  if (s[4] != nullptr) VUVO_READ_INTO(out.dns_configuration, read_dns_configuration(*s[4], true));
  out.filtering.reset();
  // Unlike dns_configuration above, a missing key and an explicit null mean the same here: no
  // filtering intent.
  if (!json::is_absent(s[5])) VUVO_READ_INTO(out.filtering, read_intent(*s[5]));
  return {};
}

Result<void> read_fields(const Value& v, LoadDnsFilterProfile& out) {
  static constexpr Field kFields[] = {{"intent"}, {"access_token"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  VUVO_READ_INTO(out.intent, read_intent(*(*slots)[0]));
  VUVO_READ_INTO(out.access_token, json::as_secret(*(*slots)[1]));
  return {};
}

Result<void> read_fields(const Value& v, UpdateDnsFilterProfile& out) {
  static constexpr Field kFields[] = {{"categories"}, {"revision"}, {"access_token"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  VUVO_READ_INTO(out.categories, read_categories(*s[0]));
  VUVO_READ_INTO(out.revision, json::as_u64(*s[1]));
  VUVO_READ_INTO(out.access_token, json::as_secret(*s[2]));
  return {};
}

Result<void> read_fields(const Value& v, GetDnsFilterState&) {
  // With an empty field list and unknown keys refused, {"op":"get_dns_filter_state","x":1} is an
  // error, while the same extra member on a unit operation is ignored.
  auto slots = field_slots(v, {});
  if (!slots) return std::unexpected(slots.error());
  return {};
}

Result<void> read_fields(const Value& v, SetDnsConfiguration& out) {
  static constexpr Field kFields[] = {{"configuration"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  VUVO_READ_INTO(out.configuration, read_dns_configuration(*(*slots)[0], true));
  return {};
}

Result<void> read_fields(const Value& v, StartFastestServerTest& out) {
  static constexpr Field kFields[] = {{"location_ids"}, {"access_token"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  VUVO_READ_INTO(out.location_ids, read_text_list_field(*(*slots)[0]));
  VUVO_READ_INTO(out.access_token, json::as_secret(*(*slots)[1]));
  return {};
}

// Shared by the operations whose sole field is the token. It takes the SecretText itself rather
// than the struct, so it fits each of them.
Result<void> read_access_token_only(const Value& v, SecretText& token) {
  static constexpr Field kFields[] = {{"access_token"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  VUVO_READ_INTO(token, json::as_secret(*(*slots)[0]));
  return {};
}

Result<void> read_fields(const Value& v, RetryRotation& out) {
  return read_access_token_only(v, out.access_token);
}
Result<void> read_fields(const Value& v, RenewAccessToken& out) {
  return read_access_token_only(v, out.access_token);
}

Result<void> read_fields(const Value& v, ConfigureRotation& out) {
  static constexpr Field kFields[] = {{"enabled"}, {"interval_minutes"}, {"location_ids"}};
  auto slots = field_slots(v, kFields);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  VUVO_READ_INTO(out.enabled, json::as_bool(*s[0]));
  VUVO_READ_INTO(out.interval_minutes, json::as_u16(*s[1]));
  VUVO_READ_INTO(out.location_ids, read_text_list_field(*s[2]));
  return {};
}

// Unit operations: the object form ignores every other member, the array form is the name alone.
Result<void> read_unit_request(const Value& v) {
  // ["disconnect"] has size 1 and passes; ["disconnect", null] is refused. An empty array never
  // gets this far, since read_service_request turns it away first.
  if (v.is_array() && v.size() != 1) return fail("array_length");
  return {};
}

// A struct without members counts as a unit operation automatically. GetDnsFilterState is empty
// too but must be named here, because it goes through the strict field reader instead.
template <class Op>
constexpr bool kIsUnit = std::is_empty_v<Op> && !std::is_same_v<Op, GetDnsFilterState>;

// Instantiated once per operation, which gives all readers one signature and lets them sit in a
// table. For a struct with members and no read_fields overload this does not compile, so a new
// operation cannot be added without its reader.
template <class Op>
Result<ServiceRequest> read_operation(const Value& v) {
  Op op{};
  if constexpr (kIsUnit<Op>) {
    auto r = read_unit_request(v);
    if (!r) return std::unexpected(r.error());
  } else {
    auto r = read_fields(v, op);
    if (!r) return std::unexpected(r.error());
  }
  // Naming the alternative by type ties the result to Op, so its index() equals the table index
  // that selected this reader.
  return ServiceRequest(std::in_place_type<Op>, std::move(op));
}

using OperationReader = Result<ServiceRequest> (*)(const Value&);

// Expands to one read_operation pointer per variant alternative, in variant order: entry 18 reads
// Connect because Connect is alternative 18. The table therefore follows the variant by itself;
// kOpNames is the list that has to be kept in step by hand.
template <std::size_t... I>
constexpr std::array<OperationReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_operation<std::variant_alternative_t<I, ServiceRequest>>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<kOperationCount>());

// ---- writing ----

Value text_value(std::string_view s) { return Value(json::SecureString(s)); }

// None becomes an explicit null, not a left-out key. The optional readers take both as none, so
// the value survives a round trip.
Value optional_text_value(const std::optional<std::string>& s) { return s ? text_value(*s) : Value(nullptr); }

Value texts_value(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(text_value(s));
  return out;
}

Value secret_value(const SecretText& s) { return text_value(s.view()); }

// Records of the shared modules come as declaration-ordered JSON; the request document keeps its
// members in wiping storage like the rest of it.
Value record_value(const json::Record& record) { return Value(record); }

// One overload per operation with fields. The key names repeat those in the matching read_fields,
// and since that reader refuses unknown keys, a name changed on one side alone makes the encoder's
// own output undecodable.
void write_fields(Value& o, const SetTransportPolicy& r) {
  o["policy"] = record_value(transport_policy_to_record(r.policy));
}
void write_fields(Value& o, const ConfigureEverydayBehavior& r) {
  o["auto_reconnect"] = r.auto_reconnect;
  o["maximum"] = r.maximum;
}
void write_fields(Value& o, const BeginUpdateGuard& r) {
  o["version"] = text_value(r.version);
  o["installer_sha256"] = text_value(r.installer_sha256);
}
void write_fields(Value& o, const UpdateSessionRefresh& r) {
  o["refresh_token"] = secret_value(r.refresh_token);
}
void write_fields(Value& o, const UpdateSessionLogin& r) { o["vuvo_key"] = secret_value(r.vuvo_key); }
void write_fields(Value& o, const StartThroughputTest& r) {
  o["location_ids"] = texts_value(r.location_ids);
  o["access_token"] = secret_value(r.access_token);
  o["speed_credential"] = secret_value(r.speed_credential);
  o["speed_expires_at"] = r.speed_expires_at;
  o["deny_outer"] = r.deny_outer;
}
void write_fields(Value& o, const ConfigureMultiHop& r) {
  o["entry_location_id"] = optional_text_value(r.entry_location_id);
}
void write_fields(Value& o, const Connect& r) {
  o["location_id"] = text_value(r.location_id);
  o["mode"] = text_value(connection_mode_name(r.mode));
  o["port_id"] = optional_text_value(r.port_id);
  o["access_token"] = secret_value(r.access_token);
  // Written even when it holds the defaults, and never as null, because the reader accepts a
  // missing configuration but not a null one.
  o["dns_configuration"] = record_value(dns_configuration_to_record(r.dns_configuration));
  o["filtering"] = r.filtering ? record_value(intent_to_record(*r.filtering)) : Value(nullptr);
}
void write_fields(Value& o, const LoadDnsFilterProfile& r) {
  o["intent"] = record_value(intent_to_record(r.intent));
  o["access_token"] = secret_value(r.access_token);
}
void write_fields(Value& o, const UpdateDnsFilterProfile& r) {
  o["categories"] = record_value(categories_to_record(r.categories));
  o["revision"] = r.revision;
  o["access_token"] = secret_value(r.access_token);
}
void write_fields(Value& o, const SetDnsConfiguration& r) {
  o["configuration"] = record_value(dns_configuration_to_record(r.configuration));
}
void write_fields(Value& o, const StartFastestServerTest& r) {
  o["location_ids"] = texts_value(r.location_ids);
  o["access_token"] = secret_value(r.access_token);
}
void write_fields(Value& o, const RetryRotation& r) { o["access_token"] = secret_value(r.access_token); }
void write_fields(Value& o, const ConfigureRotation& r) {
  o["enabled"] = r.enabled;
  o["interval_minutes"] = r.interval_minutes;
  o["location_ids"] = texts_value(r.location_ids);
}
void write_fields(Value& o, const RenewAccessToken& r) { o["access_token"] = secret_value(r.access_token); }
// Every operation without fields writes `op` alone.
template <class Op>
requires std::is_empty_v<Op>
void write_fields(Value&, const Op&) {}

}  // namespace

// The copy lands in an ordinary std::string, which does not wipe its memory. Tokens and keys are
// therefore read with json::as_secret and not with this function.
Result<std::string> read_text_field(const json::Value& v) {
  auto s = json::as_string(v);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

Result<std::optional<std::string>> read_optional_text_field(const json::Value* v) {
  if (json::is_absent(v)) return std::optional<std::string>();
  auto s = read_text_field(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// One entry that is not a string refuses the whole list. An empty array gives an empty list; how
// many entries make sense is not judged here.
Result<std::vector<std::string>> read_text_list_field(const json::Value& v) {
  if (!v.is_array()) return fail("wrong_type");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& entry : v) {
    auto s = read_text_field(entry);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Correct only while kOpNames follows the order of ServiceRequest: a Connect has index 18 and
// entry 18 is "connect". A new operation has to go to the same position in both.
std::string_view op_name(const ServiceRequest& request) { return kOpNames[request.index()]; }

// The result is the position in kOpNames, from 0 to 30, which is also the variant index and the
// kReaders index. That is why callers can use it for a lookup without another bounds check.
Result<std::size_t> match_op_name(std::string_view name) {
  const auto it = std::find(kOpNames.begin(), kOpNames.end(), name);
  if (it == kOpNames.end()) return fail("unknown_variant");
  return static_cast<std::size_t>(it - kOpNames.begin());
}

Result<RequestEnvelope> decode_request_frame(std::string_view body) {
  auto doc = json::parse(body, json::kDefaultMaxDepth);
  if (!doc) return std::unexpected(doc.error());
  return read_request_envelope(*doc);
}

// The version is read but not compared with kProtocolVersion, so a request of another version
// still decodes and can be answered as such. The request part must be well formed whatever the
// version says.
Result<RequestEnvelope> read_request_envelope(const Value& value) {
  static constexpr Field kFields[] = {{"version"}, {"request"}};
  auto slots = json::read_record(value, kFields);
  if (!slots) return std::unexpected(slots.error());
  RequestEnvelope out;
  VUVO_READ_INTO(out.version, json::as_u16(*(*slots)[0]));
  VUVO_READ_INTO(out.request, read_service_request(*(*slots)[1]));
  return out;
}

// Works in two steps: find the operation name, then hand the whole value, name included, to the
// reader for that operation. The readers skip the name themselves through field_slots, so nothing
// is copied or cut out of the document here.
Result<ServiceRequest> read_service_request(const Value& value) {
  const Value* name = nullptr;
  if (value.is_object()) {
    // The parser already refuses repeated keys; counting keeps this reader strict for any document.
    std::size_t count = 0;
    // Runs over all members instead of stopping at the first hit: `op` may come last, as in
    // {"policy":..,"op":"set_transport_policy"}, and a second `op` has to be noticed.
    for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
      if (std::string_view(key.data(), key.size()) == kOpKey) {
        ++count;
        name = &member;
      }
    }
    if (count == 0) return fail("missing_field", "op");
    if (count > 1) return fail("duplicate_field", "op");
  } else if (value.is_array()) {
    // Has to come before value[0], since an empty array has no element to point at.
    if (value.empty()) return fail("array_length");
    name = &value[0];
  } else {
    return fail("wrong_type");
  }
  auto text = json::as_string(*name);
  if (!text) return std::unexpected(text.error());
  auto index = match_op_name(*text);
  if (!index) return std::unexpected(index.error());
  return kReaders[*index](value);
}

// `op` is set before the fields so that it comes out first. The generic lambda lets overload
// resolution choose the writer; structs without members fall to the constrained template and add
// nothing.
json::Value request_to_value(const ServiceRequest& request) {
  Value out = Value::object();
  out["op"] = text_value(op_name(request));
  std::visit([&](const auto& op) { write_fields(out, op); }, request);
  return out;
}

json::Value envelope_to_value(const RequestEnvelope& envelope) {
  Value out = Value::object();
  out["version"] = envelope.version;
  out["request"] = request_to_value(envelope.request);
  return out;
}

namespace {
// The document and its text both live in wiping storage, so no token is left behind in freed memory.
void append_compact(const Value& document, SecretText& out) {
  // An indent of -1 gives a single line without white space, and false leaves non-ASCII characters
  // as UTF-8. The replace handler substitutes U+FFFD for invalid UTF-8, where the strict handler
  // would throw.
  const json::SecureString text = document.dump(-1, ' ', false, Value::error_handler_t::replace);
  out.append(std::string_view(text.data(), text.size()));
}
}  // namespace

SecretText encode_request_frame(const RequestEnvelope& envelope) {
  SecretText out;
  append_compact(envelope_to_value(envelope), out);
  return out;
}

// Text already in `out` is kept in front of the new body, so a caller that wants a lone frame body
// must pass an empty buffer.
Result<void> serialize_request_envelope(const RequestEnvelope& envelope, SecretText& out) {
  append_compact(envelope_to_value(envelope), out);
  return {};
}

// Writes the request object alone, without the envelope's version, so the text fits
// read_service_request and not decode_request_frame.
Result<void> serialize_service_request(const ServiceRequest& request, SecretText& out) {
  append_compact(request_to_value(request), out);
  return {};
}

}  // namespace vuvo::service_protocol
