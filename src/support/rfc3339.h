#pragma once
// The RFC 3339 date-time subset that the transport policy accepts: YYYY-MM-DD, one separator character
// of any kind, hh:mm:ss, an optional fraction (a point and at least one digit), and an offset (Z or z,
// or +hh:mm / -hh:mm). The date must exist; seconds 60 only as a leap second at 23:59:60 UTC on the
// last day of a month; at most 40 bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vuvo {

struct DateTime {
  std::int64_t unix_seconds = 0;  // the leap second counts as the following second
  std::uint32_t nanoseconds = 0;  // the fraction, truncated to nanoseconds
};

std::optional<DateTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDThh:mm:ssZ" in UTC; the seconds carry a fraction only when `nanoseconds` is not zero, with
// as many digits as it needs (trailing zeros dropped, at most nine).
std::string format_rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// Days since 1970-01-01 for a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace vuvo
