/*
 * Turns DNS configurations, filter intents and filter-state snapshots from JSON values into
 * structs and back, checks their meaning and picks the DNS servers of a connection. The record
 * readers let json::read_record sort the members into slots in the order of a field table, convert
 * slot by slot, and return the first error they meet. Reading covers form alone: no reader here
 * calls the is_valid_ functions, so a caller must apply them to what it has read. Writers are
 * templates over the JSON type, which lets the record and the reply share one body. Name tables,
 * enumerations and member lists are tied together by position and have to change together.
 */
#include "dns_filtering/dns_filtering.h"

#include <array>
#include <cstdlib>

#include "support/hex.h"

#ifndef VUVO_PROVIDER_RESOLVER_ADDRESS
#error "VUVO_PROVIDER_RESOLVER_ADDRESS must be set by the build"
#endif

namespace vuvo {
namespace {

// Indexed by the value of DnsMode and searched in the other direction by read_dns_mode, so the
// order must be that of the enumerators: "custom" at index 1 is DnsMode::custom.
constexpr std::array<std::string_view, 2> kDnsModeNames = {"vuvo", "custom"};
// Same order as Status, for example index 3 is "applied" and Status::applied. A new enumerator
// needs its name here at the same position, otherwise status_name reads a wrong entry or runs past
// the end.
constexpr std::array<std::string_view, 7> kStatusNames = {"off",   "loading",     "pending", "applied",
                                                          "error", "unavailable", "disabled"};

// Entry i names the flag that category_members() returns at i. As all six flags are bool, the
// compiler would not notice a swap, and one category's choice would be stored under another's
// name.
constexpr std::array<json::Field, 6> kCategoryFields = {
    {{"ads"}, {"tracking"}, {"malware"}, {"gambling"}, {"adult_content"}, {"social_media"}}};

// Eight characters; with the 32 hex digits after it a profile identifier is 40 characters long.
constexpr std::string_view kProfilePrefix = "profile_";

// Carries an error from a result of one type into a result of another. T is named by the caller
// and U deduced; call it only after r has tested as failed, since a successful result has no error
// to read.
template <class T, class U>
Result<T> pass_error(const Result<U>& r) {
  return std::unexpected(r.error());
}

// The six flags in declaration order, for readers and writers alike.
std::array<bool Categories::*, 6> category_members() {
  return {&Categories::ads,      &Categories::tracking,      &Categories::malware,
          &Categories::gambling, &Categories::adult_content, &Categories::social_media};
}

// A member that may be missing or null: absent; otherwise read by `read`.
template <class T, class Read>
Result<std::optional<T>> read_optional(const json::Value* v, Read read) {
  // The absence test has to come before v is dereferenced.
  if (json::is_absent(v)) return std::optional<T>{};
  Result<T> value = read(*v);
  // A value that is present but malformed is an error and is not treated as absent, so bad input
  // cannot pass for a missing member.
  if (!value) return pass_error<std::optional<T>>(value);
  return std::optional<T>{std::move(*value)};
}

// Makes a string of its own, so the result does not depend on how long the JSON value lives.
Result<std::string> read_text(const json::Value& v) {
  auto s = json::as_string(v);
  if (!s) return pass_error<std::string>(s);
  return std::string(*s);
}

// The writer handed to nullable for values the JSON type takes as they are, such as strings and
// integers.
constexpr auto same = [](const auto& v) { return v; };

// An absent optional is written as null, never left out.
template <class Json, class T, class Write>
Json nullable(const std::optional<T>& v, Write write) {
  // Both branches are spelled as Json so that the conditional has one type; write runs only when
  // there is a value.
  return v ? Json(write(*v)) : Json(nullptr);
}

// Records and reply values carry the same members; only the key order of the writer differs.
template <class Json>
Json categories_to(const Categories& categories) {
  Json out = Json::object();
  const auto members = category_members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Takes the key from the table read_categories reads with, so what is written here can be read
    // back.
    out[std::string(kCategoryFields[i].name)] = categories.*members[i];
  }
  return out;
}

template <class Json>
Json custom_to(const CustomDnsConfig& custom) {
  Json out = Json::object();
  out["primary"] = custom.primary.to_string();
  out["secondary"] = nullable<Json>(custom.secondary, [](Ipv4 a) { return a.to_string(); });
  return out;
}

template <class Json>
Json dns_configuration_to(const DnsConfiguration& config) {
  Json out = Json::object();
  out["mode"] = std::string(dns_mode_name(config.mode));
  // Writes mode and custom as they stand, even when the two do not fit together.
  out["custom"] = nullable<Json>(config.custom, custom_to<Json>);
  return out;
}

}  // namespace

// There is no bounds check: m must be a declared enumerator, not an integer cast without a test.
std::string_view dns_mode_name(DnsMode m) { return kDnsModeNames[static_cast<std::size_t>(m)]; }

std::string_view status_name(Status s) { return kStatusNames[static_cast<std::size_t>(s)]; }

Ipv4 provider_resolver_address() {
  // The build checks the form of the setting; a value that still does not read is a broken build.
  static const Ipv4 address = [] {
    // Runs once, on the first call; the language makes the initialisation of a local static safe
    // between threads, and later calls return the stored address.
    auto parsed = parse_ipv4(VUVO_PROVIDER_RESOLVER_ADDRESS);
    if (!parsed) std::abort();
    return *parsed;
  }();
  return address;
}

bool is_public_ipv4(Ipv4 addr) {
  struct Range {
    Ipv4 base;
    unsigned prefix_len;
  };
  static constexpr std::array<Range, 13> kNotPublic = {{
      {{{0, 0, 0, 0}}, 8},        // "this" network
      {{{10, 0, 0, 0}}, 8},       // private
      {{{100, 64, 0, 0}}, 10},    // shared address space (carrier-grade NAT)
      {{{127, 0, 0, 0}}, 8},      // loopback
      {{{169, 254, 0, 0}}, 16},   // link-local
      {{{172, 16, 0, 0}}, 12},    // private
      {{{192, 0, 0, 0}}, 24},     // protocol assignments
      {{{192, 0, 2, 0}}, 24},     // documentation
      {{{192, 168, 0, 0}}, 16},   // private
      {{{198, 18, 0, 0}}, 15},    // benchmarking
      {{{198, 51, 100, 0}}, 24},  // documentation
      {{{203, 0, 113, 0}}, 24},   // documentation
      {{{224, 0, 0, 0}}, 3},      // multicast, reserved and broadcast: 224.0.0.0 upwards
  }};
  for (const auto& r : kNotPublic) {
    if (in_prefix(addr, r.base, r.prefix_len)) return false;
  }
  return true;
}

// An absent profile_id or revision is acceptable; one that is present must have the right form.
bool is_valid_filter_intent(const Intent& intent) {
  if (!is_lower_hex(intent.installation_id, 64)) return false;
  if (intent.profile_id) {
    const std::string_view id = *intent.profile_id;
    // The order of the tests matters: length and prefix are settled before substr, which throws
    // when its start lies beyond the end of the text.
    if (id.size() != kProfilePrefix.size() + 32 || !id.starts_with(kProfilePrefix) ||
        !is_lower_hex(id.substr(kProfilePrefix.size()), 32)) {
      return false;
    }
  }
  // Revision 0 is refused, while no revision at all passes.
  return !(intent.revision && *intent.revision == 0);
}

// Mode and servers must agree: vuvo goes without custom servers, custom needs them. For example,
// mode custom with no servers fails on the first line, and mode vuvo with servers on the second.
bool is_valid_dns_configuration(const DnsConfiguration& config) {
  if (!config.custom) return config.mode == DnsMode::vuvo;
  if (config.mode == DnsMode::vuvo) return false;
  const CustomDnsConfig& custom = *config.custom;
  if (!is_public_ipv4(custom.primary)) return false;
  return !custom.secondary || (is_public_ipv4(*custom.secondary) && *custom.secondary != custom.primary);
}

std::vector<Ipv4> dns_servers_for(const DnsConfiguration& config) {
  // Mode vuvo wins over any custom servers still in the structure. Together with the primary added
  // below, this means the returned list is never empty.
  if (!config.custom || config.mode == DnsMode::vuvo) return {provider_resolver_address()};
  // The primary goes first, so the order of the list tells the two servers apart.
  std::vector<Ipv4> servers{config.custom->primary};
  if (config.custom->secondary) servers.push_back(*config.custom->secondary);
  return servers;
}

// A value that is no string keeps the error of as_string; text that does not parse gives
// "invalid_ipv4". Whether the address is public is left to is_valid_dns_configuration.
Result<Ipv4> read_ipv4(const json::Value& v) {
  auto text = json::as_string(v);
  if (!text) return pass_error<Ipv4>(text);
  auto addr = parse_ipv4(*text);
  if (!addr) return fail("invalid_ipv4");
  return *addr;
}

Result<DnsMode> read_dns_mode(const json::Value& v, bool empty_object_is_null) {
  auto index = json::as_enum(v, kDnsModeNames, empty_object_is_null);
  if (!index) return pass_error<DnsMode>(index);
  // The index found in kDnsModeNames is the enumerator's value, which is why the cast is enough.
  return static_cast<DnsMode>(*index);
}

Result<CustomDnsConfig> read_custom_dns_config(const json::Value& v) {
  static constexpr std::array<json::Field, 2> kFields = {{{"primary"}, {"secondary", false}}};
  auto slots = json::read_record(v, kFields);
  if (!slots) return pass_error<CustomDnsConfig>(slots);
  // primary is a required field, so its slot is dereferenced without a test; secondary may be
  // missing and goes through read_optional.
  auto primary = read_ipv4(*(*slots)[0]);
  if (!primary) return pass_error<CustomDnsConfig>(primary);
  auto secondary = read_optional<Ipv4>((*slots)[1], read_ipv4);
  if (!secondary) return pass_error<CustomDnsConfig>(secondary);
  return CustomDnsConfig{*primary, *secondary};
}

// Does not compare mode with custom. {"mode": "custom"} alone reads successfully with no servers,
// and is_valid_dns_configuration then refuses it. The flag empty_object_is_null affects the mode
// alone.
Result<DnsConfiguration> read_dns_configuration(const json::Value& v, bool empty_object_is_null) {
  static constexpr std::array<json::Field, 2> kFields = {{{"mode"}, {"custom", false}}};
  auto slots = json::read_record(v, kFields);
  if (!slots) return pass_error<DnsConfiguration>(slots);
  auto mode = read_dns_mode(*(*slots)[0], empty_object_is_null);
  if (!mode) return pass_error<DnsConfiguration>(mode);
  DnsConfiguration out{*mode, std::nullopt};
  if (!json::is_absent((*slots)[1])) {
    auto custom = read_custom_dns_config(*(*slots)[1]);
    if (!custom) return pass_error<DnsConfiguration>(custom);
    out.custom = *custom;
  }
  return out;
}

Result<Categories> read_categories(const json::Value& v) {
  // Always strict about keys: an unknown category must never be mistaken for a known one being off.
  auto slots = json::read_record(v, kCategoryFields, {.unknown = json::UnknownKeys::refuse});
  if (!slots) return pass_error<Categories>(slots);
  Categories out;
  const auto members = category_members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // All six categories are required, so each slot is dereferenced directly, and one flag that
    // does not read as a bool fails the whole set.
    auto flag = json::as_bool(*(*slots)[i]);
    if (!flag) return pass_error<Categories>(flag);
    out.*members[i] = *flag;
  }
  return out;
}

Result<Intent> read_intent(const json::Value& v) {
  static constexpr std::array<json::Field, 5> kFields = {
      {{"installation_id"}, {"profile_id", false}, {"revision", false}, {"categories"}, {"pending", false}}};
  // In array form pending, the fifth element, may be left off. The two other optional members sit
  // before categories and need a null to hold their place.
  auto slots = json::read_record(v, kFields, {.min_array = 4});
  if (!slots) return pass_error<Intent>(slots);
  const auto& s = *slots;
  auto installation_id = json::as_string(*s[0]);
  if (!installation_id) return pass_error<Intent>(installation_id);
  auto profile_id = read_optional<std::string>(s[1], read_text);
  if (!profile_id) return pass_error<Intent>(profile_id);
  auto revision = read_optional<std::uint64_t>(s[2], json::as_u64);
  if (!revision) return pass_error<Intent>(revision);
  auto categories = read_categories(*s[3]);
  if (!categories) return pass_error<Intent>(categories);
  auto pending = read_optional<Categories>(s[4], read_categories);
  if (!pending) return pass_error<Intent>(pending);
  // The values follow the declaration order of Intent. Their meaning is still unchecked: a
  // revision of 0 gets this far and is refused by is_valid_filter_intent.
  return Intent{std::string(*installation_id), std::move(*profile_id), *revision, *categories, *pending};
}

json::Record custom_dns_config_to_record(const CustomDnsConfig& custom) {
  return custom_to<json::Record>(custom);
}

json::Record dns_configuration_to_record(const DnsConfiguration& config) {
  return dns_configuration_to<json::Record>(config);
}

json::Record categories_to_record(const Categories& categories) {
  return categories_to<json::Record>(categories);
}

// The order of the assignments is the order of the keys in the written text, so moving a line
// changes the output.
json::Record intent_to_record(const Intent& intent) {
  json::Record out = json::Record::object();
  out["installation_id"] = intent.installation_id;
  out["profile_id"] = nullable<json::Record>(intent.profile_id, same);
  out["revision"] = nullable<json::Record>(intent.revision, same);
  out["categories"] = categories_to<json::Record>(intent.categories);
  out["pending"] = nullable<json::Record>(intent.pending, categories_to<json::Record>);
  return out;
}

json::Reply dns_configuration_to_reply(const DnsConfiguration& config) {
  return dns_configuration_to<json::Reply>(config);
}

json::Reply categories_to_reply(const Categories& categories) {
  return categories_to<json::Reply>(categories);
}

namespace {

template <class Json>
Json qualification_to(const Qualification& qualification) {
  Json out = Json::object();
  out["old_dns_token_rejected"] = qualification.old_dns_token_rejected;
  out["new_dns_token_verified"] = qualification.new_dns_token_verified;
  out["profile_isolated"] = qualification.profile_isolated;
  return out;
}

// The service's reply value and the window's record hold the same members; only key order differs.
template <class Json>
Json snapshot_to(const Snapshot& snapshot) {
  // Serves both output types, so a member added here appears in the reply and in the window's
  // record; read_snapshot needs the matching field to read it back.
  Json out = Json::object();
  out["desired"] = categories_to<Json>(snapshot.desired);
  out["applied"] = nullable<Json>(snapshot.applied, categories_to<Json>);
  out["profile_id"] = nullable<Json>(snapshot.profile_id, same);
  out["revision"] = nullable<Json>(snapshot.revision, same);
  out["expires_at"] = nullable<Json>(snapshot.expires_at, same);
  out["status"] = std::string(status_name(snapshot.status));
  out["active"] = snapshot.active;
  out["available"] = snapshot.available;
  out["error"] = nullable<Json>(snapshot.error, same);
  out["rotations"] = snapshot.rotations;
  out["qualification"] = nullable<Json>(snapshot.qualification, qualification_to<Json>);
  return out;
}

}  // namespace

json::Reply qualification_to_reply(const Qualification& qualification) {
  return qualification_to<json::Reply>(qualification);
}

json::Reply filter_state_to_json(const Snapshot& snapshot) { return snapshot_to<json::Reply>(snapshot); }

json::Record snapshot_to_record(const Snapshot& snapshot) { return snapshot_to<json::Record>(snapshot); }

// A status text outside kStatusNames is an error, so a new status must be known to the reader
// before a service reports it.
Result<Status> read_status(const json::Value& v) {
  auto index = json::as_enum(v, kStatusNames, /*empty_object_is_null=*/false);
  if (!index) return pass_error<Status>(index);
  return static_cast<Status>(*index);
}

Result<Qualification> read_qualification(const json::Value& v) {
  static constexpr std::array<json::Field, 3> kFields = {
      {{"old_dns_token_rejected"}, {"new_dns_token_verified"}, {"profile_isolated"}}};
  auto slots = json::read_record(v, kFields, {.unknown = json::UnknownKeys::skip});
  if (!slots) return pass_error<Qualification>(slots);
  Qualification out;
  // Same order as kFields, as the loop below pairs them by index; three bools in the wrong order
  // would still compile.
  bool Qualification::*const members[] = {&Qualification::old_dns_token_rejected,
                                          &Qualification::new_dns_token_verified,
                                          &Qualification::profile_isolated};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto flag = json::as_bool(*(*slots)[i]);
    if (!flag) return pass_error<Qualification>(flag);
    out.*members[i] = *flag;
  }
  return out;
}

Result<Snapshot> read_snapshot(const json::Value& v) {
  static constexpr std::array<json::Field, 11> kFields = {{{"desired"},
                                                           {"applied", false},
                                                           {"profile_id", false},
                                                           {"revision", false},
                                                           {"expires_at", false},
                                                           {"status"},
                                                           {"active"},
                                                           {"available"},
                                                           {"error", false},
                                                           {"rotations"},
                                                           {"qualification", false}}};
  // A newer service may report more; the array form may leave `qualification` off its end.
  auto slots = json::read_record(v, kFields, {.unknown = json::UnknownKeys::skip, .min_array = 10});
  if (!slots) return pass_error<Snapshot>(slots);
  const auto& s = *slots;
  Snapshot out;
  // The slot numbers are positions in kFields. Slots 2, 4 and 8 are all optional texts and 6 and 7
  // both bools, so a wrong number among them would compile and quietly swap members.
  VUVO_READ_INTO(out.desired, read_categories(*s[0]));
  VUVO_READ_INTO(out.applied, read_optional<Categories>(s[1], read_categories));
  VUVO_READ_INTO(out.profile_id, read_optional<std::string>(s[2], read_text));
  VUVO_READ_INTO(out.revision, read_optional<std::uint64_t>(s[3], json::as_u64));
  VUVO_READ_INTO(out.expires_at, read_optional<std::string>(s[4], read_text));
  VUVO_READ_INTO(out.status, read_status(*s[5]));
  VUVO_READ_INTO(out.active, json::as_bool(*s[6]));
  VUVO_READ_INTO(out.available, json::as_bool(*s[7]));
  VUVO_READ_INTO(out.error, read_optional<std::string>(s[8], read_text));
  VUVO_READ_INTO(out.rotations, json::as_u64(*s[9]));
  VUVO_READ_INTO(out.qualification, read_optional<Qualification>(s[10], read_qualification));
  return out;
}

}  // namespace vuvo
