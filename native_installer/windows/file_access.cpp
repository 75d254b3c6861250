/*
 * Carries out the installer's file work and turns the platform layer's error codes into the
 * installer's fixed texts. Reading is layered: the inventory reader calls the size-limited reader,
 * which opens through open_regular_file, and the bytes then go to the manifest check. Path checks
 * come before opening, creating or appending, but the later call can still report a link that
 * appeared in between, so both places map that code to the same text.
 */
#include "native_installer/windows/file_access.h"

#include <time.h>

#include <array>

#include "support/hex.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace vuvo::installer {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLinked = "linked installer path refused";

}  // namespace

// A missing item is a successful inspection, so callers may check a path they are about to create.
Outcome<void> refuse_linked_path(const fs::path& path) {
  auto status = platform::inspect_nofollow(path);
  if (!status) {
    if (status.error().code == "is_link") return failure(kLinked);
    return failure("installer path metadata unavailable");
  }
  return {};
}

Outcome<bool> query_path_status(const fs::path& path) {
  if (auto ok = refuse_linked_path(path); !ok) return std::unexpected(ok.error());
  auto status = platform::inspect_nofollow(path);
  // The path may have changed since the first check, so a link found on this second look still
  // gets the link text.
  if (!status) return failure(status.error().code == "is_link" ? kLinked : "path status unavailable");
  return status->kind != platform::ItemKind::missing;
}

Outcome<platform::FileHandle> open_regular_file(const fs::path& path) {
  if (auto ok = refuse_linked_path(path); !ok) return std::unexpected(ok.error());
  auto file = platform::open_read_nofollow(path);
  if (!file) return failure(file.error().code == "is_link" ? kLinked : "required file unavailable");
  // Asks the open handle, not the path, so the kind belongs to the very file that will be read
  // even if the name is replaced meanwhile.
  auto status = file->status();
  if (!status) return failure("file metadata unavailable");
  if (status->kind != platform::ItemKind::regular) return failure("regular file required");
  return std::move(*file);
}

Outcome<std::string> read_json_file_limited(const fs::path& path, std::uint64_t limit) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  auto status = file->status();
  if (!status) return failure("file metadata unavailable");
  // The limit is inclusive. Testing the reported size first refuses a large file before any of it
  // is read.
  if (status->size > limit) return failure("JSON file size limit");
  std::string bytes;
  std::array<std::uint8_t, 65536> block{};
  for (;;) {
    auto n = file->read_some(block);
    if (!n) return failure("JSON read failed");
    // A short read is normal and the loop goes on; only zero bytes mean the end. An empty file
    // therefore returns an empty string, not a failure.
    if (*n == 0) break;
    bytes.append(reinterpret_cast<const char*>(block.data()), *n);
    // The file grew after its size was read: the limit still holds for what is returned.
    if (bytes.size() > limit) return failure("JSON file size limit");
  }
  return bytes;
}

Outcome<PayloadManifest> read_installed_inventory(const fs::path& service_dir) {
  auto bytes = read_json_file_limited(service_dir / kInstalledInventoryFile, kMaxManifestBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // With no target version, whatever version is installed is accepted, while the inventory's
  // paths, digests and duplicates are still checked.
  return check_payload_manifest(*bytes, std::nullopt);
}

Outcome<std::string> hash_file_sha256(platform::FileHandle& file) {
  // The handle may have been partly read already; without this the digest would cover only the
  // remainder.
  if (!file.seek_to_start()) return failure("file seek failed");
  Sha256Hasher hasher;
  std::array<std::uint8_t, 65536> block{};
  for (;;) {
    auto n = file.read_some(block);
    if (!n) return failure("file read failed");
    if (*n == 0) break;
    // Only the first n bytes are new; the rest of the block may hold data from the previous read.
    // A 70,000-byte file read in full blocks gives 65,536 and then 4,464.
    hasher.update(std::span(block.data(), *n));
  }
  // Lets the caller read the content through the same handle that was just hashed, without opening
  // the path again.
  if (!file.seek_to_start()) return failure("file seek failed");
  return to_hex(hasher.finish());
}

Outcome<void> create_owned_directory(const fs::path& folder) {
  if (auto ok = refuse_linked_path(folder); !ok) return ok;
  auto handle = platform::create_folders_nofollow(folder, 0755);
  if (!handle) return failure(handle.error().code == "is_link" ? kLinked : "cannot create owned directory");
  // Folders that were missing at the first check exist now, so this pass covers them too. A
  // failure from here on leaves the created folder in place.
  if (auto ok = refuse_linked_path(folder); !ok) return ok;
  // The owned access list (full control for the system and the administrators, read and execute for
  // users, nothing inherited) is root:root 0755 with any POSIX access list taken away. It is applied
  // to the folder the walk holds, so a swap after the check changes nothing.
  if (!platform::set_folder_owned(*handle, 0, 0, 0755)) return failure("cannot protect owned directory");
  return {};
}

// This clock ignores changes to the system time but starts at an arbitrary point, so only
// differences within one boot mean anything. 12 s and 345 ns give 12,000,000,345.
std::optional<std::int64_t> read_performance_counter() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return std::nullopt;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string installer_time_text(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  // Rounding down keeps the fraction from going negative before the unsigned cast: 0.25 s before
  // the epoch becomes second -1 plus 750,000,000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  return format_rfc3339_utc(seconds.count(), static_cast<std::uint32_t>(nanos));
}

Outcome<void> append_installer_event(const fs::path& service_dir, std::string_view event,
                                     const platform::Clock& clock) {
  // Read before any file work, so the value lies close to the event and an unreadable clock leaves
  // the timeline untouched.
  const auto counter = read_performance_counter();
  if (!counter) return failure("installer clock unavailable");
  const fs::path timeline = service_dir / kEventsFile;
  if (auto ok = refuse_linked_path(timeline); !ok) return ok;
  json::Record line;
  line["event"] = std::string(event);
  line["qpc"] = *counter;
  line["utc"] = installer_time_text(clock.system_now());
  auto appended = platform::append_nofollow(timeline, json::dump(line) + "\n", 0644);
  if (!appended) {
    // A failed write gets its own text, apart from a timeline that could not be used for another
    // reason.
    if (appended.error().code == "write_failed") return failure("installer timeline write failed");
    return failure(appended.error().code == "is_link" ? kLinked : "installer timeline unavailable");
  }
  return {};
}

}  // namespace vuvo::installer
