/*
 * Parses version text into a SemVer and ranks two such values. parse_semver cuts the text from the
 * outside in: build metadata first, then the pre-release part, then the three numbers that remain.
 * Both dotted lists go through split_identifiers, which differs between them only in its rule on
 * leading zeros. compare_precedence relies on that rule when it orders numeric identifiers by
 * length, so a SemVer filled in by hand must keep to it as well.
 */
#include "support/semver.h"

#include <algorithm>
#include <charconv>

namespace vuvo {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// "0" passes and "01" does not. A number above the 64-bit range is refused too, because from_chars
// reports it as an error instead of wrapping.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool split_identifiers(std::string_view s, bool numeric_rule, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty `s` yields one empty identifier, so "1.0.0-" and "1.0.0+" fail here, as do doubled
    // or trailing dots.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  std::string_view build;
  std::string_view pre;
  bool has_build = false;
  bool has_pre = false;
  // The plus must be cut before the dash is sought, since build metadata may hold dashes:
  // "1.0.0+a-b" has the build "a-b" and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto d1 = core.find('.');
  // npos + 1 would wrap to 0 and search from the start again, hence the test on d1.
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      core.find('.', d2 + 1) != std::string_view::npos) {
    return fail("invalid_version");
  }
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return fail("invalid_version");
  }
  if (has_pre && !split_identifiers(pre, true, v.pre_release)) return fail("invalid_version");
  if (has_build && !split_identifiers(build, false, v.build)) return fail("invalid_version");
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // Comparing digits as text avoids any numeric limit: "9" against "10" is settled by 1 < 2.
      if (x.size() != y.size()) return x.size() <=> y.size();  // no leading zeros, so length orders
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or dashes, so "1.0.0-1" comes before
      // "1.0.0-alpha".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace vuvo
