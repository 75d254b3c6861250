/*
 * Holds the firewall's providers, sublayers and filters as plain data, stores them as JSON, and
 * turns the filters into nftables batches for the table inet vuvo. parse rebuilds a State from a
 * stored document, read_journal and replay bring it forward with the records that encode_record
 * framed, and apply_change makes one change while checking keys and links. For the live table,
 * render_with_shape writes it whole, while render_changes and render_touched write just the
 * difference. The generation ties these forms together: it stands in the document, in the journal
 * records and in the name of an empty chain.
 */
#include "platform/linux/firewall_state.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <optional>
#include <set>
#include <utility>

#include "support/hex.h"
#include "support/json.h"

namespace vuvo::platform {

// ---- keys, names and condition builders ----------------------------------------------------------

std::optional<Guid> Guid::parse(std::string_view text) {
  // Braces are optional but must come as a pair: 38 characters with both lose the outer two and
  // leave 36, while a key with a single brace has 37 and fails the length check below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes are required at these four places and refused elsewhere, so 32 of the 36 characters
    // reach the hex decoder.
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position != (text[i] == '-')) return std::nullopt;
    if (!dash_position) digits += text[i];
  }
  auto bytes = from_hex(digits);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  Guid g;
  std::copy(bytes->begin(), bytes->end(), g.bytes.begin());
  return g;
}

// The bytes are printed in storage order and in upper case. As '0' to '9' sort before 'A' to 'F'
// in ASCII and the dashes stand at fixed places, two keys compare as text the way their bytes do.
// runs_before relies on this when it compares rule keys.
std::string Guid::to_string() const {
  std::string hex = to_hex(bytes);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20) + "}";
}

namespace {

// The comparison is exact and case-sensitive. An unlisted name gives nullopt, which the readers
// below turn into kInvalidData.
template <class E, std::size_t N>
std::optional<E> from_table(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view name) {
  for (const auto& [value, text] : table)
    if (text == name) return value;
  return std::nullopt;
}

// A value without a row gives an empty view, and an empty name would not read back, so a new
// enumerator needs its row in the table.
template <class E, std::size_t N>
std::string_view to_table(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  return {};
}

// These names are both written to and read from the stored form, so changing one makes documents
// and journal records with the old name fail to read.
constexpr std::array<std::pair<Layer, std::string_view>, 6> kLayers{{
    {Layer::ale_auth_connect_v4, "FWPM_LAYER_ALE_AUTH_CONNECT_V4"},
    {Layer::ale_auth_connect_v6, "FWPM_LAYER_ALE_AUTH_CONNECT_V6"},
    {Layer::outbound_ippacket_v4, "FWPM_LAYER_OUTBOUND_IPPACKET_V4"},
    {Layer::outbound_ippacket_v6, "FWPM_LAYER_OUTBOUND_IPPACKET_V6"},
    {Layer::inbound_transport_v4, "FWPM_LAYER_INBOUND_TRANSPORT_V4"},
    {Layer::outbound_transport_v4, "FWPM_LAYER_OUTBOUND_TRANSPORT_V4"},
}};

constexpr std::array<std::pair<ConditionField, std::string_view>, 8> kFields{{
    {ConditionField::ip_remote_address, "FWPM_CONDITION_IP_REMOTE_ADDRESS"},
    {ConditionField::ip_remote_port, "FWPM_CONDITION_IP_REMOTE_PORT"},
    {ConditionField::ip_local_port, "FWPM_CONDITION_IP_LOCAL_PORT"},
    {ConditionField::ip_protocol, "FWPM_CONDITION_IP_PROTOCOL"},
    {ConditionField::ale_app_id, "FWPM_CONDITION_ALE_APP_ID"},
    {ConditionField::ip_local_interface, "FWPM_CONDITION_IP_LOCAL_INTERFACE"},
    {ConditionField::interface_index, "FWPM_CONDITION_INTERFACE_INDEX"},
    {ConditionField::flags, "FWPM_CONDITION_FLAGS"},
}};

constexpr std::array<std::pair<MatchType, std::string_view>, 3> kMatches{{
    {MatchType::equal, "FWP_MATCH_EQUAL"},
    {MatchType::not_equal, "FWP_MATCH_NOT_EQUAL"},
    {MatchType::flags_all_set, "FWP_MATCH_FLAGS_ALL_SET"},
}};

}  // namespace

std::string_view layer_name(Layer layer) { return to_table(kLayers, layer); }
std::optional<Layer> layer_from_name(std::string_view name) { return from_table(kLayers, name); }
std::string_view condition_field_name(ConditionField field) { return to_table(kFields, field); }
std::optional<ConditionField> condition_field_from_name(std::string_view name) {
  return from_table(kFields, name);
}
std::string_view match_type_name(MatchType match) { return to_table(kMatches, match); }
std::optional<MatchType> match_type_from_name(std::string_view name) { return from_table(kMatches, name); }

// The address travels in the condition's number as a 32-bit value, and render_rule turns it back
// with Ipv4::from_u32.
Condition Condition::remote_address(Ipv4 address, MatchType match) {
  return {ConditionField::ip_remote_address, match, address.to_u32(), {}};
}
Condition Condition::remote_port(std::uint16_t port) {
  return {ConditionField::ip_remote_port, MatchType::equal, port, {}};
}
Condition Condition::local_port(std::uint16_t port) {
  return {ConditionField::ip_local_port, MatchType::equal, port, {}};
}
Condition Condition::protocol(std::uint8_t protocol) {
  return {ConditionField::ip_protocol, MatchType::equal, protocol, {}};
}
// An application is the one condition whose value lies in app_id. Its number stays 0 and
// filter_record does not write it.
Condition Condition::app(const AppId& id) { return {ConditionField::ale_app_id, MatchType::equal, 0, id}; }
Condition Condition::local_interface(std::uint64_t luid, MatchType match) {
  return {ConditionField::ip_local_interface, match, luid, {}};
}
Condition Condition::interface_index(std::uint32_t index, MatchType match) {
  return {ConditionField::interface_index, match, index, {}};
}
Condition Condition::flags_all_set(std::uint32_t flags) {
  return {ConditionField::flags, MatchType::flags_all_set, flags, {}};
}

namespace fwstate {

// The pointer leads into the vector, so adding or erasing providers can leave it dangling; use it
// before changing the state. The same holds for the two searches below.
const Provider* State::find_provider(const Guid& key) const {
  for (const auto& p : providers)
    if (p.key == key) return &p;
  return nullptr;
}
const Sublayer* State::find_sublayer(const Guid& key) const {
  for (const auto& s : sublayers)
    if (s.key == key) return &s;
  return nullptr;
}
const Filter* State::find_filter(const Guid& key) const {
  for (const auto& f : filters)
    if (f.key == key) return &f;
  return nullptr;
}

// ---- file form ------------------------------------------------------------------------------------

namespace {

// The names here must match the field list in read_provider, and likewise for the sublayer and
// filter records and their readers. encode_record uses the same three functions, so the document
// and the journal share one form.
json::Record provider_record(const Provider& p) {
  return {{"key", p.key.to_string()}, {"name", p.name}, {"flags", p.flags}};
}

json::Record sublayer_record(const Sublayer& s) {
  return {{"key", s.key.to_string()},
          {"name", s.name},
          {"flags", s.flags},
          {"provider", s.provider.to_string()},
          {"weight", s.weight}};
}

json::Record filter_record(const Filter& f) {
  json::Record conditions = json::Record::array();
  for (const auto& c : f.conditions) {
    json::Record entry{{"field", condition_field_name(c.field)}, {"match", match_type_name(c.match)}};
    // An entry holds app_id or value but not both; read_condition refuses an entry with both or
    // with neither.
    if (c.field == ConditionField::ale_app_id)
      entry["app_id"] = to_hex({reinterpret_cast<const std::uint8_t*>(c.app_id.bytes.data()), c.app_id.bytes.size()});
    else
      entry["value"] = c.number;
    conditions.push_back(std::move(entry));
  }
  return {{"key", f.key.to_string()},
          {"name", f.name},
          {"flags", f.flags},
          {"provider", f.provider.to_string()},
          {"layer", layer_name(f.layer)},
          {"sublayer", f.sublayer.to_string()},
          {"action", static_cast<std::uint32_t>(f.action)},
          {"weight", f.weight},
          {"conditions", std::move(conditions)}};
}

}  // namespace

// Objects are written in the order of the vectors and parse pushes them back in that order, so a
// round trip keeps it.
std::string serialize(const State& state) {
  json::Record providers = json::Record::array();
  for (const auto& p : state.providers) providers.push_back(provider_record(p));
  json::Record sublayers = json::Record::array();
  for (const auto& s : state.sublayers) sublayers.push_back(sublayer_record(s));
  json::Record filters = json::Record::array();
  for (const auto& f : state.filters) filters.push_back(filter_record(f));
  // parse accepts version 1 alone, so a changed layout needs a new number here together with a
  // reader that knows it.
  json::Record doc{{"version", 1},
                   {"generation", state.generation},
                   {"providers", std::move(providers)},
                   {"sublayers", std::move(sublayers)},
                   {"filters", std::move(filters)}};
  return json::dump(doc) + "\n";
}

namespace {

using json::Field;

// Folds whatever error a json helper reports into kInvalidData, so callers of parse and
// read_journal see one code for malformed input.
template <class T>
FwResult<T> need(Result<T> r) {
  if (!r) return std::unexpected(fwcode::kInvalidData);
  return std::move(*r);
}

FwResult<Guid> read_guid(const json::Value& v) {
  auto text = need(json::as_string(v));
  if (!text) return std::unexpected(text.error());
  auto g = Guid::parse(*text);
  if (!g) return std::unexpected(fwcode::kInvalidData);
  return *g;
}

FwResult<std::string> read_text(const json::Value& v) {
  auto text = need(json::as_string(v));
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

// Returns the error from the enclosing function, or declares var with the value moved out. It
// expands to several statements and declares two names, so it needs braces inside a switch case,
// cannot be the lone body of an if, and var must be new in its scope.
#define FW_TRY(var, expr)            \
  auto var##_r = (expr);             \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// The slots of the result follow the order of fields, which is why the readers index them by
// number, and an absent optional field is a null slot. Reordering a field list means renumbering
// its uses of s.
FwResult<std::vector<const json::Value*>> record(const json::Value& v, std::span<const Field> fields) {
  if (!v.is_object()) return std::unexpected(fwcode::kInvalidData);
  return need(json::read_record(v, fields));
}

FwResult<Condition> read_condition(const json::Value& v) {
  // Which of the last two fields is needed depends on the condition's field, so both are optional
  // here and the checks below require exactly one of them.
  static constexpr Field kF[] = {{"field"}, {"match"}, {"value", false}, {"app_id", false}};
  FW_TRY(s, record(v, kF));
  FW_TRY(field_name, read_text(*s[0]));
  FW_TRY(match_name, read_text(*s[1]));
  auto field = condition_field_from_name(field_name);
  auto match = match_type_from_name(match_name);
  if (!field || !match) return std::unexpected(fwcode::kInvalidData);
  Condition c;
  c.field = *field;
  c.match = *match;
  if (c.field == ConditionField::ale_app_id) {
    if (!s[3] || s[2]) return std::unexpected(fwcode::kInvalidData);
    FW_TRY(hex, read_text(*s[3]));
    auto bytes = from_hex(hex);
    if (!bytes) return std::unexpected(fwcode::kInvalidData);
    c.app_id.bytes.assign(bytes->begin(), bytes->end());
  } else {
    if (!s[2] || s[3]) return std::unexpected(fwcode::kInvalidData);
    FW_TRY(n, need(json::as_u64(*s[2])));
    c.number = n;
  }
  return c;
}

FwResult<Filter> read_filter(const json::Value& v) {
  static constexpr Field kF[] = {{"key"},      {"name"},   {"flags"},  {"provider"},  {"layer"},
                                 {"sublayer"}, {"action"}, {"weight"}, {"conditions"}};
  FW_TRY(s, record(v, kF));
  Filter f;
  FW_TRY(key, read_guid(*s[0]));
  FW_TRY(name, read_text(*s[1]));
  FW_TRY(flags, need(json::as_u32(*s[2])));
  FW_TRY(provider, read_guid(*s[3]));
  FW_TRY(layer_text, read_text(*s[4]));
  FW_TRY(sublayer, read_guid(*s[5]));
  FW_TRY(action, need(json::as_u32(*s[6])));
  FW_TRY(weight, need(json::as_u8(*s[7])));
  auto layer = layer_from_name(layer_text);
  // The number is cast to Action further down, so just these two values may pass. The array test
  // has to come before the loop over the conditions.
  if (!layer || (action != 0x1001 && action != 0x1002) || !s[8]->is_array())
    return std::unexpected(fwcode::kInvalidData);
  f.key = key;
  f.name = std::move(name);
  f.flags = flags;
  f.provider = provider;
  f.layer = *layer;
  f.sublayer = sublayer;
  f.action = static_cast<Action>(action);
  f.weight = weight;
  for (const auto& c : *s[8]) {
    FW_TRY(condition, read_condition(c));
    f.conditions.push_back(std::move(condition));
  }
  return f;
}

FwResult<Provider> read_provider(const json::Value& v) {
  static constexpr Field kF[] = {{"key"}, {"name"}, {"flags"}};
  FW_TRY(s, record(v, kF));
  FW_TRY(key, read_guid(*s[0]));
  FW_TRY(name, read_text(*s[1]));
  FW_TRY(flags, need(json::as_u32(*s[2])));
  return Provider{key, std::move(name), flags};
}

FwResult<Sublayer> read_sublayer(const json::Value& v) {
  static constexpr Field kF[] = {{"key"}, {"name"}, {"flags"}, {"provider"}, {"weight"}};
  FW_TRY(s, record(v, kF));
  FW_TRY(key, read_guid(*s[0]));
  FW_TRY(name, read_text(*s[1]));
  FW_TRY(flags, need(json::as_u32(*s[2])));
  FW_TRY(provider, read_guid(*s[3]));
  FW_TRY(weight, need(json::as_u16(*s[4])));
  return Sublayer{key, std::move(name), flags, provider, weight};
}

// encode_record writes these names and read_change looks them up, so a renamed kind makes existing
// journal records unreadable.
constexpr std::array<std::pair<Change::Kind, std::string_view>, 6> kChangeKinds{{
    {Change::Kind::add_provider, "add_provider"},
    {Change::Kind::add_sublayer, "add_sublayer"},
    {Change::Kind::add_filter, "add_filter"},
    {Change::Kind::delete_provider, "delete_provider"},
    {Change::Kind::delete_sublayer, "delete_sublayer"},
    {Change::Kind::delete_filter, "delete_filter"},
}};

// {"op": kind, "object": record} for an addition, {"op": kind, "key": key} for a deletion.
FwResult<Change> read_change(const json::Value& v) {
  static constexpr Field kF[] = {{"op"}, {"object", false}, {"key", false}};
  FW_TRY(s, record(v, kF));
  FW_TRY(op, read_text(*s[0]));
  const auto kind = from_table(kChangeKinds, op);
  if (!kind) return std::unexpected(fwcode::kInvalidData);
  Change c;
  c.kind = *kind;
  const bool adds = *kind == Change::Kind::add_provider || *kind == Change::Kind::add_sublayer ||
                    *kind == Change::Kind::add_filter;
  // An addition must have an object and no key, a deletion the reverse. For add_filter with both
  // fields, adds is true and s[2] is set, so the second comparison holds and the record is
  // refused.
  if (adds != (s[1] != nullptr) || adds == (s[2] != nullptr)) return std::unexpected(fwcode::kInvalidData);
  switch (*kind) {
    case Change::Kind::add_provider: {
      FW_TRY(p, read_provider(*s[1]));
      c.provider = std::move(p);
      break;
    }
    case Change::Kind::add_sublayer: {
      FW_TRY(l, read_sublayer(*s[1]));
      c.sublayer = std::move(l);
      break;
    }
    case Change::Kind::add_filter: {
      FW_TRY(f, read_filter(*s[1]));
      c.filter = std::move(f);
      break;
    }
    // The kinds left are the three deletions. The check above has made sure that s[2] is set for
    // them.
    default: {
      FW_TRY(key, read_guid(*s[2]));
      c.key = key;
    }
  }
  return c;
}

// CRC-32 (the IEEE polynomial, reflected), enough to tell a torn or zero-filled record from a whole one.
std::uint32_t crc32(std::string_view data) {
  // Built once, on the first call. Entry i is the remainder of the single byte i after eight
  // shifts: 0x80 shifts down to 1 in seven steps, and the eighth turns it into 0xEDB88320.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // The register starts with all bits set and is inverted at the end. An empty input therefore
  // gives 0, which is why read_journal has to refuse a zero length by itself.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Lowest byte first, whatever the byte order of the machine: 258 becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The view must hold at least four bytes. Going through unsigned char keeps a byte of 0x80 or more
// from being sign-extended over the higher ones.
std::uint32_t get_u32(std::string_view at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(at[static_cast<std::size_t>(i)])} << (8 * i);
  return v;
}

// Four bytes of payload length, then four bytes of checksum over the payload.
constexpr std::size_t kFrameHeader = 8;

}  // namespace

FwResult<State> parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(fwcode::kInvalidData);
  static constexpr Field kTop[] = {{"version"}, {"generation"}, {"providers"}, {"sublayers"}, {"filters"}};
  FW_TRY(top, record(*doc, kTop));
  FW_TRY(version, need(json::as_u32(*top[0])));
  FW_TRY(generation, need(json::as_u64(*top[1])));
  if (version != 1 || !top[2]->is_array() || !top[3]->is_array() || !top[4]->is_array())
    return std::unexpected(fwcode::kInvalidData);
  // Filled locally and returned at the end, so a bad entry anywhere gives an error and not a
  // half-read state.
  State state;
  state.generation = generation;
  for (const auto& p : *top[2]) {
    FW_TRY(provider, read_provider(p));
    state.providers.push_back(std::move(provider));
  }
  for (const auto& l : *top[3]) {
    FW_TRY(sublayer, read_sublayer(l));
    state.sublayers.push_back(std::move(sublayer));
  }
  for (const auto& f : *top[4]) {
    FW_TRY(filter, read_filter(f));
    state.filters.push_back(std::move(filter));
  }
  return state;
}

// The tests of a case come before its one modification, so a refused change leaves the state as it
// was. Additions must arrive in the order provider, sublayer, filter, because the objects they
// refer to have to exist already; deletions go the other way round. The generation is left alone,
// and replay moves it after a whole record.
WinCode apply_change(State& s, const Change& c) {
  switch (c.kind) {
    case Change::Kind::add_provider:
      if (s.find_provider(c.provider.key)) return fwcode::kAlreadyExists;
      s.providers.push_back(c.provider);
      return fwcode::kSuccess;
    case Change::Kind::add_sublayer:
      if (s.find_sublayer(c.sublayer.key)) return fwcode::kAlreadyExists;
      if (!s.find_provider(c.sublayer.provider)) return fwcode::kProviderNotFound;
      s.sublayers.push_back(c.sublayer);
      return fwcode::kSuccess;
    case Change::Kind::add_filter:
      if (s.find_filter(c.filter.key)) return fwcode::kAlreadyExists;
      if (!s.find_provider(c.filter.provider)) return fwcode::kProviderNotFound;
      if (!s.find_sublayer(c.filter.sublayer)) return fwcode::kSublayerNotFound;
      s.filters.push_back(c.filter);
      return fwcode::kSuccess;
    case Change::Kind::delete_provider: {
      if (!s.find_provider(c.key)) return fwcode::kProviderNotFound;
      // A provider may be named by sublayers and by filters, so both lists are searched. Erasing
      // it while in use would leave them pointing at a key that find_provider no longer finds.
      const bool used =
          std::any_of(s.sublayers.begin(), s.sublayers.end(), [&](auto& l) { return l.provider == c.key; }) ||
          std::any_of(s.filters.begin(), s.filters.end(), [&](auto& f) { return f.provider == c.key; });
      if (used) return fwcode::kInUse;
      std::erase_if(s.providers, [&](auto& p) { return p.key == c.key; });
      return fwcode::kSuccess;
    }
    case Change::Kind::delete_sublayer:
      if (!s.find_sublayer(c.key)) return fwcode::kSublayerNotFound;
      if (std::any_of(s.filters.begin(), s.filters.end(), [&](auto& f) { return f.sublayer == c.key; }))
        return fwcode::kInUse;
      std::erase_if(s.sublayers, [&](auto& l) { return l.key == c.key; });
      return fwcode::kSuccess;
    case Change::Kind::delete_filter:
      if (!s.find_filter(c.key)) return fwcode::kFilterNotFound;
      std::erase_if(s.filters, [&](auto& f) { return f.key == c.key; });
      return fwcode::kSuccess;
  }
  // Reached when kind holds a value outside the cases above.
  return fwcode::kInvalidParameter;
}

// Builds one journal frame: length, checksum, then the JSON payload. The changes keep their order,
// since replay applies them in turn and a filter may depend on a provider added earlier in the
// same record.
std::string encode_record(std::uint64_t generation, const std::vector<Change>& changes) {
  json::Record list = json::Record::array();
  for (const auto& c : changes) {
    json::Record entry{{"op", to_table(kChangeKinds, c.kind)}};
    switch (c.kind) {
      case Change::Kind::add_provider: entry["object"] = provider_record(c.provider); break;
      case Change::Kind::add_sublayer: entry["object"] = sublayer_record(c.sublayer); break;
      case Change::Kind::add_filter: entry["object"] = filter_record(c.filter); break;
      // A deletion carries just the key. What the object was must be looked up in the state or in
      // earlier changes, as must_reach_disk does.
      default: entry["key"] = c.key.to_string();
    }
    list.push_back(std::move(entry));
  }
  const std::string payload = json::dump(json::Record{{"generation", generation}, {"changes", std::move(list)}});
  std::string frame;
  frame.reserve(kFrameHeader + payload.size());
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  put_u32(frame, crc32(payload));
  frame += payload;
  return frame;
}

// Tells two kinds of damage apart. A tail that is cut short or fails its checksum ends the reading
// quietly, and the records before it are returned. A payload whose checksum is right but whose
// content does not read makes the whole call fail with kInvalidData.
FwResult<JournalRead> read_journal(std::string_view bytes) {
  JournalRead out;
  std::size_t at = 0;
  // at does not pass the end of bytes, so the subtraction cannot wrap. A remainder of fewer than 8
  // bytes cannot hold a header and ends the loop.
  while (bytes.size() - at >= kFrameHeader) {
    const std::uint32_t length = get_u32(bytes.substr(at));
    const std::uint32_t sum = get_u32(bytes.substr(at + 4));
    // A zero-filled header has length 0 and sum 0, which would match the checksum of an empty
    // payload, so length 0 is refused outright. The last test catches a cut record: a header that
    // says 100 with 60 bytes behind it stops here, before substr could return a short payload.
    if (length == 0 || length > kMaxRecordBytes || bytes.size() - at - kFrameHeader < length) break;
    const std::string_view payload = bytes.substr(at + kFrameHeader, length);
    if (crc32(payload) != sum) break;
    auto doc = json::parse(payload);
    if (!doc) return std::unexpected(fwcode::kInvalidData);
    static constexpr Field kF[] = {{"generation"}, {"changes"}};
    FW_TRY(s, record(*doc, kF));
    FW_TRY(generation, need(json::as_u64(*s[0])));
    if (!s[1]->is_array()) return std::unexpected(fwcode::kInvalidData);
    JournalRecord rec;
    rec.generation = generation;
    for (const auto& c : *s[1]) {
      FW_TRY(change, read_change(c));
      rec.changes.push_back(std::move(change));
    }
    out.records.push_back(std::move(rec));
    at += kFrameHeader + length;
    // Moves on just after a record has been read in full, so it marks where the intact part of the
    // journal ends.
    out.valid_end = at;
  }
  return out;
}

// Brings the state forward one generation per record. With the state at 7, records 6 and 7 are
// skipped, 8 and 9 are applied and the state ends at 9; 7 followed directly by 9 is a gap and
// gives kInvalidData. After a failure the state may hold part of a record's changes under the old
// generation.
WinCode replay(State& state, const std::vector<JournalRecord>& records) {
  for (const auto& rec : records) {
    // The state may already contain the first records of the journal, and applying them again
    // would fail with kAlreadyExists or a not-found code.
    if (rec.generation <= state.generation) continue;
    if (rec.generation != state.generation + 1) return fwcode::kInvalidData;
    for (const auto& c : rec.changes)
      if (apply_change(state, c) != fwcode::kSuccess) return fwcode::kInvalidData;
    state.generation = rec.generation;
  }
  return fwcode::kSuccess;
}

// Decides whether losing this transaction in a crash would matter, and stops at the first change
// that does. Adding a persistent block or deleting a persistent permit gives true; adding a
// persistent permit alone gives false. base must be the state before these changes, as deleted
// objects are looked up there.
bool must_reach_disk(const std::vector<Change>& changes, const State& base) {
  // One of the two bits is enough to make a filter outlive a restart.
  constexpr std::uint32_t kKeptFilter = kFilterFlagPersistent | kFilterFlagBoottime;
  // What a deleted object was: the latest add of that key in this transaction, else the committed
  // object. One that cannot be found counts as kept and as anything (the safe side).
  struct Deleted {
    std::uint32_t flags = 0;
    std::optional<Action> action;  // filters only
  };
  auto deleted = [&](std::size_t at, Change::Kind add_kind) -> std::optional<Deleted> {
    const Change& del = changes[at];
    // Walks back from the change before the deletion, so the latest add of the key wins. If a
    // transaction adds a persistent permit and then deletes it, the add passes as harmless, but
    // the deletion finds that add's flags and action and gives true.
    for (std::size_t i = at; i-- > 0;) {
      const Change& c = changes[i];
      if (c.kind != add_kind) continue;
      if (add_kind == Change::Kind::add_provider && c.provider.key == del.key) return Deleted{c.provider.flags, {}};
      if (add_kind == Change::Kind::add_sublayer && c.sublayer.key == del.key) return Deleted{c.sublayer.flags, {}};
      if (add_kind == Change::Kind::add_filter && c.filter.key == del.key) return Deleted{c.filter.flags, c.filter.action};
    }
    if (add_kind == Change::Kind::add_provider)
      if (const auto* p = base.find_provider(del.key)) return Deleted{p->flags, {}};
    if (add_kind == Change::Kind::add_sublayer)
      if (const auto* l = base.find_sublayer(del.key)) return Deleted{l->flags, {}};
    if (add_kind == Change::Kind::add_filter)
      if (const auto* f = base.find_filter(del.key)) return Deleted{f->flags, f->action};
    return std::nullopt;
  };
  // A kept filter whose change, if lost, leaves the restarted machine at most as open as the
  // transaction meant: a persistent permit added (lost, it is missing) or a persistent block deleted
  // (lost, it is still there). Boot-time filters rule the boot phase on their own and always go to
  // disk, whatever their action.
  auto lost_only_stricter = [](std::uint32_t flags, std::optional<Action> action, bool added) {
    if (flags & kFilterFlagBoottime) return false;
    // A missing action compares unequal to both values, so it counts as a change that matters.
    return action == (added ? Action::permit : Action::block);
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    switch (c.kind) {
      case Change::Kind::add_provider:
        if (c.provider.flags & kObjectFlagPersistent) return true;
        break;
      case Change::Kind::add_sublayer:
        if (c.sublayer.flags & kObjectFlagPersistent) return true;
        break;
      case Change::Kind::add_filter:
        if ((c.filter.flags & kKeptFilter) && !lost_only_stricter(c.filter.flags, c.filter.action, true)) return true;
        break;
      case Change::Kind::delete_provider: {
        const auto d = deleted(i, Change::Kind::add_provider);
        // Providers and sublayers have no action to weigh, so the persistent flag alone decides
        // for them.
        if (!d || (d->flags & kObjectFlagPersistent)) return true;
        break;
      }
      case Change::Kind::delete_sublayer: {
        const auto d = deleted(i, Change::Kind::add_sublayer);
        if (!d || (d->flags & kObjectFlagPersistent)) return true;
        break;
      }
      case Change::Kind::delete_filter: {
        const auto d = deleted(i, Change::Kind::add_filter);
        if (!d || ((d->flags & kKeptFilter) && !lost_only_stricter(d->flags, d->action, false))) return true;
        break;
      }
    }
  }
  return false;
}

// ---- rendering ------------------------------------------------------------------------------------

namespace {

// Ties a layer to its nftables base chain. On one hook the lower priority runs first and a drop is
// final, while a packet accepted in one chain still meets the later ones. The row order in kChains
// counts too: the table is written in it and chain_rank sorts by it.
struct LayerChain {
  Layer layer;
  std::string_view chain;
  std::string_view hook;
  int priority;
  std::string_view family;  // nfproto
  bool connect;             // ALE connect: only the originating direction of a flow
  bool inbound;
};

// ALE connect sees the packets of flows this machine opens (so the replies of flows opened to it
// pass), the transport and IP-packet layers see every packet of their direction.
constexpr std::array<LayerChain, 6> kChains{{
    {Layer::ale_auth_connect_v4, "ale_connect_v4", "output", 0, "ipv4", true, false},
    {Layer::ale_auth_connect_v6, "ale_connect_v6", "output", 0, "ipv6", true, false},
    {Layer::outbound_transport_v4, "outbound_transport_v4", "output", 5, "ipv4", false, false},
    {Layer::outbound_ippacket_v4, "outbound_ippacket_v4", "output", 10, "ipv4", false, false},
    {Layer::outbound_ippacket_v6, "outbound_ippacket_v6", "output", 10, "ipv6", false, false},
    {Layer::inbound_transport_v4, "inbound_transport_v4", "input", 0, "ipv4", false, true},
}};

// A boot-time filter acts in the boot phase alone. The others, unless disabled, act in both
// phases.
bool acts(const Filter& f, bool boot_phase) {
  if (f.flags & kFilterFlagDisabled) return false;
  if ((f.flags & kFilterFlagBoottime) && !boot_phase) return false;
  return true;
}

// One filter as one rule; nullopt when its conditions can never match (the rule is left out).
FwResult<std::optional<std::string>> render_rule(const Filter& f, const std::string& key, const LayerChain& chain,
                                                 const RenderContext& context) {
  // Conditions become matches on one line, so they must hold together. A remote port 443 on an
  // outbound chain, with no protocol given, becomes: meta l4proto { tcp, udp } th dport 443, then
  // the verdict and the key as comment.
  std::string rule;
  auto add = [&rule](std::string part) {
    rule += part;
    rule += ' ';
  };
  const bool v6 = chain.family == "ipv6";
  const char* iface = chain.inbound ? "iif" : "oif";
  bool has_protocol = false, has_port = false;
  for (const auto& c : f.conditions) {
    if (c.field == ConditionField::ip_protocol) has_protocol = true;
    if (c.field == ConditionField::ip_remote_port || c.field == ConditionField::ip_local_port) has_port = true;
  }
  // th reads the port's place in whatever transport header follows, so without this match the
  // bytes of another protocol, such as ICMP, could pass for a port. A filter that names a protocol
  // brings its own match.
  if (has_port && !has_protocol) add("meta l4proto { tcp, udp }");
  for (const auto& c : f.conditions) {
    const char* op = c.match == MatchType::not_equal ? "!= " : "";
    switch (c.field) {
      case ConditionField::ip_remote_address:
        if (v6) return std::optional<std::string>{};  // an IPv4 value never matches an IPv6 packet
        // Remote means the source on an inbound chain and the destination on an outbound one; the
        // ports below switch sides in the same way.
        add(std::string("ip ") + (chain.inbound ? "saddr " : "daddr ") + op +
            Ipv4::from_u32(static_cast<std::uint32_t>(c.number)).to_string());
        break;
      case ConditionField::ip_remote_port:
        add(std::string("th ") + (chain.inbound ? "sport " : "dport ") + op + std::to_string(c.number));
        break;
      case ConditionField::ip_local_port:
        add(std::string("th ") + (chain.inbound ? "dport " : "sport ") + op + std::to_string(c.number));
        break;
      case ConditionField::ip_protocol:
        add(std::string("meta l4proto ") + op + std::to_string(c.number));
        break;
      case ConditionField::ale_app_id: {
        // An application that cannot be resolved fails the whole rendering. Leaving the condition
        // out would make the rule match traffic of other programs.
        if (!context.app_cgroup) return std::unexpected(fwcode::kNotSupported);
        auto cg = context.app_cgroup(c.app_id);
        if (!cg) return std::unexpected(cg.error());
        add("socket cgroupv2 level " + std::to_string(cg->level) + " " + op + "\"" + cg->path + "\"");
        break;
      }
      case ConditionField::ip_local_interface:
      case ConditionField::interface_index: {
        // Stays empty when the context has no luid_to_index. Linux numbers interfaces from 1, so
        // an index of 0 is treated like a missing one.
        std::optional<std::uint32_t> index;
        if (c.field == ConditionField::interface_index)
          index = static_cast<std::uint32_t>(c.number);
        else if (context.luid_to_index)
          index = context.luid_to_index(c.number);
        if (!index || *index == 0) {
          // No such interface: "equal" never matches, "not equal" always does.
          if (c.match == MatchType::not_equal) break;
          return std::optional<std::string>{};
        }
        // The rule holds the index and not the LUID, so it goes stale when the interface comes
        // back under another index. render_touched renders such filters again for this reason.
        add(std::string("meta ") + iface + " " + op + std::to_string(*index));
        break;
      }
      case ConditionField::flags:
        // This one flag value has a counterpart here. With another value the rule is left out, not
        // written without the condition, which would widen it.
        if (c.number != kConditionFlagIsLoopback) return std::optional<std::string>{};
        add(std::string("meta ") + iface + "name \"lo\"");
        break;
    }
  }
  add(f.action == Action::permit ? "accept" : "drop");
  // The comment ties a rule in the table to its filter. It also makes the text differ between
  // filters with equal conditions, and the text is what the diffs compare.
  rule += "comment \"" + key + "\"";
  return std::optional<std::string>(std::move(rule));
}

}  // namespace

FwResult<std::string> render(const State& state, const RenderContext& context) {
  auto rendered = render_with_shape(state, context);
  if (!rendered) return std::unexpected(rendered.error());
  return std::move(rendered->batch);
}

std::optional<std::uint64_t> generation_of(const TableShape& shape) {
  for (const auto& chain : shape.chains) {
    // The digits of a 64-bit number are at most 20, which with the 4 characters of the prefix
    // makes 24. A bare prefix has no number.
    if (!chain.name.starts_with("gen_") || chain.name.size() == 4 || chain.name.size() > 24) continue;
    std::uint64_t value = 0;
    bool digits = true;
    for (char c : std::string_view(chain.name).substr(4)) {
      // The loop goes on after a bad character, but value is then not used and the search moves to
      // the next chain.
      if (c < '0' || c > '9') digits = false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) return value;
  }
  return std::nullopt;
}

// Produces the batch, the expected shape of the table and the list of rules in one pass, so they
// cannot disagree. With with_batch false the shape and rules are still complete and just the batch
// text is left out. An error from one filter fails the whole call.
FwResult<Rendered> render_with_shape(const State& state, const RenderContext& context, bool with_batch) {
  Rendered result;
  // Deleting a missing table is an error in nft, so it is added first; the pair works whether or
  // not the table exists. nft applies a batch as one transaction, so the old rules give way to the
  // new ones without a gap.
  std::string out = "add table inet vuvo\ndelete table inet vuvo\n";
  // An empty state has no table, hence no generation chain either.
  if (state.empty()) {
    if (with_batch) result.batch = std::move(out);
    return result;
  }
  out += "table inet vuvo {\n";
  // The generation of the store this table came from, read back after a crash in the middle of a
  // commit to learn which of the two stores is in force.
  const std::string gen_chain = "gen_" + std::to_string(state.generation);
  // The chain has no hook, so packets do not pass through it; just its name matters.
  out += "  chain " + gen_chain + " {\n  }\n";
  result.shape.chains.push_back(TableChain{gen_chain, "", 0, "", {}});
  for (const auto& chain : kChains) {
    // The empty string stands for the nfproto line written below, which belongs to no filter. The
    // connect chains get a second one for their ct line, so the shape counts the same rules as the
    // table.
    TableChain shape{std::string(chain.chain), std::string(chain.hook), chain.priority, "accept", {""}};
    if (chain.connect) shape.rules.emplace_back();
    std::vector<const Filter*> members;
    for (const auto& f : state.filters)
      if (f.layer == chain.layer && acts(f, context.boot_phase)) members.push_back(&f);
    // Highest weight first; the first rule that matches decides.
    std::stable_sort(members.begin(), members.end(), [](const Filter* a, const Filter* b) {
      // Equal weights are ordered by key, so the table does not depend on the order in which
      // filters were added. Weights 5, 10 and 10 give the two tens by key, then the five.
      // runs_before must sort the same way.
      if (a->weight != b->weight) return a->weight > b->weight;
      return a->key < b->key;
    });
    out += "  chain " + std::string(chain.chain) + " {\n";
    out += "    type filter hook " + std::string(chain.hook) + " priority " + std::to_string(chain.priority) +
           "; policy accept;\n";
    // An inet table sees both IPv4 and IPv6, so packets of the other family leave the chain before
    // its filters are tried.
    out += "    meta nfproto != " + std::string(chain.family) + " accept\n";
    if (chain.connect) out += "    ct direction reply accept\n";
    for (const Filter* f : members) {
      std::string key = f->key.to_string();
      auto rule = render_rule(*f, key, chain, context);
      if (!rule) return std::unexpected(rule.error());
      // A filter that cannot match is missing from the batch, the shape and the rules alike.
      if (!*rule) continue;
      if (with_batch) {
        out += "    ";
        out += **rule;
        out += '\n';
      }
      // The key is copied here before the next line moves it away. Handle 0 marks a rule that is
      // not yet in the live table.
      shape.rules.push_back(key);
      result.rules.push_back(LiveRule{std::string(chain.chain), std::move(key), std::move(**rule), 0, f->weight});
    }
    out += "  }\n";
    result.shape.chains.push_back(std::move(shape));
  }
  out += "}\n";
  if (with_batch) result.batch = std::move(out);
  // The shape is sorted by chain name, whereas result.rules stays in the order of kChains, which
  // the diffs rely on.
  std::sort(result.shape.chains.begin(), result.shape.chains.end(),
            [](const TableChain& a, const TableChain& b) { return a.name < b.name; });
  return result;
}

namespace {

// Appends the insertions of the rules without a handle to the batch. New rules go before the next
// kept rule of their chain; inserting each one there in turn keeps their own order. With no kept rule
// after them they are appended, also in turn.
void add_new_rules(Changes& changes) {
  // For each rule, the handle of the next kept rule in its chain, or 0 if none follows. The rules
  // of a chain must lie side by side in table order.
  std::vector<std::uint64_t> before(changes.rules.size(), 0);
  // Runs backwards so that a handle passes over the new rules before it. With A new, B new, C kept
  // with handle 7 and D new, A and B get 7 and D gets 0: A and then B go in before C, and D is
  // appended, giving A, B, C, D.
  for (std::size_t i = changes.rules.size(); i-- > 1;)
    if (changes.rules[i].chain == changes.rules[i - 1].chain)
      before[i - 1] = changes.rules[i].handle != 0 ? changes.rules[i].handle : before[i];
  for (std::size_t i = 0; i < changes.rules.size(); ++i) {
    const LiveRule& rule = changes.rules[i];
    if (rule.handle != 0) continue;
    // insert with a position puts the rule before the one with that handle; add without a position
    // puts it at the end of the chain. The new rule keeps handle 0 in the list, as the kernel
    // gives it one when the batch runs.
    changes.batch += before[i] ? "insert rule inet vuvo " + rule.chain + " position " + std::to_string(before[i]) + " "
                               : "add rule inet vuvo " + rule.chain + " ";
    changes.batch += rule.text + "\n";
    ++changes.added;
  }
}

}  // namespace

// Compares the full list of wanted rules with the live ones. live must be in the order in which
// the rules stand in the table, since positions in it are used to judge order. The batch deletes
// first and inserts afterwards, and its positions refer to kept rules, so no insertion names a
// deleted handle.
Changes render_changes(const std::vector<LiveRule>& live, std::uint64_t from, const Rendered& next,
                       std::uint64_t to) {
  Changes changes;
  changes.rules = next.rules;
  std::string& out = changes.batch;
  // Swapping the marker chain in the same batch as the rules means that the table cannot show a
  // generation whose rules it does not hold. When both are equal, the chain stays.
  if (from != to) {
    changes.renamed = true;
    out = "delete chain inet vuvo gen_" + std::to_string(from) + "\n";
    out += "add chain inet vuvo gen_" + std::to_string(to) + "\n";
  }
  // A rule is kept when the same filter's rule, word for word, stays in the same chain and keeps its
  // order relative to the other kept ones (a filter deleted and added again with another weight moves).
  // By key: a filter's rule lies in its layer's one chain (the chain is compared below).
  std::unordered_map<std::string_view, std::size_t> live_at;
  // The map's keys are views into live, which is not changed while the map is in use.
  live_at.reserve(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) live_at.emplace(live[i].key, i);
  std::vector<bool> live_kept(live.size(), false);
  std::optional<std::size_t> last_kept;
  std::string_view last_chain;
  for (auto& rule : changes.rules) {
    // Order matters within a chain only, so the comparison starts afresh at each new one.
    if (rule.chain != last_chain) last_kept.reset(), last_chain = rule.chain;
    const auto at = live_at.find(rule.key);
    // With A, B, C live and B, A, C wanted, B is kept at position 1. A lies at 0, before it, and
    // is not kept, then C is kept at 2. A is deleted and inserted again before C, which gives the
    // wanted order.
    if (at == live_at.end() || live[at->second].chain != rule.chain || live[at->second].text != rule.text ||
        (last_kept && at->second < *last_kept))
      continue;
    rule.handle = live[at->second].handle;
    live_kept[at->second] = true;
    last_kept = at->second;
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (live_kept[i]) continue;
    out += "delete rule inet vuvo " + live[i].chain + " handle " + std::to_string(live[i].handle) + "\n";
    ++changes.deleted;
  }
  add_new_rules(changes);
  return changes;
}

namespace {

// An unknown chain ranks after the known ones.
std::size_t chain_rank(std::string_view chain) {
  for (std::size_t i = 0; i < kChains.size(); ++i)
    if (kChains[i].chain == chain) return i;
  return kChains.size();
}

// The order of a table's rules: chain by chain as the table lists them, within a chain the highest
// weight first and ties by key (whose text sorts as the key's bytes do).
bool runs_before(const LiveRule& a, const LiveRule& b) {
  // This has to give the order in which render_with_shape lists rules, because render_touched runs
  // binary searches on live with it.
  const std::size_t ra = chain_rank(a.chain), rb = chain_rank(b.chain);
  if (ra != rb) return ra < rb;
  if (a.weight != b.weight) return a.weight > b.weight;
  return a.key < b.key;
}

}  // namespace

// Renders a single filter the way render_with_shape would. An empty result, as opposed to an
// error, means that the filter has no rule now: it does not act in this phase, cannot match, or
// has a layer without a chain.
FwResult<std::optional<LiveRule>> render_filter(const Filter& f, const RenderContext& context) {
  for (const auto& chain : kChains) {
    if (chain.layer != f.layer) continue;
    if (!acts(f, context.boot_phase)) return std::optional<LiveRule>{};
    std::string key = f.key.to_string();
    auto rule = render_rule(f, key, chain, context);
    if (!rule) return std::unexpected(rule.error());
    if (!*rule) return std::optional<LiveRule>{};
    return std::optional<LiveRule>(LiveRule{std::string(chain.chain), std::move(key), std::move(**rule), 0, f.weight});
  }
  return std::optional<LiveRule>{};
}

// Does the work of render_changes without rendering all filters: it handles those named in changes
// and those bound to a LUID, and keeps the other live rules as they are. live must be the rules of
// base in runs_before order, and next must be base with changes applied.
FwResult<Changes> render_touched(std::vector<LiveRule> live, const State& base, const State& next,
                                 std::uint64_t to, const std::vector<Change>& changes,
                                 const RenderContext& context) {
  const std::uint64_t from = base.generation;
  // A set, because a filter deleted and added again in one transaction is named twice but has one
  // live rule to look up.
  std::set<Guid> touched;
  for (const auto& c : changes)
    if (c.kind == Change::Kind::add_filter) touched.insert(c.filter.key);
    else if (c.kind == Change::Kind::delete_filter) touched.insert(c.key);
  std::vector<const Filter*> rendered;
  for (const auto& f : next.filters) {
    const bool by_luid = std::any_of(f.conditions.begin(), f.conditions.end(),
                                     [](const Condition& c) { return c.field == ConditionField::ip_local_interface; });
    // The index behind a LUID can change without a change to the filter, so these are rendered
    // every time. A deleted filter is in touched but not in next, so it gets no fresh rule and its
    // live one goes.
    if (by_luid) touched.insert(f.key);
    if (by_luid || touched.contains(f.key)) rendered.push_back(&f);
  }
  // What each touched filter renders to now.
  std::map<std::string, LiveRule, std::less<>> fresh;
  for (const Filter* f : rendered) {
    auto rule = render_filter(*f, context);
    if (!rule) return std::unexpected(rule.error());
    if (*rule) fresh.emplace((*rule)->key, std::move(**rule));
  }

  Changes out;
  if (from != to) {
    out.renamed = true;
    out.batch = "delete chain inet vuvo gen_" + std::to_string(from) + "\n";
    out.batch += "add chain inet vuvo gen_" + std::to_string(to) + "\n";
  }
  // Where each touched filter's live rule lies: `live` is `base` rendered, in the table's order, so the
  // filter as `base` holds it (its layer's chain, its weight, its key) names the one place its rule can
  // be. Found by search, not by a look at every rule in place.
  std::vector<std::size_t> places;
  for (const auto& key : touched) {
    const Filter* old = base.find_filter(key);
    // A filter that is new in this transaction has no live rule to find.
    if (!old) continue;
    const auto chain = std::find_if(kChains.begin(), kChains.end(), [&](const LayerChain& c) { return c.layer == old->layer; });
    if (chain == kChains.end()) continue;
    // Text and handle can stay blank, as runs_before looks at chain, weight and key alone. The
    // weight must be the old one, since that is where the rule was placed.
    const LiveRule probe{std::string(chain->chain), key.to_string(), {}, 0, old->weight};
    const auto found = std::lower_bound(live.begin(), live.end(), probe, runs_before);
    // lower_bound gives a neighbour when the rule is not there, as for a disabled filter or one
    // whose interface was missing, so key and chain are checked.
    if (found != live.end() && found->key == probe.key && found->chain == probe.chain)
      places.push_back(static_cast<std::size_t>(found - live.begin()));
  }
  // touched runs in key order, not in table order. The erasing pass below needs rising positions.
  std::sort(places.begin(), places.end());
  // A touched rule stays when its filter renders to the same rule, word for word, in the same place;
  // otherwise it goes and the new one (if any) is put in its place.
  std::vector<std::size_t> gone;
  for (const std::size_t i : places) {
    const LiveRule& rule = live[i];
    const auto now = fresh.find(rule.key);
    if (now != fresh.end() && now->second.chain == rule.chain && now->second.text == rule.text &&
        now->second.weight == rule.weight) {
      // Taken out of fresh so that it is not inserted a second time. What remains there after the
      // loop is exactly what has to be added.
      fresh.erase(now);
      continue;
    }
    out.batch += "delete rule inet vuvo " + rule.chain + " handle " + std::to_string(rule.handle) + "\n";
    ++out.deleted;
    gone.push_back(i);
  }
  if (!gone.empty()) {
    // Removes the listed positions in one pass. With gone holding 1 and 3, rules 0 and 2 stay, 1
    // and 3 go, and then the short-circuit stops the counting. The counters live outside the
    // lambda, so copies of it made by the algorithm share them.
    std::size_t next_gone = 0, index = 0;
    std::erase_if(live, [&](const LiveRule&) {
      const bool erase = next_gone < gone.size() && gone[next_gone] == index++;
      if (erase) ++next_gone;
      return erase;
    });
  }
  for (auto& [key, rule] : fresh) {
    // Each insertion keeps live sorted, so the next search holds and the order in which fresh is
    // walked does not matter.
    const auto at = std::upper_bound(live.begin(), live.end(), rule, runs_before);
    live.insert(at, std::move(rule));
  }
  out.rules = std::move(live);
  // Runs once the removed rules are out of the list and the new ones, with handle 0, are in place,
  // so the positions it picks are handles that the deletions above leave alone.
  add_new_rules(out);
  return out;
}

}  // namespace fwstate
}  // namespace vuvo::platform
