#pragma once
// The installer's careful file operations and its event timeline. Every path is walked from "/"
// without following links (platform/nofollow_files.h), so an item planted or swapped by a less
// privileged user is refused, never followed; JSON inputs are size-limited; owned folders are root's
// with mode 0755 and no extra access list.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "native_installer/outcome.h"
#include "native_installer/records.h"
#include "platform/clock.h"
#include "platform/nofollow_files.h"

namespace vuvo::installer {

inline constexpr std::string_view kEventsFile = "update-installer-events.jsonl";
inline constexpr std::string_view kInstalledInventoryFile = "installed-payload.json";

// The item and every existing ancestor up to "/" must not be a link; a missing item is fine.
// "installer path metadata unavailable", "linked installer path refused".
Outcome<void> refuse_linked_path(const std::filesystem::path& path);

// Whether the path exists; the texts of refuse_linked_path, "path status unavailable".
Outcome<bool> query_path_status(const std::filesystem::path& path);

// A read handle on a regular file. "required file unavailable", "file metadata unavailable",
// "regular file required".
Outcome<platform::FileHandle> open_regular_file(const std::filesystem::path& path);

// The whole file when it holds at most `limit` bytes. "file metadata unavailable", "JSON file size
// limit", "JSON read failed".
Outcome<std::string> read_json_file_limited(const std::filesystem::path& path, std::uint64_t limit);

// `installed-payload.json` of the service directory, checked as a manifest without a target version.
Outcome<PayloadManifest> read_installed_inventory(const std::filesystem::path& service_dir);

// SHA-256 of the whole content as 64 lowercase hex digits; the handle is left at the start.
// "file seek failed", "file read failed".
Outcome<std::string> hash_file_sha256(platform::FileHandle& file);

// Creates the folder and its missing ancestors, then makes it root:root 0755 without POSIX access
// lists (the Linux form of the owned-folder security descriptor); applied on every call.
// "cannot create owned directory", "directory ACL unavailable", "cannot protect owned directory".
Outcome<void> create_owned_directory(const std::filesystem::path& folder);

// The high-resolution counter in nanoseconds (CLOCK_MONOTONIC_RAW); nullopt when unreadable.
std::optional<std::int64_t> read_performance_counter();

// {"event":…,"qpc":…,"utc":…} and a line feed, appended with one write to the service directory's
// timeline. "installer clock unavailable", "installer timeline unavailable", "installer timeline
// write failed".
Outcome<void> append_installer_event(const std::filesystem::path& service_dir, std::string_view event,
                                     const platform::Clock& clock);

// RFC 3339 UTC text of a system time, the fraction only when not zero.
std::string installer_time_text(std::chrono::system_clock::time_point when);

}  // namespace vuvo::installer
