#pragma once
// The pending update-guard record and its file, update-guard.pending.json in the service folder. It
// keeps the guard alive across a restart of the service and says which connection to rebuild after
// the update. The service, the installer and the desktop program all read it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dns_filtering/dns_filtering.h"
#include "support/error.h"
#include "support/ipv4.h"
#include "support/json.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::service_protocol {

inline constexpr std::string_view kUpdateGuardFileName = "update-guard.pending.json";
inline constexpr std::size_t kMaxUpdateGuardFileBytes = 4096;

// Members in declaration order: the order they are written in and the order of the array form.
struct UpdateGuardIntent {
  std::string version;           // SemVer text of the update
  std::string installer_sha256;  // 64 hex digits, either case, kept as received
  Ipv4 control_ip;               // the control address the guard filters let through
  std::optional<std::string> location_id;
  ConnectionMode mode = ConnectionMode::automatic;
  std::optional<std::string> port_id;
  DnsConfiguration dns_configuration;
  bool protected_before = false;

  bool operator==(const UpdateGuardIntent&) const = default;
};

bool is_valid_update_guard_intent(const UpdateGuardIntent& intent);

// Strict reading: object form with unknown or repeated keys refused, or the 8-element array form;
// enumeration payloads must be null (the empty object is a request-only form). Error codes are the
// JSON reader's. The validity rule is not applied here.
Result<UpdateGuardIntent> read_update_guard_intent_value(const json::Value& value);
// The whole file text: exactly one JSON value, white space around it allowed, no byte-order mark.
Result<UpdateGuardIntent> decode_update_guard_intent(std::string_view text);

// Declaration order; absent optionals as null; mode as its bare name.
json::Record update_guard_intent_to_record(const UpdateGuardIntent& intent);
// For the `intent` member of a reply (keys in sorted order there).
json::Reply update_guard_intent_to_json(const UpdateGuardIntent& intent);
// The compact file text, no line end.
std::string encode_update_guard_intent(const UpdateGuardIntent& intent);

// File operations on <folder>/update-guard.pending.json.
//
// Read: "update_marker_unavailable" when the path cannot be examined (missing included) or read;
// "update_marker_invalid" for a link, a folder, anything but a regular file, more than 4096 bytes, a
// body that is not the record, or a record that fails the validity rule.
Result<UpdateGuardIntent> read_update_guard_intent(const std::filesystem::path& folder);

// Write: "update_marker_invalid" for an intent that fails the validity rule (nothing written);
// "update_marker_write_failed" when a marker already exists (it stays unchanged) or any step fails.
// The record is written whole to a temporary file beside it, flushed, and then linked to the final
// name, so the marker is created new and never seen half written, even after a crash.
Result<void> write_update_guard_intent(const std::filesystem::path& folder, const UpdateGuardIntent& intent);

// "update_marker_cleanup_failed" on any failure, a missing marker included.
Result<void> remove_update_guard_intent(const std::filesystem::path& folder);

// True when the marker exists and also when that cannot be determined.
bool has_update_guard_intent(const std::filesystem::path& folder);

}  // namespace vuvo::service_protocol
