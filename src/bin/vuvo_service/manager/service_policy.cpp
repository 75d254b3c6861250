/*
 * Converts the everyday policy to and from JSON text and keeps it in a small file in the service
 * folder. Reading examines the path, loads a bounded amount of text, parses its shape and only
 * then applies the value rules. Writing applies the same rules first, fills a temporary file and
 * renames it over the real one, so a failed write leaves the earlier policy in place. Errors
 * separate content that is refused (policy_invalid) from a file that could not be examined or read
 * (policy_unavailable).
 */
#include "service_policy.h"

#include <array>

#include "folder_files.h"
#include "support/files.h"

namespace vuvo::manager {
namespace {

// The order matters: parse_service_policy picks the values by position, so index 3 must stay
// control_ip. The flag marks a required field.
constexpr std::array<json::Field, 4> kPolicyFields{{
    {"version", true},
    {"auto_reconnect", true},
    {"maximum", true},
    {"control_ip", false},
}};

Error invalid(std::string message) { return Error{"policy_invalid", std::move(message)}; }

}  // namespace

bool is_valid_service_policy(const ServicePolicy& policy) {
  if (policy.version != 1) return false;
  if (policy.control_ip) {
    const Ipv4 ip = *policy.control_ip;
    if (ip == Ipv4{{0, 0, 0, 0}}) return false;
    if (in_prefix(ip, Ipv4{{127, 0, 0, 0}}, 8)) return false;
    if (in_prefix(ip, Ipv4{{224, 0, 0, 0}}, 4)) return false;
  } else if (policy.maximum) {
    return false;
  }
  return true;
}

std::string service_policy_to_text(const ServicePolicy& policy) {
  json::Record record;
  record["version"] = policy.version;
  record["auto_reconnect"] = policy.auto_reconnect;
  record["maximum"] = policy.maximum;
  // A missing address is written as an explicit null, which the parser reads back as absent.
  record["control_ip"] = policy.control_ip ? json::Record(policy.control_ip->to_string()) : json::Record(nullptr);
  return json::dump(record);
}

Result<ServicePolicy> parse_service_policy(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(invalid(doc.error().code));
  auto slots = json::read_record(*doc, kPolicyFields);
  if (!slots) return std::unexpected(invalid(slots.error().code));
  ServicePolicy policy;
  auto version = json::as_u16(*(*slots)[0]);
  auto auto_reconnect = json::as_bool(*(*slots)[1]);
  auto maximum = json::as_bool(*(*slots)[2]);
  if (!version || !auto_reconnect || !maximum) return std::unexpected(invalid("wrong_type"));
  policy.version = *version;
  policy.auto_reconnect = *auto_reconnect;
  policy.maximum = *maximum;
  // Slot 3 is optional, so it is tested for absence before being dereferenced; the three required
  // slots above are not.
  if (!json::is_absent((*slots)[3])) {
    auto text_ip = json::as_string(*(*slots)[3]);
    if (!text_ip) return std::unexpected(invalid("wrong_type"));
    auto ip = parse_ipv4(*text_ip);
    if (!ip) return std::unexpected(invalid("control_ip"));
    policy.control_ip = *ip;
  }
  // The value rules have not been applied yet: maximum without control_ip parses here and is
  // refused later by read_service_policy.
  return policy;
}

Result<ServicePolicy> read_service_policy(const std::filesystem::path& service_dir) {
  const auto path = service_dir / kPolicyFile;
  // Examine the name itself before opening anything, so a link, a FIFO or a huge file is never read.
  auto info = files::stat_nofollow(path);
  if (!info) return fail("policy_unavailable", info.error().message);
  // A missing file is the normal first-run case and yields the defaults, not an error.
  if (!info->exists) return ServicePolicy{};
  if (info->is_symlink) return std::unexpected(invalid("link"));
  // Reading a folder fails before its kind could be judged.
  if (info->is_directory) return fail("policy_unavailable", "directory");
  if (!info->is_regular) return std::unexpected(invalid("not a plain file"));
  if (info->size > kPolicyMaxBytes) return std::unexpected(invalid("too large"));
  // The size, link and file-kind limits are repeated here because the file can change between the
  // examination above and this read. Exactly 2048 bytes is still accepted.
  auto text = files::read_file(path, {.max_bytes = kPolicyMaxBytes, .follow_links = false});
  if (!text) {
    const auto& code = text.error().code;
    // These codes mean the file itself breaks a limit, so they map to policy_invalid like the
    // checks above; other read failures stay policy_unavailable.
    if (code == "too_large" || code == "is_link" || code == "not_regular") return std::unexpected(invalid(code));
    return fail("policy_unavailable", text.error().message);
  }
  auto policy = parse_service_policy(*text);
  if (!policy) return policy;
  if (!is_valid_service_policy(*policy)) return std::unexpected(invalid("rule"));
  return policy;
}

Result<void> write_service_policy(const std::filesystem::path& service_dir, const ServicePolicy& policy) {
  if (!is_valid_service_policy(policy)) return std::unexpected(invalid("rule"));
  const auto temp = service_dir / kPolicyTempFile;
  const auto target = service_dir / kPolicyFile;
  // A temporary file left by a crash would otherwise refuse every later write for good.
  if (auto cleared = detail::remove_leftover_file(temp); !cleared) {
    return fail("policy_write_failed", cleared.error().message);
  }
  if (auto created = files::create_new_file(temp, service_policy_to_text(policy)); !created) {
    // On "exists" the file was not created by this call, so it is left alone; after other failures
    // a partly written one is removed.
    if (created.error().code != "exists") (void)files::remove_file(temp);
    return fail("policy_write_failed", created.error().message);
  }
  if (auto renamed = detail::rename_over(temp, target); !renamed) {
    (void)files::remove_file(temp);
    return fail("policy_write_failed", renamed.error().message);
  }
  return {};
}

json::Reply everyday_behavior_to_json(const EverydayBehavior& behavior) {
  json::Reply out = json::Reply::object();
  out["autoReconnect"] = behavior.auto_reconnect;
  out["maximumLeakProtection"] = behavior.maximum_leak_protection;
  out["maximumDesired"] = behavior.maximum_desired;
  out["error"] = behavior.error ? json::Reply(*behavior.error) : json::Reply(nullptr);
  return out;
}

}  // namespace vuvo::manager
