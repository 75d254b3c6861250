/*
 * Decides whether a decoded request may go on. The envelope's version is compared first, then
 * std::visit picks one check overload for the operation, and the first test that fails fixes the
 * class returned. The overloads rely on the text rules defined further down, which the desktop
 * program can also call directly. The three secret parsers apply those same rules but own the text
 * they judge, so a refused secret does not outlive the call. Nothing here keeps state between
 * calls.
 */
#include "service_protocol/validation.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <type_traits>

#include "support/semver.h"

namespace vuvo::service_protocol {
namespace {

using VC = ValidationClass;

// Counts only the characters after the prefix: a location id is 4 + 24 = 28 characters long, a
// port id 5 + 24 = 29.
constexpr std::size_t kIdTail = 24;
constexpr std::size_t kTokenLength = 43;
constexpr std::size_t kDigestLength = 64;
constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::size_t kMaxAccountKeyBytes = 4096;
constexpr std::size_t kMinSpeedCredential = 16;
constexpr std::size_t kMaxSpeedCredential = 1024;
constexpr std::size_t kMaxFastestIds = 8;
constexpr std::size_t kMaxRotationIds = 10;

// Plain range comparisons keep the result independent of the C locale. Bytes from 0x80 up fall
// outside the ranges whether char is signed or not.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// True for an empty view, so the callers settle the length before they ask.
bool all_id_chars(std::string_view s) { return std::all_of(s.begin(), s.end(), is_id_char); }

bool is_hex_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes one UTF-8 scalar at `pos`; nullopt on a malformed, overlong or surrogate sequence.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads without a bounds check: the caller must ensure pos < s.size(). On failure pos stays
  // where it was; it moves only past a complete, accepted sequence.
  const unsigned char lead = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest scalar that needs a sequence of this length; anything below it was encoded too
  // long.
  char32_t min = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must precede the loop, which would otherwise read past the end when the text stops inside a
  // sequence.
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0 and passes, while C0 AF gives 0x2F, below the
  // two-byte minimum of 0x80, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

// The characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Per-operation checks, in the order that decides the class.

VC check(const BeginUpdateGuard& r, const platform::Clock&) {
  if (!is_update_version(r.version)) return VC::invalid_target;
  if (!is_installer_digest(r.installer_sha256)) return VC::invalid_target;
  return VC::valid;
}

VC check(const UpdateSessionRefresh& r, const platform::Clock&) {
  return is_access_token(r.refresh_token.view()) ? VC::valid : VC::invalid_credentials;
}

VC check(const UpdateSessionLogin& r, const platform::Clock&) {
  return is_account_key(r.vuvo_key.view()) ? VC::valid : VC::invalid_credentials;
}

// Target problems are reported before port problems, and the token comes last, so a request with a
// bad location and a bad token is classed as invalid_target.
VC check(const Connect& r, const platform::Clock&) {
  if (r.filtering) {
    if (!is_valid_filter_intent(*r.filtering)) return VC::invalid_target;
    // Filtering answers through the provider's resolver only.
    if (r.dns_configuration.mode != DnsMode::vuvo) return VC::invalid_target;
  }
  if (!is_valid_dns_configuration(r.dns_configuration)) return VC::invalid_target;
  if (!is_location_id(r.location_id)) return VC::invalid_target;
  // A port id goes with UDP mode alone. In another mode even a well-formed one refuses the request
  // instead of being ignored.
  if (r.port_id) {
    if (r.mode != ConnectionMode::udp) return VC::invalid_port;
    if (!is_port_id(*r.port_id)) return VC::invalid_port;
  }
  if (!is_access_token(r.access_token.view())) return VC::invalid_credentials;
  return VC::valid;
}

VC check(const LoadDnsFilterProfile& r, const platform::Clock&) {
  // The same failure is invalid_target in the Connect check; here the filter intent counts among
  // the credentials.
  if (!is_valid_filter_intent(r.intent)) return VC::invalid_credentials;
  if (!is_access_token(r.access_token.view())) return VC::invalid_credentials;
  return VC::valid;
}

VC check(const UpdateDnsFilterProfile& r, const platform::Clock&) {
  if (r.revision == 0) return VC::invalid_credentials;
  if (!is_access_token(r.access_token.view())) return VC::invalid_credentials;
  return VC::valid;
}

// Needs exactly two different locations. A speed credential that expires in the current second
// already counts as expired.
VC check(const StartThroughputTest& r, const platform::Clock& clock) {
  if (r.deny_outer) return VC::invalid_target;
  // Has to come first, because the next test indexes both elements. With the size fixed at two,
  // that one comparison also covers repeats.
  if (r.location_ids.size() != 2) return VC::invalid_target;
  if (r.location_ids[0] == r.location_ids[1]) return VC::invalid_target;
  if (has_invalid_location_id(r.location_ids)) return VC::invalid_target;
  if (!is_access_token(r.access_token.view())) return VC::invalid_credentials;
  if (!is_speed_credential(r.speed_credential.view())) return VC::invalid_credentials;
  // unix_seconds() counts a clock before 1970 as 0.
  if (r.speed_expires_at <= clock.unix_seconds()) return VC::invalid_credentials;
  return VC::valid;
}

VC check(const StartFastestServerTest& r, const platform::Clock&) {
  if (r.location_ids.empty() || r.location_ids.size() > kMaxFastestIds) return VC::invalid_target;
  if (has_invalid_or_repeated_location_id(r.location_ids)) return VC::invalid_target;
  if (!is_access_token(r.access_token.view())) return VC::invalid_credentials;
  return VC::valid;
}

VC check(const RetryRotation& r, const platform::Clock&) {
  return is_access_token(r.access_token.view()) ? VC::valid : VC::invalid_credentials;
}

VC check(const RenewAccessToken& r, const platform::Clock&) {
  return is_access_token(r.access_token.view()) ? VC::valid : VC::invalid_credentials;
}

VC check(const SetDnsConfiguration& r, const platform::Clock&) {
  return is_valid_dns_configuration(r.configuration) ? VC::valid : VC::invalid_target;
}

VC check(const ConfigureRotation& r, const platform::Clock&) {
  const auto n = r.interval_minutes;
  if (n > 60) return VC::invalid_rotation;
  if (n != 15 && n != 30 && n != 45 && n != 60) return VC::invalid_rotation;
  if (r.location_ids.size() > kMaxRotationIds) return VC::invalid_rotation;
  // A disabled rotation may hold no location or just one, but its interval and ids are still
  // checked. One id passes with enabled false and fails with enabled true.
  if (r.enabled && r.location_ids.size() < 2) return VC::invalid_rotation;
  if (has_invalid_or_repeated_location_id(r.location_ids)) return VC::invalid_rotation;
  return VC::valid;
}

VC check(const ConfigureMultiHop& r, const platform::Clock&) {
  if (r.entry_location_id && !is_location_id(*r.entry_location_id)) return VC::invalid_target;
  return VC::valid;
}

VC check(const SetTransportPolicy& r, const platform::Clock&) {
  return is_valid_transport_policy(r.policy) ? VC::valid : VC::invalid_transport_policy;
}

// The unit operations, configure_everyday_behavior and get_dns_filter_state carry nothing to check.
template <class Op>
VC check(const Op&, const platform::Clock&) {
  // Overload resolution prefers the exact overloads above. A new operation that has no overload of
  // its own lands here and is accepted unchecked, with no compile error to point it out.
  return VC::valid;
}

}  // namespace

bool is_prefixed_id(std::string_view text, std::string_view prefix) {
  if (text.size() != prefix.size() + kIdTail || !text.starts_with(prefix)) return false;
  return all_id_chars(text.substr(prefix.size()));
}

bool is_location_id(std::string_view text) { return is_prefixed_id(text, "loc_"); }
bool is_port_id(std::string_view text) { return is_prefixed_id(text, "port_"); }

bool is_access_token(std::string_view text) { return text.size() == kTokenLength && all_id_chars(text); }

bool has_invalid_location_id(std::span<const std::string> ids) {
  return std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return !is_location_id(id); });
}

// Compares each id with those before it, which is quadratic. The callers here cap the list first,
// so ten ids cost at most 45 comparisons.
bool has_invalid_or_repeated_location_id(std::span<const std::string> ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!is_location_id(ids[i])) return true;
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[i] == ids[j]) return true;
    }
  }
  return false;
}

bool is_installer_digest(std::string_view text) {
  return text.size() == kDigestLength && std::all_of(text.begin(), text.end(), is_hex_char);
}

bool is_update_version(std::string_view text) {
  return text.size() <= kMaxVersionBytes && parse_semver(text).has_value();
}

// For two spaces, "ab c" and two spaces, begin becomes 2 and end settles at 6, so the view holds
// "ab c" with its inner space. Text of white space alone gives an empty view.
std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Decodes on a copy, so begin still points at the first character to keep when the loop
    // breaks.
    std::size_t next = begin;
    const auto c = decode_utf8(text, next);
    if (!c || !is_unicode_white_space(*c)) break;
    begin = next;
  }
  // The end: the last position after which only white space follows.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const auto c = decode_utf8(text, pos);
    // Trailing white space is kept as well in this case, since the end of the content can no
    // longer be told.
    if (!c) return text.substr(begin);
    if (!is_unicode_white_space(*c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool is_account_key(std::string_view text) {
  if (text.size() > kMaxAccountKeyBytes) return false;
  bool any_content = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = decode_utf8(text, pos);
    // Tab, line feed and U+0085 are both white space and controls. This test runs first, so a key
    // with a line feed at its end is refused rather than trimmed.
    if (!c || is_control(*c)) return false;
    // Only white space at both ends is trimmed, so any other character means content remains.
    if (!is_unicode_white_space(*c)) any_content = true;
  }
  return any_content;
}

bool is_speed_credential(std::string_view text) {
  if (text.size() < kMinSpeedCredential || text.size() > kMaxSpeedCredential) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

namespace {
// A refused text goes out of scope here, and SecretText wipes its whole storage on release.
std::optional<SecretText> accept_if(SecretText text, bool (*rule)(std::string_view)) {
  // The rule looks at the text through a view, so it has to finish before the text is moved into
  // the result.
  if (!rule(text.view())) return std::nullopt;
  return std::optional<SecretText>(std::move(text));
}
}  // namespace

std::optional<SecretText> parse_session_token(SecretText text) {
  return accept_if(std::move(text), is_access_token);
}
std::optional<SecretText> parse_account_key(SecretText text) {
  return accept_if(std::move(text), is_account_key);
}
std::optional<SecretText> parse_speed_credential(SecretText text) {
  return accept_if(std::move(text), is_speed_credential);
}

ValidationClass validate_request(const RequestEnvelope& envelope, const platform::Clock& clock) {
  // Compared before the operation is looked at, so a request of another version gets this class
  // whatever else is wrong with it.
  if (envelope.version != kProtocolVersion) return VC::unsupported_version;
  return std::visit([&](const auto& op) { return check(op, clock); }, envelope.request);
}

}  // namespace vuvo::service_protocol
