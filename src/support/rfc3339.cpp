/*
 * Converts between RFC 3339 text and Unix seconds with integer arithmetic alone, using no time
 * zone data. Parsing reads the fixed positions, then the optional fraction and the offset, and
 * only then checks the date and time ranges and gets a day number from days_from_civil. Formatting
 * runs the inverse arithmetic, which parsing repeats to confirm that a leap second ends a month.
 * Both directions count years from March in 400-year eras of 146097 days.
 */
#include "support/rfc3339.h"

#include <cstdio>

namespace vuvo {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count towards the previous year, which makes a leap day the last day of
  // its year: 2024-02-29 gets yoe 23 and doy 365.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: -1 gives
  // era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  if (nanoseconds > 999'999'999) nanoseconds = 999'999'999;
  // Rounds down before 1970 too: -1 gives day -1 and in_day 86399, which is 1969-12-31T23:59:59.
  const std::int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  const std::int64_t in_day = unix_seconds - days * 86400;
  // civil_from_days (the inverse of days_from_civil)
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing: doe 1460 is the last day of year 3, though 1460 / 365
  // is 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(year), month, day,
                static_cast<unsigned>(in_day / 3600), static_cast<unsigned>(in_day / 60 % 60),
                static_cast<unsigned>(in_day % 60));
  std::string out(text);
  if (nanoseconds != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09u", nanoseconds);
    // A nonzero digit is certain here, so the trimming stops before the point: 120000000 becomes
    // ".12".
    std::string f(fraction);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  if (s.size() > 40) return std::nullopt;
  unsigned year, month, day, hour, minute, second;
  // The length test must precede the direct indexing of s[4] and later separators.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // s[10] is the separator: any single byte is taken there.
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    unsigned scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // After nine digits scale is 0, so further digits are accepted but add nothing.
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = static_cast<int>(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The month range is tested first because days_in_month indexes its table with it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  const std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60;
  // Seconds stay out until the end, so that the leap second check can compare whole UTC minutes.
  const std::int64_t utc_minute_start = local - std::int64_t{offset_minutes} * 60;
  if (second == 60) {
    // Only 23:59:60 UTC on the last day of a month.
    const std::int64_t days = utc_minute_start >= 0 ? utc_minute_start / 86400 : (utc_minute_start - 86399) / 86400;
    const std::int64_t in_day = utc_minute_start - days * 86400;
    // The test is in UTC, so 2017-01-01T00:59:60+01:00 passes: its minute is 23:59 on 2016-12-31.
    if (in_day != 23 * 3600 + 59 * 60) return std::nullopt;
    // The next UTC day must be the first of a month.
    std::int64_t z = days + 1 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned next_day = doy - (153 * mp + 2) / 5 + 1;
    if (next_day != 1) return std::nullopt;
  }
  return DateTime{utc_minute_start + second, nanos};
}

}  // namespace vuvo
