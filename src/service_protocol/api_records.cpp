/*
 * Turns the text of a provider answer into a filled record, or into the first error met. Each
 * public reader lists its members in a field table, hands body and table to read_body, and gets
 * back the parsed document with one slot per table row. It then converts the slots by index, so
 * the order of a table and the indices used after it must change together. The slots point into
 * the parsed document, which therefore has to live until the last conversion; texts are copied out
 * before a reader returns.
 */
#include "service_protocol/api_records.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "support/json.h"

namespace vuvo::service_protocol {
namespace {

// Applies to the body and to the nested credentials alike: a key outside the field table is passed
// over instead of failing the read.
constexpr json::RecordOptions kLenient{.unknown = json::UnknownKeys::skip};

// A body parsed and split into one slot per member. The slots point at members inside the
// document's own heap storage, which stays where it is when the document is moved.
struct Body {
  // Owns the members that slots points at, so slots must not be used after this document is
  // destroyed.
  json::Value doc;
  std::vector<const json::Value*> slots;
};

// One body is exactly one object or array; parse() already refuses trailing data, deep nesting,
// repeated keys and broken UTF-8.
Result<Body> read_body(std::string_view text, std::span<const json::Field> fields) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  // A bare string, number, boolean or null is well-formed JSON but has no members, so it is
  // refused before any slot is looked up.
  if (!doc->is_object() && !doc->is_array()) return fail("wrong_type", "body is neither object nor array");
  Body body{std::move(*doc), {}};
  // Reads from body.doc because the local doc has been moved from by now.
  auto slots = json::read_record(body.doc, fields, kLenient);
  if (!slots) return std::unexpected(slots.error());
  body.slots = std::move(*slots);
  return body;
}

// Copies the text, so the result stays valid after the parsed document is gone. The pointer must
// not be null, which suits the slots of required members.
Result<std::string> read_text(const json::Value* v) {
  auto s = json::as_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

Result<Credentials> read_credentials(const json::Value& value) {
  // Slot 0 is the username and slot 1 the password, so the array form has to be in that order, as
  // in ["u","p"].
  static constexpr std::array<json::Field, 2> kFields{{{"username"}, {"password"}}};
  auto slots = json::read_record(value, kFields, kLenient);
  if (!slots) return std::unexpected(slots.error());
  Credentials out;
  auto username = json::as_secret(*(*slots)[0]);
  if (!username) return std::unexpected(username.error());
  out.username = std::move(*username);
  auto password = json::as_secret(*(*slots)[1]);
  if (!password) return std::unexpected(password.error());
  out.password = std::move(*password);
  return out;
}

// `protocol`, `config_format` and `configuration` open both configuration answers.
template <class Record>
Result<void> read_configuration_head(const std::vector<const json::Value*>& slots, Record& out) {
  // Works on slots 0 to 2, so the caller's field table must begin with these three members in this
  // order. All three are read before the first is stored: a failure at configuration, for
  // instance, leaves out as it was.
  auto protocol = read_text(slots[0]);
  if (!protocol) return std::unexpected(protocol.error());
  auto format = read_text(slots[1]);
  if (!format) return std::unexpected(format.error());
  auto configuration = json::as_secret(*slots[2]);
  if (!configuration) return std::unexpected(configuration.error());
  out.protocol = std::move(*protocol);
  out.config_format = std::move(*format);
  out.configuration = std::move(*configuration);
  return {};
}

}  // namespace

Result<Config> read_config(std::string_view body) {
  // The first three rows serve read_configuration_head and credentials follows as slot 3.
  // Inserting a row before them would make the head read the wrong slots.
  static constexpr std::array<json::Field, 4> kFields{
      {{"protocol"}, {"config_format"}, {"configuration"}, {"credentials"}}};
  auto parsed = read_body(body, kFields);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& slots = parsed->slots;
  Config out;
  if (auto head = read_configuration_head(slots, out); !head) return std::unexpected(head.error());
  auto credentials = read_credentials(*slots[3]);
  if (!credentials) return std::unexpected(credentials.error());
  out.credentials = std::move(*credentials);
  return out;
}

Result<ConfigResponse> read_config_response(std::string_view body) {
  // An object that also has credentials still passes, since that key is not in this table and is
  // skipped. The array form has no keys to skip by, so four elements are refused.
  static constexpr std::array<json::Field, 3> kFields{{{"protocol"}, {"config_format"}, {"configuration"}}};
  auto parsed = read_body(body, kFields);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& slots = parsed->slots;
  ConfigResponse out;
  if (auto head = read_configuration_head(slots, out); !head) return std::unexpected(head.error());
  return out;
}

Result<PublicIpResponse> read_public_ip_response(std::string_view body) {
  static constexpr std::array<json::Field, 1> kFields{{{"public_ip"}}};
  auto parsed = read_body(body, kFields);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& slots = parsed->slots;
  auto ip = read_text(slots[0]);
  if (!ip) return std::unexpected(ip.error());
  return PublicIpResponse{std::move(*ip)};
}

Result<FilterProfileReply> read_filter_profile_reply(std::string_view body) {
  // Slots 0 to 7 follow this order. The false marks dns_token as a member that an object may leave
  // out; the array form still needs eight elements, with null in the last place when there is no
  // token.
  static constexpr std::array<json::Field, 8> kFields{{{"profile_id"},
                                                       {"categories"},
                                                       {"revision"},
                                                       {"doh_url"},
                                                       {"expires_at"},
                                                       {"filters_available"},
                                                       {"credential_active"},
                                                       {"dns_token", false}}};
  auto parsed = read_body(body, kFields);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& s = parsed->slots;
  FilterProfileReply out;
  auto profile_id = read_text(s[0]);
  if (!profile_id) return std::unexpected(profile_id.error());
  out.profile_id = std::move(*profile_id);
  auto categories = read_categories(*s[1]);
  if (!categories) return std::unexpected(categories.error());
  out.categories = *categories;
  auto revision = json::as_u64(*s[2]);
  if (!revision) return std::unexpected(revision.error());
  out.revision = *revision;
  auto doh_url = read_text(s[3]);
  if (!doh_url) return std::unexpected(doh_url.error());
  out.doh_url = std::move(*doh_url);
  auto expires_at = read_text(s[4]);
  if (!expires_at) return std::unexpected(expires_at.error());
  out.expires_at = std::move(*expires_at);
  auto filters_available = json::as_bool(*s[5]);
  if (!filters_available) return std::unexpected(filters_available.error());
  out.filters_available = *filters_available;
  auto credential_active = json::as_bool(*s[6]);
  if (!credential_active) return std::unexpected(credential_active.error());
  out.credential_active = *credential_active;
  // Tested before the dereference because the slot of a missing member has no value to read. A
  // missing or null token leaves out.dns_token empty, while one of the wrong type fails the whole
  // read.
  if (!json::is_absent(s[7])) {
    auto token = json::as_secret(*s[7]);
    if (!token) return std::unexpected(token.error());
    out.dns_token = std::move(*token);
  }
  return out;
}

}  // namespace vuvo::service_protocol
