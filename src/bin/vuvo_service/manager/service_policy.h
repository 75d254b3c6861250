#pragma once
// The everyday policy the user chose (automatic reconnection, maximum leak protection) and the file
// that carries it across restarts, `everyday-policy.json` in the service folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/ipv4.h"
#include "support/json.h"

namespace vuvo::manager {

inline constexpr std::string_view kPolicyFile = "everyday-policy.json";
inline constexpr std::string_view kPolicyTempFile = "everyday-policy.tmp";
inline constexpr std::size_t kPolicyMaxBytes = 2048;

struct ServicePolicy {
  std::uint16_t version = 1;
  bool auto_reconnect = true;
  bool maximum = false;
  std::optional<Ipv4> control_ip;

  bool operator==(const ServicePolicy&) const = default;
};

// version 1; a control_ip is not 0.0.0.0, 127/8 or 224/4; maximum needs a control_ip.
bool is_valid_service_policy(const ServicePolicy& policy);

// {"version":1,"auto_reconnect":true,"maximum":false,"control_ip":null}: keys in this order, compact.
std::string service_policy_to_text(const ServicePolicy& policy);

// Strict: the object form (unknown or repeated keys refused, control_ip may be null or missing) or
// the array of the four values. Does not apply the rules. Error "policy_invalid".
Result<ServicePolicy> parse_service_policy(std::string_view text);

// The default policy when the file does not exist. "policy_unavailable" when the file exists but
// cannot be examined or read (a directory included); "policy_invalid" for a link or another
// non-regular file, more than 2048 bytes, a text that does not parse, or a broken rule.
Result<ServicePolicy> read_service_policy(const std::filesystem::path& service_dir);

// Validates ("policy_invalid", nothing touched), then writes through everyday-policy.tmp (created
// new, flushed) and renames it over everyday-policy.json. "policy_write_failed" on any failure; the
// previous policy file stays as it was and the temporary file is removed.
Result<void> write_service_policy(const std::filesystem::path& service_dir, const ServicePolicy& policy);

// The `everyday` object of replies.
struct EverydayBehavior {
  bool auto_reconnect = true;           // autoReconnect
  bool maximum_leak_protection = false;  // maximumLeakProtection
  bool maximum_desired = false;         // maximumDesired
  std::optional<std::string> error;     // error

  bool operator==(const EverydayBehavior&) const = default;
};

json::Reply everyday_behavior_to_json(const EverydayBehavior& behavior);

}  // namespace vuvo::manager
