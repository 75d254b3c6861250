/*
 * Stores one update guard intent as a small JSON marker in a folder, and checks, reads back and
 * removes it. Writing validates the intent, encodes it, fills a temporary file and links that to
 * the marker name; reading checks the kind and size of the file, decodes the text and applies the
 * same validity rules, so both ends accept the same intents. The decoder alone checks only the
 * form. An existing marker must be removed before another can be written.
 */
#include "service_protocol/update_guard_intent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "service_protocol/request.h"
#include "service_protocol/validation.h"
#include "support/files.h"
#include "support/semver.h"

namespace vuvo::service_protocol {
namespace {

using json::Field;
using json::Value;

// Beside the marker, so that linking it into place never crosses a file system. Writers are
// serialised by the service's operation lock; a leftover from a crash is removed by the next write.
constexpr std::string_view kTempFileName = "update-guard.pending.tmp";

// The reader below addresses these by position, s[0] to s[7], so a changed order needs changed
// slot numbers. The two optional ones are the only slots that may be null.
constexpr Field kFields[] = {{"version"}, {"installer_sha256"}, {"control_ip"},        {"location_id", false},
                             {"mode"},    {"port_id", false},   {"dns_configuration"}, {"protected_before"}};

std::filesystem::path marker_path(const std::filesystem::path& folder) {
  return folder / kUpdateGuardFileName;
}

// Flushes the directory entry, so a new marker name survives a power loss. Best effort: the marker
// is already in place by then, and a failure here is not reported.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool is_valid_update_guard_intent(const UpdateGuardIntent& intent) {
  if (!parse_semver(intent.version)) return false;
  if (!is_installer_digest(intent.installer_sha256)) return false;
  const auto first = intent.control_ip.octets[0];
  if (intent.control_ip == Ipv4{} || first == 127 || (first >= 224 && first <= 239)) return false;
  if (!is_valid_dns_configuration(intent.dns_configuration)) return false;
  if (!intent.protected_before) return true;
  // A location is demanded only when protection was on before; otherwise the field is not looked
  // at. The 28 characters are the 4 of "loc_" plus 24 more, whose content is not checked.
  return intent.location_id && intent.location_id->size() == 28 && intent.location_id->starts_with("loc_");
}

// Checks JSON types and required keys only. Whether the values make sense is decided by
// is_valid_update_guard_intent, which the caller has to run.
Result<UpdateGuardIntent> read_update_guard_intent_value(const Value& value) {
  auto slots = json::read_record(value, kFields);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  UpdateGuardIntent out;

  auto version = read_text_field(*s[0]);
  if (!version) return std::unexpected(version.error());
  out.version = std::move(*version);

  auto digest = read_text_field(*s[1]);
  if (!digest) return std::unexpected(digest.error());
  out.installer_sha256 = std::move(*digest);

  auto ip = read_ipv4(*s[2]);
  if (!ip) return std::unexpected(ip.error());
  out.control_ip = *ip;

  auto location = read_optional_text_field(s[3]);
  if (!location) return std::unexpected(location.error());
  out.location_id = std::move(*location);

  // The file is ours: only null counts as an enumeration payload here.
  auto mode = read_connection_mode(*s[4], false);
  if (!mode) return std::unexpected(mode.error());
  out.mode = *mode;

  auto port = read_optional_text_field(s[5]);
  if (!port) return std::unexpected(port.error());
  out.port_id = std::move(*port);

  auto dns = read_dns_configuration(*s[6], false);
  if (!dns) return std::unexpected(dns.error());
  out.dns_configuration = std::move(*dns);

  auto protected_before = json::as_bool(*s[7]);
  if (!protected_before) return std::unexpected(protected_before.error());
  out.protected_before = *protected_before;
  return out;
}

Result<UpdateGuardIntent> decode_update_guard_intent(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_update_guard_intent_value(*doc);
}

json::Record update_guard_intent_to_record(const UpdateGuardIntent& intent) {
  // None is written as null, which read_optional_text_field turns back into none.
  const auto optional = [](const std::optional<std::string>& s) {
    return s ? json::Record(*s) : json::Record(nullptr);
  };
  json::Record out = json::Record::object();
  out["version"] = intent.version;
  out["installer_sha256"] = intent.installer_sha256;
  out["control_ip"] = intent.control_ip.to_string();
  out["location_id"] = optional(intent.location_id);
  out["mode"] = std::string(connection_mode_name(intent.mode));
  out["port_id"] = optional(intent.port_id);
  out["dns_configuration"] = dns_configuration_to_record(intent.dns_configuration);
  out["protected_before"] = intent.protected_before;
  return out;
}

json::Reply update_guard_intent_to_json(const UpdateGuardIntent& intent) {
  return json::Reply(update_guard_intent_to_record(intent));
}

std::string encode_update_guard_intent(const UpdateGuardIntent& intent) {
  return json::dump(update_guard_intent_to_record(intent));
}

// Two codes come out: "unavailable" when the marker is missing or cannot be read, "invalid" when
// something is there but has the wrong kind, size or content. The detailed decode error is
// dropped.
Result<UpdateGuardIntent> read_update_guard_intent(const std::filesystem::path& folder) {
  const auto path = marker_path(folder);
  auto info = files::stat_nofollow(path);
  if (!info || !info->exists) return fail("update_marker_unavailable");
  if (info->is_symlink || info->is_directory || !info->is_regular || info->size > kMaxUpdateGuardFileBytes) {
    return fail("update_marker_invalid");
  }
  // Size limit and link refusal are repeated here because the earlier stat looked at the path,
  // which may name another file by now.
  auto text = files::read_file(path, {.max_bytes = kMaxUpdateGuardFileBytes, .follow_links = false});
  if (!text) {
    // The path changed under us into something the checks above refuse.
    const auto& code = text.error().code;
    if (code == "too_large" || code == "is_link" || code == "not_regular")
      return fail("update_marker_invalid");
    return fail("update_marker_unavailable");
  }
  auto intent = decode_update_guard_intent(*text);
  if (!intent || !is_valid_update_guard_intent(*intent)) return fail("update_marker_invalid");
  return intent;
}

Result<void> write_update_guard_intent(const std::filesystem::path& folder, const UpdateGuardIntent& intent) {
  // Checked before the disk is touched, so a refused intent leaves the folder unchanged.
  if (!is_valid_update_guard_intent(intent)) return fail("update_marker_invalid");
  const std::string text = encode_update_guard_intent(intent);
  const auto temp = folder / kTempFileName;
  const auto target = marker_path(folder);
  if (!files::remove_file(temp)) return fail("update_marker_write_failed");
  // On failure a partly written temporary file may exist, so it is unlinked before returning.
  if (auto created = files::create_new_file(temp, text); !created) {
    ::unlink(temp.c_str());
    return fail("update_marker_write_failed", created.error().message);
  }
  // link(2) refuses an existing name, so an existing marker stays as it was; the marker appears
  // complete or not at all.
  const int linked = ::link(temp.c_str(), target.c_str());
  // Saved at once, because the unlink that follows can overwrite errno and the EEXIST test below
  // depends on it.
  const int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    return fail("update_marker_write_failed", err == EEXIST ? "marker exists" : "link failed");
  }
  // Comes after the link and the unlink, so the flush covers both name changes.
  sync_folder(folder);
  return {};
}

// A marker that does not exist counts as a failure too, so a second removal in a row reports an
// error.
Result<void> remove_update_guard_intent(const std::filesystem::path& folder) {
  if (::unlink(marker_path(folder).c_str()) != 0) return fail("update_marker_cleanup_failed");
  return {};
}

// Leans towards yes: if the folder cannot be examined, a marker is assumed. Any entry under the
// name counts, even a link or a damaged file, so true does not mean that reading it will succeed.
bool has_update_guard_intent(const std::filesystem::path& folder) {
  auto info = files::stat_nofollow(marker_path(folder));
  return !info || info->exists;
}

}  // namespace vuvo::service_protocol
