/*
 * Decides whether the service files on disk are the ones the inventory lists. Both entry points
 * read the JSON afresh, settle the version question and then pass the same document to the hash
 * check, which stops at the first entry that is malformed, refused or different on disk. Each
 * failure, from an unreadable inventory to a wrong digest, comes out as a plain false, so a caller
 * cannot tell the causes apart. Files that the list does not name are not looked at.
 */
#include "installed_payload.h"

#include <algorithm>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/hex.h"
#include "support/semver.h"

namespace vuvo::manager {
namespace {

std::optional<json::Value> read_inventory(const std::filesystem::path& service_dir) {
  auto text = files::read_file(service_dir / kInstalledPayloadFile,
                               {.max_bytes = kInstalledPayloadMaxBytes, .follow_links = false});
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

const json::Value* member(const json::Value& object, std::string_view key) {
  const auto it = object.find(json::SecureString(key));
  return it == object.end() ? nullptr : &*it;
}

// The result is a view that owns no text, so the document must outlive it.
std::optional<std::string_view> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto text = json::as_string(*v);
  if (!text) return std::nullopt;
  return *text;
}

bool is_acceptable_payload_path(std::string_view path) {
  // This is a substring test, stricter than a check for parent folders: "lib/a..b" is refused as
  // well as "../b".
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find(':') != std::string_view::npos) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  // Joining a folder with an absolute path drops the folder, so "/etc/x" would otherwise be looked
  // up outside the service folder. An empty path passes here but then names the service folder
  // itself, which file_matches rejects as not a regular file.
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return false;
  return true;
}

bool file_matches(const std::filesystem::path& service_dir, std::string_view relative, std::string_view digest) {
  std::string local(relative);
  std::replace(local.begin(), local.end(), '\\', '/');
  const auto path = service_dir / local;
  // Only a plain file is hashed, so a FIFO or device in the list cannot stall the caller.
  auto info = files::stat_nofollow(path);
  if (!info || !info->exists || !info->is_regular) return false;
  auto computed = sha256_file(path);
  if (!computed) return false;
  return to_hex(*computed) == digest;
}

}  // namespace

bool check_payload_file_hashes(const std::filesystem::path& service_dir, const json::Value& inventory) {
  if (!inventory.is_object()) return false;
  const json::Value* listed = member(inventory, "files");
  // An empty list has to fail here, because the loop below would accept it without having checked
  // a file.
  if (listed == nullptr || !listed->is_array() || listed->empty()) return false;
  for (const auto& entry : *listed) {
    if (!entry.is_object()) return false;
    auto path = string_member(entry, "path");
    if (!path || !is_acceptable_payload_path(*path)) return false;
    auto digest = string_member(entry, "sha256");
    if (!digest || !file_matches(service_dir, *path, *digest)) return false;
  }
  return true;
}

bool verify_installed_payload(const std::filesystem::path& service_dir, std::string_view expected_version) {
  auto inventory = read_inventory(service_dir);
  if (!inventory) return false;
  auto version = string_member(*inventory, "version");
  if (!version || *version != expected_version) return false;
  return check_payload_file_hashes(service_dir, *inventory);
}

bool verify_installed_payload_any_version(const std::filesystem::path& service_dir) {
  auto inventory = read_inventory(service_dir);
  if (!inventory) return false;
  auto version = string_member(*inventory, "version");
  // The version only has to parse and is compared with nothing, so another release passes if its
  // files match its own inventory.
  if (!version || !parse_semver(*version)) return false;
  return check_payload_file_hashes(service_dir, *inventory);
}

}  // namespace vuvo::manager
