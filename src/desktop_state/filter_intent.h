#pragma once
// The DNS-filter intent file dns-filtering.beta.json: this installation's identifier, the filter
// profile the service last applied, and the categories asked for but not yet applied.
#include <filesystem>
#include <mutex>

#include "desktop_state/state_folder.h"
#include "dns_filtering/dns_filtering.h"
#include "support/error.h"
#include "support/json.h"

namespace vuvo::desktop {

inline constexpr std::string_view kFilterIntentFile = "dns-filtering.beta.json";
inline constexpr std::size_t kFilterIntentMaxBytes = 4096;

// Held around every load and every load-modify-save of the file, and only around file work: no call
// to the service or the network while it is held.
std::mutex& filter_intent_lock();

// Every failure below is "storage", except save_filter_intent's (see there).
Result<std::filesystem::path> filter_intent_path(const StateFolder& state);
// Caller holds filter_intent_lock. A missing file (or folder) is created with a fresh identifier; an
// existing file must read as a valid intent and is never repaired or rewritten here.
Result<Intent> load_or_create_filter_intent(const StateFolder& state);
// load_or_create_filter_intent under the lock: the read every other caller uses.
Result<Intent> load_filter_intent(const StateFolder& state);
// Writes `intent` to `path` whole (temporary file with the extension "pending" beside it, flushed,
// renamed). Errors "invalid_input" (an invalid intent, or a path without a folder; nothing written)
// and the file layer's codes; callers report "storage".
Result<void> save_filter_intent(const std::filesystem::path& path, const Intent& intent,
                                platform::StateFiles& files);
// Compact text, keys in declaration order, absent members as null.
std::string filter_intent_json_text(const Intent& intent);
// The filter update command's step before it asks the service: under the lock, load (or create) the
// intent, set `pending` to the requested categories and save. "storage" on any failure; the caller
// then sends nothing.
Result<void> store_pending_filter_categories(const StateFolder& state, const Categories& requested);
// Brings the stored intent in line with an applied snapshot of the service; writes only on a change.
Result<void> reconcile_filter_intent(const StateFolder& state, const Snapshot& snapshot);
// The reply of vpn_filter_preferences: {categories, pending, profile_id, revision}, keys sorted.
Result<json::Reply> vpn_filter_preferences(const StateFolder& state);

}  // namespace vuvo::desktop
