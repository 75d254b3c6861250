#pragma once
// The check of the installed service files against installed-payload.json, the payload inventory
// the installer writes beside the service.
#include <filesystem>
#include <string_view>

#include "support/json.h"

namespace vuvo::manager {

inline constexpr std::string_view kInstalledPayloadFile = "installed-payload.json";
// The inventory is a short list of file names and digests; anything larger is not ours.
inline constexpr std::size_t kInstalledPayloadMaxBytes = 1 << 20;

// `version` equals the expected text byte for byte and every listed file matches its digest.
bool verify_installed_payload(const std::filesystem::path& service_dir, std::string_view expected_version);
// `version` is any semantic version (major.minor.patch, optional pre-release and build).
bool verify_installed_payload_any_version(const std::filesystem::path& service_dir);

// At least one file; each `path` relative (no "..", no ":", no leading "/" or "\", no NUL), a
// regular file that is not a link, whose SHA-256 in lower-case hex equals `sha256` byte for byte.
// A backslash inside a path separates folders, as it does where the inventory was made.
bool check_payload_file_hashes(const std::filesystem::path& service_dir, const json::Value& inventory);

}  // namespace vuvo::manager
