/*
 * Keeps the installation's filter intent on disk and moves requested categories from pending to
 * applied. A request is first stored as pending by store_pending_filter_categories; once the
 * service reports an applied snapshot, reconcile_filter_intent copies its profile, revision and
 * categories into the file. Both do their whole load, change and save under one process-wide
 * mutex, so neither overwrites the other's update. The file is created on first load, whichever
 * function gets there first.
 */
#include "desktop_state/filter_intent.h"

namespace vuvo::desktop {
namespace fs = std::filesystem;

// A function-local static is initialised once, on first use, even with several threads. The mutex
// is not recursive, so code that holds it must call load_or_create_filter_intent;
// load_filter_intent would lock it a second time.
std::mutex& filter_intent_lock() {
  static std::mutex lock;
  return lock;
}

Result<fs::path> filter_intent_path(const StateFolder& state) {
  return state_file_path(state, kFilterIntentFile);
}

std::string filter_intent_json_text(const Intent& intent) {
  std::string text;
  text.reserve(128);
  text += json::dump(intent_to_record(intent));
  return text;
}

Result<void> save_filter_intent(const fs::path& path, const Intent& intent, platform::StateFiles& files) {
  if (!is_valid_filter_intent(intent)) return fail("invalid_input", "invalid filter intent");
  if (path.parent_path().empty()) return fail("invalid_input", "no folder in " + path.string());
  fs::path temp = path;
  // Turns "dns-filtering.beta.json" into "dns-filtering.beta.pending".
  temp.replace_extension("pending");
  // Flushed before the rename like every other state file: a rename that reaches the disk before the
  // data would leave an empty intent after a power loss, and a bad intent file is never repaired.
  return platform::replace_whole_file(files, path, temp, filter_intent_json_text(intent));
}

Result<Intent> load_or_create_filter_intent(const StateFolder& state) {
  auto path = filter_intent_path(state);
  if (!path) return std::unexpected(path.error());
  auto size = state.files.file_size(*path);
  if (!size) {
    if (size.error().code != "not_found") return storage_error(size.error());
    Intent fresh;
    fresh.installation_id = state.random.hex(32);
    // Saved before it is returned, so an identifier that a caller has seen is already on disk. If
    // the save fails, the identifier is not handed out and the next load mints another.
    if (auto saved = save_filter_intent(*path, fresh, state.files); !saved)
      return storage_error(saved.error());
    return fresh;
  }
  // An error and not a fresh start: replacing the file would give this installation a new
  // identifier.
  if (*size > kFilterIntentMaxBytes) return fail(std::string(kStorage), "filter intent file too large");
  // The file may be replaced between the size check and the read; the cap holds either way.
  auto text = state.files.read(*path, kFilterIntentMaxBytes);
  if (!text) return storage_error(text.error());
  auto doc = json::parse(*text);
  if (!doc) return storage_error(doc.error());
  auto intent = read_intent(*doc);
  if (!intent) return storage_error(intent.error());
  if (!is_valid_filter_intent(*intent)) return fail(std::string(kStorage), "invalid filter intent");
  return intent;
}

Result<Intent> load_filter_intent(const StateFolder& state) {
  std::lock_guard guard(filter_intent_lock());
  return load_or_create_filter_intent(state);
}

Result<void> store_pending_filter_categories(const StateFolder& state, const Categories& requested) {
  std::lock_guard guard(filter_intent_lock());
  auto intent = load_or_create_filter_intent(state);
  if (!intent) return std::unexpected(intent.error());
  // Only the request changes; `categories` keeps what was last applied. A second request replaces
  // an earlier one that is still waiting.
  intent->pending = requested;
  auto path = filter_intent_path(state);
  if (!path) return std::unexpected(path.error());
  if (auto saved = save_filter_intent(*path, *intent, state.files); !saved)
    return storage_error(saved.error());
  return {};
}

Result<void> reconcile_filter_intent(const StateFolder& state, const Snapshot& snapshot) {
  // Tested before the lock is taken, so other statuses cause no file work.
  if (snapshot.status != Status::applied) return {};
  std::lock_guard guard(filter_intent_lock());
  auto intent = load_or_create_filter_intent(state);
  if (!intent) return std::unexpected(intent.error());
  // Guards the dereferences of `applied` below. An incomplete snapshot changes nothing in the
  // intent, though the load above may have created the file.
  if (!snapshot.revision || !snapshot.profile_id || !snapshot.applied) return {};
  const bool differs = intent->profile_id != snapshot.profile_id || intent->revision != snapshot.revision ||
                       intent->categories != *snapshot.applied;
  if (!differs) return {};
  intent->profile_id = snapshot.profile_id;
  intent->revision = snapshot.revision;
  intent->categories = *snapshot.applied;
  // A request is settled only by a snapshot with the same categories. If the user asks for A and
  // then B, a snapshot that applies A leaves B pending.
  if (intent->pending && *intent->pending == intent->categories) intent->pending.reset();
  auto path = filter_intent_path(state);
  if (!path) return std::unexpected(path.error());
  if (auto saved = save_filter_intent(*path, *intent, state.files); !saved)
    return storage_error(saved.error());
  return {};
}

Result<json::Reply> vpn_filter_preferences(const StateFolder& state) {
  auto intent = load_filter_intent(state);
  if (!intent) return std::unexpected(intent.error());
  json::Reply out = json::Reply::object();
  // The waiting request takes precedence, so the window shows the user's latest choice; `pending`
  // tells it that the service has not confirmed it.
  out["categories"] = categories_to_reply(intent->pending ? *intent->pending : intent->categories);
  out["pending"] = intent->pending.has_value();
  out["profile_id"] = intent->profile_id ? json::Reply(*intent->profile_id) : json::Reply(nullptr);
  out["revision"] = intent->revision ? json::Reply(*intent->revision) : json::Reply(nullptr);
  return out;
}

}  // namespace vuvo::desktop
