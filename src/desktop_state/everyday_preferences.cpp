/*
 * Reads, checks and writes the user's everyday choices as one JSON record. Reading has two stages:
 * read_preferences settles the shape and types, then validate_connect_selection judges how mode,
 * port and locations fit together. load_everyday_preferences runs both and reports a damaged file
 * as an error, using the defaults only when there is no file. Saving runs neither stage, so a
 * selection that was not validated first is written and then refused by the next load.
 */
#include "desktop_state/everyday_preferences.h"

#include <array>

namespace vuvo::desktop {
namespace {

// The order is part of the format: read_preferences picks its slots by index, and the array form
// assigns elements by position. Moving an entry means changing the s[0] to s[7] uses as well.
constexpr std::array<json::Field, 8> kFields = {{{"launchOnStartup", false},
                                                 {"autoConnect", false},
                                                 {"autoReconnect", false},
                                                 {"maximumLeakProtection", false},
                                                 {"locationId", false},
                                                 {"mode", false},
                                                 {"portId", false},
                                                 {"entryLocationId", false}}};

// ASCII ranges are spelled out so that the result does not vary with the locale, as it could with
// isalnum.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The length must match exactly: 28 characters for "loc_" and 29 for "port_", 24 of them after the
// prefix. Testing the size first also keeps the loop's start within the string.
bool is_prefixed_id(const std::string& id, std::string_view prefix) {
  if (id.size() != prefix.size() + 24 || !id.starts_with(prefix)) return false;
  for (std::size_t i = prefix.size(); i < id.size(); ++i) {
    if (!is_id_char(id[i])) return false;
  }
  return true;
}

// Slot absent: keep the default. Present: must be a bool (null refused).
Result<void> read_flag(const json::Value* slot, bool& out) {
  if (slot == nullptr) return {};
  auto b = json::as_bool(*slot);
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

// Absent and null both leave `out` as it was. An empty string counts as present and is stored;
// validate_connect_selection refuses it later for its length.
Result<void> read_optional_text(const json::Value* slot, std::optional<std::string>& out) {
  if (json::is_absent(slot)) return {};
  auto s = json::as_string(*slot);
  if (!s) return std::unexpected(s.error());
  out = std::string(*s);
  return {};
}

}  // namespace

Result<Preferences> read_preferences(const json::Value& v) {
  auto slots = json::read_record(v, kFields, {.min_array = 0});
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  // Starts from the struct's defaults, so an empty object yields autoReconnect true and mode
  // "Automatic".
  Preferences out;
  if (auto r = read_flag(s[0], out.launchOnStartup); !r) return std::unexpected(r.error());
  if (auto r = read_flag(s[1], out.autoConnect); !r) return std::unexpected(r.error());
  if (auto r = read_flag(s[2], out.autoReconnect); !r) return std::unexpected(r.error());
  if (auto r = read_flag(s[3], out.maximumLeakProtection); !r) return std::unexpected(r.error());
  if (auto r = read_optional_text(s[4], out.locationId); !r) return std::unexpected(r.error());
  // Tests the pointer alone, unlike the ids, so a null mode reaches as_string and is refused. Any
  // string passes here; the four permitted names are checked in validate_connect_selection.
  if (s[5] != nullptr) {
    auto mode = json::as_string(*s[5]);
    if (!mode) return std::unexpected(mode.error());
    out.mode = std::string(*mode);
  }
  if (auto r = read_optional_text(s[6], out.portId); !r) return std::unexpected(r.error());
  if (auto r = read_optional_text(s[7], out.entryLocationId); !r) return std::unexpected(r.error());
  return out;
}

std::string preferences_json_text(const Preferences& p) {
  json::Record out = json::Record::object();
  // Writes null for an empty id, which read_optional_text turns back into an empty one, so a saved
  // record reads back equal.
  auto nullable = [](const std::optional<std::string>& v) {
    return v ? json::Record(*v) : json::Record(nullptr);
  };
  out["launchOnStartup"] = p.launchOnStartup;
  out["autoConnect"] = p.autoConnect;
  out["autoReconnect"] = p.autoReconnect;
  out["maximumLeakProtection"] = p.maximumLeakProtection;
  out["locationId"] = nullable(p.locationId);
  out["mode"] = p.mode;
  out["portId"] = nullable(p.portId);
  out["entryLocationId"] = nullable(p.entryLocationId);
  return json::dump(out);
}

bool validate_connect_selection(const Preferences& p) {
  if (p.mode != "UDP" && p.mode != "TCP" && p.mode != "Automatic" && p.mode != "WireGuard") return false;
  if (p.locationId && !is_prefixed_id(*p.locationId, "loc_")) return false;
  if (p.portId && (p.mode != "UDP" || !is_prefixed_id(*p.portId, "port_"))) return false;
  if (p.entryLocationId) {
    if (p.mode != "Automatic" || p.portId || !is_prefixed_id(*p.entryLocationId, "loc_")) return false;
    // Entry and exit are compared only when both are set: an entry without a chosen exit location
    // passes, while the same "loc_" id in both is refused.
    if (p.locationId && *p.locationId == *p.entryLocationId) return false;
  }
  return true;
}

Result<std::filesystem::path> everyday_preferences_path(const StateFolder& state) {
  return state_file_path(state, kEverydayPreferencesFile);
}

Result<Preferences> load_everyday_preferences(const StateFolder& state) {
  auto path = everyday_preferences_path(state);
  if (!path) return std::unexpected(path.error());
  // No size check is needed beforehand: the cap makes an oversized file a read error, reported as
  // "storage" and not replaced by defaults.
  auto text = state.files.read(*path, kEverydayPreferencesMaxBytes);
  if (!text) {
    if (text.error().code == "not_found") return Preferences{};
    return storage_error(text.error());
  }
  auto doc = json::parse(*text);
  if (!doc) return storage_error(doc.error());
  auto prefs = read_preferences(*doc);
  if (!prefs) return storage_error(prefs.error());
  if (!validate_connect_selection(*prefs)) return fail(std::string(kStorage), "invalid connection selection");
  return prefs;
}

Result<void> save_everyday_preferences(const StateFolder& state, const Preferences& preferences) {
  auto path = everyday_preferences_path(state);
  if (!path) return std::unexpected(path.error());
  std::string text;
  text.reserve(128);
  text += preferences_json_text(preferences);
  // The temporary file lies in the target's own folder, so the final rename does not cross file
  // systems.
  auto written =
      platform::replace_whole_file(state.files, *path, path->parent_path() / kEverydayPreferencesTemp, text);
  if (!written) return storage_error(written.error());
  return {};
}

}  // namespace vuvo::desktop
