/*
 * Turns raw bytes and strings into checked values for the rest of the installer. JSON goes through
 * parse_strict, then a field table read by json::read_record, and the decoders report failure as
 * an empty optional that the check functions turn into a fixed text. Those checks test the input's
 * size before they parse it and its meaning afterwards. Payload paths, account SIDs and the
 * service's command line are examined character by character, and any doubt refuses the whole
 * input rather than a part of it.
 */
#include "native_installer/records.h"

#include <charconv>
#include <set>

#include "support/hex.h"

namespace vuvo::installer {
namespace {

// The depth limit bounds how far nested input can drive the parser.
std::optional<json::Value> parse_strict(std::string_view bytes) {
  auto doc = json::parse(bytes, kMaxJsonDepth);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<PayloadFile> decode_file(const json::Value& value) {
  static constexpr json::Field fields[] = {{"path"}, {"sha256"}, {"length", false}};
  auto slots = json::read_record(value, fields);
  if (!slots) return std::nullopt;
  auto path = json::as_string(*(*slots)[0]);
  auto sha = json::as_string(*(*slots)[1]);
  if (!path || !sha) return std::nullopt;
  PayloadFile file{std::string(*path), std::string(*sha), std::nullopt};
  // An omitted length stays nullopt, so later code can tell "not stated" from a stated length of
  // 0.
  if (!json::is_absent((*slots)[2])) {
    auto length = json::as_u64(*(*slots)[2]);
    if (!length) return std::nullopt;  // negative, fractional, too large or not a number
    file.length = *length;
  }
  return file;
}

// Touches A to Z only and ignores the locale, so comparisons give the same answer on every
// machine; other bytes pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows reserves these names whatever extension follows, so only the text before the first dot
// counts: "NUL.txt" gives "nul" and matches. "com1" to "com9" and "lpt1" to "lpt9" match, while
// "com0" and "com10" do not.
bool is_device_stem(std::string_view segment) {
  const std::string_view stem = segment.substr(0, segment.find('.'));
  std::string s;
  for (char c : stem) s += ascii_lower(c);
  if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
  return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9';
}

// An allow list: a space, a colon or a byte above ASCII refuses the path, so neither a drive
// prefix such as "C:" nor an NTFS stream name can get through.
bool path_character_allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '\\' || c == '_';
}

}  // namespace

// The result still points into the caller's buffer, which must outlive it. One mark is removed at
// most.
std::string_view skip_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

std::optional<json::Value> decode_json_value(std::string_view bytes) { return parse_strict(bytes); }

std::optional<PayloadManifest> decode_payload_manifest(std::string_view bytes) {
  auto doc = parse_strict(bytes);
  if (!doc) return std::nullopt;
  static constexpr json::Field fields[] = {{"version"}, {"profile", false}, {"files"}};
  // The slots follow the order of the field table: 0 is the version, 1 the optional profile, 2 the
  // files. Reordering the table means changing the indexes below.
  auto slots = json::read_record(*doc, fields);
  if (!slots) return std::nullopt;
  PayloadManifest manifest;
  auto version = json::as_string(*(*slots)[0]);
  if (!version) return std::nullopt;
  manifest.version = std::string(*version);
  if (!json::is_absent((*slots)[1])) {
    auto profile = json::as_string(*(*slots)[1]);
    if (!profile) return std::nullopt;
    manifest.profile = std::string(*profile);
  }
  const json::Value& files = *(*slots)[2];
  if (!files.is_array()) return std::nullopt;
  for (const auto& item : files) {
    auto file = decode_file(item);
    // One malformed entry refuses the whole manifest, so no caller ever works from a partial file
    // list.
    if (!file) return std::nullopt;
    manifest.files.push_back(std::move(*file));
  }
  return manifest;
}

std::optional<Guard> decode_update_guard(std::string_view bytes) {
  auto doc = parse_strict(bytes);
  if (!doc) return std::nullopt;
  // The service writes further keys into the same marker; only these two are the installer's.
  static constexpr json::Field fields[] = {{"version"}, {"installer_sha256"}};
  json::RecordOptions options;
  options.unknown = json::UnknownKeys::skip;
  auto slots = json::read_record(*doc, fields, options);
  if (!slots) return std::nullopt;
  auto version = json::as_string(*(*slots)[0]);
  auto sha = json::as_string(*(*slots)[1]);
  if (!version || !sha) return std::nullopt;
  return Guard{std::string(*version), std::string(*sha)};
}

Outcome<PayloadManifest> check_payload_manifest(std::string_view bytes,
                                                std::optional<std::string_view> target_version) {
  // The size is measured with any byte-order mark still included, and before parsing, so an
  // oversized document costs no parse.
  if (bytes.size() > kMaxManifestBytes) return failure("payload manifest size limit");
  auto manifest = decode_payload_manifest(skip_byte_order_mark(bytes));
  if (!manifest) return failure("invalid payload manifest");
  // Without a target version any version text is accepted; the installed inventory is read that
  // way.
  if (manifest->files.empty() || manifest->files.size() > kMaxManifestFiles ||
      (target_version && manifest->version != *target_version)) {
    return failure("unexpected payload version or inventory");
  }
  std::set<std::string> identities;
  for (const auto& file : manifest->files) {
    auto joined = check_payload_path(file.path);
    if (!joined) return std::unexpected(joined.error());
    // Two entries that differ only in letter case or separator name one file on the original platform.
    std::string identity;
    // "Bin/App.exe" and "bin\app.EXE" both become "bin/app.exe", so the second one fails to insert
    // below and refuses the manifest.
    for (char c : *joined) identity += c == '\\' ? '/' : ascii_lower(c);
    if (!identities.insert(identity).second || !is_lower_hex(file.sha256, 64)) {
      return failure("invalid or duplicate payload identity");
    }
  }
  // The joined form served only the duplicate test: each entry keeps its path as written, and a
  // caller that needs backslashes must call check_payload_path itself.
  return std::move(*manifest);
}

Outcome<std::string> check_payload_path(std::string_view path) {
  constexpr std::string_view kUnsafe = "unsafe payload path";
  if (path.empty() || path.size() > 512) return failure(kUnsafe);
  if (path.front() == '/' || path.front() == '\\') return failure(kUnsafe);
  // Refuses two dots anywhere, not just as a whole segment, so a name such as "a..b" is turned
  // down too.
  if (path.find("..") != std::string_view::npos) return failure(kUnsafe);
  for (char c : path) {
    if (!path_character_allowed(c)) return failure(kUnsafe);
  }
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty segment comes from a doubled or trailing separator: "bin/" yields "bin" and then
    // "".
    if (segment.empty() || segment == ".") return failure(kUnsafe);
    segments.push_back(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string joined;
  for (const auto segment : segments) {
    // Windows drops a trailing dot, so "app." would name the same file as "app" and slip past the
    // duplicate test. The segment is known not to be empty here, which back() requires.
    if (segment.back() == '.' || is_device_stem(segment))
      return failure("Windows device/alias payload path refused");
    if (!joined.empty()) joined += '\\';
    joined += segment;
  }
  return joined;
}

Outcome<void> check_guard_matches_installer(std::string_view marker, std::string_view target_version,
                                            std::string_view installer_sha256) {
  if (marker.size() > kMaxGuardBytes) return failure("guard marker size limit");
  auto guard = decode_update_guard(skip_byte_order_mark(marker));
  if (!guard) return failure("invalid update guard");
  // Equality alone would accept two identical malformed texts, such as two empty ones, so the
  // digest's form is tested as well.
  if (guard->version != target_version || !is_lower_hex(guard->installer_sha256, 64) ||
      guard->installer_sha256 != installer_sha256) {
    return failure("installer does not match TUF-authorized guard version/hash");
  }
  return {};
}

// The quotes keep the spaces in the path from splitting the program name, and the trailing space
// separates the switch from the SID that check_service_binding expects directly after it.
std::string service_binding_prefix() {
  return "\"" + std::string(kServiceDirectoryWindows) + "\\vuvo_service.exe\" --allowed-user-sid ";
}

Outcome<std::string> check_service_binding(std::string_view command_line) {
  const std::string prefix = service_binding_prefix();
  // Strictly longer, so a command line that ends at the prefix, with no SID, counts as an
  // unexpected registration and not as a bad account.
  bool begins = command_line.size() > prefix.size();
  for (std::size_t i = 0; begins && i < prefix.size(); ++i) {
    begins = ascii_lower(command_line[i]) == ascii_lower(prefix[i]);
  }
  if (!begins) return failure("unexpected service registration");
  // Nothing is trimmed: a trailing space or further argument becomes part of the SID text and is
  // refused. A remainder of "S-1-5-21-0-0-0-1000" passes and is returned.
  const std::string_view sid = command_line.substr(prefix.size());
  if (!is_domain_account_sid(sid)) return failure("unexpected service account binding");
  return std::string(sid);
}

bool is_domain_account_sid(std::string_view text) {
  constexpr std::string_view kPrefix = "S-1-5-21-";
  if (!text.starts_with(kPrefix)) return false;
  std::string_view rest = text.substr(kPrefix.size());
  int groups = 0;
  for (;;) {
    const std::size_t dash = rest.find('-');
    const std::string_view group = rest.substr(0, dash);
    // Catches doubled and trailing dashes, as in "S-1-5-21-1-2-3-", where the text after the last
    // dash is empty.
    if (group.empty()) return false;
    for (char c : group) {
      if (c < '0' || c > '9') return false;
    }
    // Leading zeros are allowed: the value, not the length, must fit 32 bits.
    std::string_view digits = group;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // 4294967295 is the largest group that fits; 4294967296 overflows and refuses the SID.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
    ++groups;
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  return groups == 4;
}

// Accepts a reply only if version, ok and status all hold the expected values; a missing one
// leaves its pointer null and fails. Other keys are ignored, and no byte-order mark is skipped.
Outcome<void> parse_update_stop_reply(std::string_view body) {
  if (body.empty() || body.size() > kMaxReplyBytes) return failure("invalid service response length");
  auto value = decode_json_value(body);
  if (!value) return failure("invalid service response");
  constexpr std::string_view kRequired = "explicit service update-stop acknowledgement required";
  // Members are looked up by name below, so an array is refused here even if its values are in the
  // right order.
  if (!value->is_object()) return failure(kRequired);
  const json::Value* version = nullptr;
  const json::Value* ok = nullptr;
  const json::Value* status = nullptr;
  for (const auto& [key, member] : value->get_ref<const json::Value::object_t&>()) {
    const std::string_view k(key.data(), key.size());
    if (k == "version") version = &member;
    if (k == "ok") ok = &member;
    if (k == "status") status = &member;
  }
  // A floating-point 1.0 or a string "1" is not the protocol's version 1.
  const bool version_one =
      version != nullptr && version->is_number_unsigned() && version->get<std::uint64_t>() == 1;
  // The type test must come before get, which throws on a value that is not a boolean.
  const bool ok_true = ok != nullptr && ok->is_boolean() && ok->get<bool>();
  bool status_known = false;
  if (status != nullptr) {
    const auto text = json::as_string(*status);
    status_known = text && (*text == "update_guard_active" || *text == "update_unprotected");
  }
  if (!version_one || !ok_true || !status_known) return failure(kRequired);
  return {};
}

}  // namespace vuvo::installer
