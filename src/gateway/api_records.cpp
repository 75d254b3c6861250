/*
 * Reads the account API's JSON into typed records and writes the catalogue and command replies
 * back as JSON text. Going in, a body is parsed into a document, a field table turns the document
 * or a nested value into slots, and typed helpers copy those slots into a record that no longer
 * depends on the document. Going out, a tree is built member by member and then dumped. No state
 * is shared between calls, and a failed read returns an error, not a partly filled record.
 */
#include "gateway/api_records.h"

#include <array>
#include <span>
#include <utility>

namespace vuvo::gateway {
namespace {

// Undeclared keys are skipped so that a member added to an API answer does not make the whole
// answer unreadable.
constexpr json::RecordOptions kLenient{.unknown = json::UnknownKeys::skip};

#define VUVO_TRY(dest, expr) VUVO_READ_INTO(dest, expr)

Result<json::Value> parse_body(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  return std::move(*doc);
}

// The slots come in the order of `fields`, one pointer for each, and point into `value`, so the
// parsed document must stay alive while they are used. An optional member that is missing has a
// null slot.
Result<std::vector<const json::Value*>> slots_of(const json::Value& value, std::span<const json::Field> fields,
                                                 json::RecordOptions options = kLenient) {
  // read_record refuses every kind but object and array.
  return json::read_record(value, fields, options);
}

// Dereferences `v` unchecked: pass only the slot of a required field, or one already found
// present. The copy lets the record outlive the document.
Result<std::string> text(const json::Value* v) {
  auto s = json::as_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

// A missing member and a JSON null both give none, but a present value of another type, such as 5,
// is still an error.
Result<std::optional<std::string>> optional_text(const json::Value* v) {
  if (json::is_absent(v)) return std::optional<std::string>();
  auto s = text(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<Account> read_account(const json::Value& value) {
  // The order here fixes both the indexes into `s` below and the array form:
  // ["u","active",null,30] reads as username "u", status "active", no expiry and 30 plan days.
  // Moving a field means changing the indexes with it.
  static constexpr std::array<json::Field, 4> kFields{
      {{"username"}, {"status"}, {"expires_at", false}, {"plan_days", false}}};
  auto slots = slots_of(value, kFields);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  Account out;
  VUVO_TRY(out.username, text(s[0]));
  VUVO_TRY(out.status, text(s[1]));
  VUVO_TRY(out.expires_at, optional_text(s[2]));
  // The presence check comes first because as_u32 is given the dereferenced slot. Absent or null
  // leaves plan_days empty; 4294967296 is one too wide and refuses the account.
  if (!json::is_absent(s[3])) VUVO_TRY(out.plan_days, json::as_u32(*s[3]));
  return out;
}

Result<Location> read_location(const json::Value& value) {
  static constexpr std::array<json::Field, 5> kFields{
      {{"id"}, {"country_code"}, {"country_name"}, {"city"}, {"availability", false}}};
  auto slots = slots_of(value, kFields);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  Location out;
  VUVO_TRY(out.id, text(s[0]));
  VUVO_TRY(out.country_code, text(s[1]));
  VUVO_TRY(out.country_name, text(s[2]));
  VUVO_TRY(out.city, text(s[3]));
  VUVO_TRY(out.availability, optional_text(s[4]));
  return out;
}

Result<Port> read_port(const json::Value& value) {
  static constexpr std::array<json::Field, 4> kFields{{{"id"}, {"port"}, {"protocol"}, {"label"}}};
  auto slots = slots_of(value, kFields);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  Port out;
  VUVO_TRY(out.id, text(s[0]));
  // Read at the width of the field, so 65535 is the highest port accepted and 65536 refuses the
  // record instead of wrapping to 0.
  VUVO_TRY(out.port, json::as_u16(*s[1]));
  VUVO_TRY(out.protocol, text(s[2]));
  VUVO_TRY(out.label, text(s[3]));
  return out;
}

// One unreadable element refuses the whole list, so callers never get a shortened one. An empty
// array is a valid, empty list.
template <class T, class Reader>
Result<std::vector<T>> read_list(const json::Value& value, Reader reader) {
  if (!value.is_array()) return fail("wrong_type", "a list is expected");
  std::vector<T> out;
  out.reserve(value.size());
  for (const json::Value& element : value) {
    auto item = reader(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

json::Record account_json(const Account& a) {
  json::Record r = json::Record::object();
  r["username"] = a.username;
  r["status"] = a.status;
  // Both branches are wrapped in json::Record because the conditional needs one common type. Null
  // is written so that the window finds the same keys in every account.
  r["expires_at"] = a.expires_at ? json::Record(*a.expires_at) : json::Record(nullptr);
  r["plan_days"] = a.plan_days ? json::Record(*a.plan_days) : json::Record(nullptr);
  return r;
}

json::Record catalog_json(const AccountCatalog& catalog) {
  json::Record locations = json::Record::array();
  for (const Location& l : catalog.locations) {
    json::Record r = json::Record::object();
    r["id"] = l.id;
    r["country_code"] = l.country_code;
    r["country_name"] = l.country_name;
    r["city"] = l.city;
    r["availability"] = l.availability ? json::Record(*l.availability) : json::Record(nullptr);
    locations.push_back(std::move(r));
  }
  json::Record ports = json::Record::array();
  for (const Port& p : catalog.ports) {
    json::Record r = json::Record::object();
    r["id"] = p.id;
    r["port"] = p.port;
    r["protocol"] = p.protocol;
    r["label"] = p.label;
    ports.push_back(std::move(r));
  }
  json::Record out = json::Record::object();
  out["account"] = account_json(catalog.account);
  out["locations"] = std::move(locations);
  out["ports"] = std::move(ports);
  return out;
}

}  // namespace

// Only presence and type are checked here; whether the tokens have a usable form is decided
// afterwards by tokens_usable in the session code.
Result<SessionResponse> read_session_value(const json::Value& value) {
  static constexpr std::array<json::Field, 3> kFields{{{"access_token"}, {"refresh_token"}, {"expires_in"}}};
  auto slots = slots_of(value, kFields);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  SessionResponse out;
  VUVO_TRY(out.access_token, json::as_secret(*s[0]));
  VUVO_TRY(out.refresh_token, json::as_secret(*s[1]));
  VUVO_TRY(out.expires_in, json::as_u64(*s[2]));
  return out;
}

Result<SessionResponse> read_session_response(std::string_view body) {
  auto doc = parse_body(body);
  if (!doc) return std::unexpected(doc.error());
  return read_session_value(*doc);
}

Result<ApiErrorEnvelope> read_api_error_envelope(std::string_view body) {
  auto doc = parse_body(body);
  if (!doc) return std::unexpected(doc.error());
  // Two levels are read, each optional: {} and {"error":null} give no code,
  // {"error":{"code":"rate_limited"}} gives that code, and {"error":"x"} is refused because a
  // string is not a record.
  static constexpr std::array<json::Field, 1> kEnvelope{{{"error", false}}};
  auto outer = slots_of(*doc, kEnvelope);
  if (!outer) return std::unexpected(outer.error());
  ApiErrorEnvelope out;
  if (json::is_absent((*outer)[0])) return out;
  static constexpr std::array<json::Field, 1> kError{{{"code", false}}};
  auto inner = slots_of(*(*outer)[0], kError);
  if (!inner) return std::unexpected(inner.error());
  VUVO_TRY(out.code, optional_text((*inner)[0]));
  return out;
}

Result<Account> read_account_response(std::string_view body) {
  auto doc = parse_body(body);
  if (!doc) return std::unexpected(doc.error());
  static constexpr std::array<json::Field, 1> kFields{{{"account"}}};
  auto slots = slots_of(*doc, kFields);
  if (!slots) return std::unexpected(slots.error());
  return read_account(*(*slots)[0]);
}

Result<LocationsResponse> read_locations_response(std::string_view body) {
  auto doc = parse_body(body);
  if (!doc) return std::unexpected(doc.error());
  static constexpr std::array<json::Field, 2> kFields{{{"locations"}, {"ports", false}}};
  // The array form may leave off the ports, and only them.
  json::RecordOptions options = kLenient;
  // With this, [[]] is a full answer: an empty locations list and no ports.
  options.min_array = 1;
  auto slots = slots_of(*doc, kFields, options);
  if (!slots) return std::unexpected(slots.error());
  LocationsResponse out;
  VUVO_TRY(out.locations, read_list<Location>(*(*slots)[0], read_location));
  const json::Value* ports = (*slots)[1];
  // Tests the pointer, not is_absent, so a missing `ports` leaves the list empty while
  // "ports":null reaches read_list and refuses the answer.
  if (ports != nullptr) VUVO_TRY(out.ports, read_list<Port>(*ports, read_port));  // null is no list
  return out;
}

std::string locations_to_json(const AccountCatalog& catalog) { return json::dump(catalog_json(catalog)); }

std::string restore_reply_json(const std::optional<AccountCatalog>& catalog) {
  // The text null is itself a complete JSON document, so the window can parse the reply in both
  // cases.
  return catalog ? locations_to_json(*catalog) : std::string("null");
}

std::string logout_reply_json(bool server_revoked) {
  json::Record r = json::Record::object();
  r["server_revoked"] = server_revoked;
  return json::dump(r);
}

std::string command_error_json(std::string_view code) {
  json::Record r = json::Record::object();
  r["kind"] = std::string(code);
  return json::dump(r);
}

}  // namespace vuvo::gateway
