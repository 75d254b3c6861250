#pragma once
// The user's everyday choices, kept in everyday-preferences.json in the data folder.
#include <filesystem>
#include <optional>
#include <string>

#include "desktop_state/state_folder.h"
#include "support/error.h"
#include "support/json.h"

namespace vuvo::desktop {

inline constexpr std::string_view kEverydayPreferencesFile = "everyday-preferences.json";
inline constexpr std::string_view kEverydayPreferencesTemp = "everyday-preferences.tmp";
inline constexpr std::size_t kEverydayPreferencesMaxBytes = 4096;

struct Preferences {
  bool launchOnStartup = false;
  bool autoConnect = false;
  bool autoReconnect = true;
  bool maximumLeakProtection = false;
  std::optional<std::string> locationId;
  std::string mode = "Automatic";
  std::optional<std::string> portId;
  std::optional<std::string> entryLocationId;
  bool operator==(const Preferences&) const = default;
};

// Object form (keys in any order, each optional, unknown or repeated keys refused) or array form
// (fields in order, missing trailing elements take their defaults, more than eight refused); null
// only for the three ids. The file and the save command's argument read alike. Error codes are those
// of json::read_record and the typed readers.
Result<Preferences> read_preferences(const json::Value& v);
// All eight keys in order, compact, absent ids as null.
std::string preferences_json_text(const Preferences& preferences);

// Mode exactly "UDP", "TCP", "Automatic" or "WireGuard"; ids in their forms; a port only with "UDP";
// a multi-hop entry only with "Automatic", no port, and not the exit location.
bool validate_connect_selection(const Preferences& preferences);

// Every failure below is "storage".
Result<std::filesystem::path> everyday_preferences_path(const StateFolder& state);
// A missing file gives the defaults and writes nothing.
Result<Preferences> load_everyday_preferences(const StateFolder& state);
// Writes the record as given (callers validate first).
Result<void> save_everyday_preferences(const StateFolder& state, const Preferences& preferences);

}  // namespace vuvo::desktop
