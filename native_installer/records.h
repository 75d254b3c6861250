#pragma once
// The records the installer reads and the pure checks it applies to them: the payload manifest (also
// the installed inventory `installed-payload.json`), the installer's view of the update-guard marker,
// payload paths, the service registration's binding and the service's update-stop acknowledgement.
// Nothing here opens a file or keeps state; every failure is one fixed text.
//
// JSON reading: UTF-8, nesting at most 128 levels, only JSON white space after the value, a key that
// occurs twice in an object refuses the document, and each record is also accepted in positional form
// (an array of exactly its values in key order). Where a file may start with a byte-order mark, the
// check skips it before decoding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_installer/outcome.h"
#include "support/json.h"

namespace vuvo::installer {

inline constexpr std::size_t kMaxManifestBytes = 2'097'152;
inline constexpr std::size_t kMaxGuardBytes = 65'536;
inline constexpr std::size_t kMaxManifestFiles = 10'000;
inline constexpr std::size_t kMaxReplyBytes = 8'192;
inline constexpr std::size_t kMaxJsonDepth = 128;

// The service directory as the registration names it (its Linux place is <root>/C/Program Files/...).
inline constexpr std::string_view kServiceDirectoryWindows = "C:\\Program Files\\ROZI VIR Dev Service";

struct PayloadFile {
  std::string path;
  std::string sha256;
  std::optional<std::uint64_t> length;
};

struct PayloadManifest {
  std::string version;
  std::optional<std::string> profile;
  std::vector<PayloadFile> files;
};

struct Guard {
  std::string version;
  std::string installer_sha256;
};

// Decode failures carry no text of their own: the checks below give theirs.
std::optional<PayloadManifest> decode_payload_manifest(std::string_view bytes);
std::optional<Guard> decode_update_guard(std::string_view bytes);
std::optional<json::Value> decode_json_value(std::string_view bytes);

// Bytes without a leading UTF-8 byte-order mark.
std::string_view skip_byte_order_mark(std::string_view bytes);

// "payload manifest size limit", "invalid payload manifest", "unexpected payload version or
// inventory", the texts of check_payload_path, "invalid or duplicate payload identity".
Outcome<PayloadManifest> check_payload_manifest(std::string_view bytes,
                                                std::optional<std::string_view> target_version);

// The path with its segments joined by "\"; "unsafe payload path" or "Windows device/alias payload
// path refused".
Outcome<std::string> check_payload_path(std::string_view path);

// "guard marker size limit", "invalid update guard",
// "installer does not match TUF-authorized guard version/hash".
Outcome<void> check_guard_matches_installer(std::string_view marker, std::string_view target_version,
                                            std::string_view installer_sha256);

// The prefix every registration of the installer's own begins with (76 characters).
std::string service_binding_prefix();

// The SID after the prefix; "unexpected service registration" or "unexpected service account binding".
Outcome<std::string> check_service_binding(std::string_view command_line);

// "S-1-5-21-" and exactly four groups of ASCII digits, each fitting 32 bits.
bool is_domain_account_sid(std::string_view text);

// "invalid service response length", "invalid service response",
// "explicit service update-stop acknowledgement required".
Outcome<void> parse_update_stop_reply(std::string_view body);

}  // namespace vuvo::installer
