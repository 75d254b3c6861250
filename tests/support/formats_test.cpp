/*
 * Tables of text go through the small parsers, with near misses set beside the accepted forms so
 * that each limit is fixed from both sides. Where a parser yields a value, a few known results are
 * compared too, which catches one that accepts the right text but reads it wrongly.
 */
#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/ipv4.h"
#include "support/rfc3339.h"
#include "support/semver.h"

namespace vuvo {
namespace {

TEST(Rfc3339, AcceptsTheSubsetOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The separator may be a space or another character, but seconds of 60 are tied to UTC.
  // 18:59:60-05:00 is 23:59:60 UTC and passes, while 23:59:60+01:00 is 22:59:60 UTC and fails. The
  // offset therefore has to be applied before the leap second is judged, and it can also move the
  // date.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", true},
      {"2026-01-02t03:04:05z", true},
      {"2026-01-02 03:04:05Z", true},
      {"2026-01-02x03:04:05+01:30", true},
      {"2026-01-02T03:04:05.123456789-23:59", true},
      {"2026-01-02T03:04:05.Z", false},
      {"2026-01-02T03:04:05", false},
      {"2026-01-02T03:04:05+24:00", false},
      {"2026-01-02T03:04:05+01:60", false},
      {"2026-01-02T03:04:05Z ", false},
      {"2026-02-30T00:00:00Z", false},
      {"2024-02-29T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-01-01T24:00:00Z", false},
      {"2016-12-31T23:59:60Z", true},
      {"2016-06-30T23:59:60Z", true},
      {"2016-12-30T23:59:60Z", false},
      {"2016-12-31T22:59:60Z", false},
      {"2016-12-31T18:59:60-05:00", true},  // 23:59:60 UTC
      {"2017-01-01T00:59:60+01:00", true},  // 23:59:60 UTC on 31 December
      {"2016-12-31T23:59:60+01:00", false},
      {"", false},
      {"2026-01-02T03:04:05.1234567890123456789Z", true},    // 40 bytes
      {"2026-01-02T03:04:05.12345678901234567890Z", false},  // 41 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z")->unix_seconds, 0);
  EXPECT_EQ(parse_rfc3339("2001-09-09T01:46:40Z")->unix_seconds, 1000000000);
  // The offset is subtracted: 03:46:40 at +02:00 is the same instant as the line above.
  EXPECT_EQ(parse_rfc3339("2001-09-09T03:46:40+02:00")->unix_seconds, 1000000000);
}

TEST(SemVer, RefusesWhatTheGrammarRefuses) {
  const char* refused[] = {"v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2",      "1.2.3.4", "1.2.3-",
                           "1.2.3-a..b", "1.2.3-01", "1.2.3+", "1.2.3+a..b", " 1.2.3", "1.2.3 ", ""};
  for (const char* text : refused) EXPECT_FALSE(parse_semver(text)) << text;
  // The ban on leading zeros concerns numeric identifiers. "0a" contains a letter, and "001"
  // stands in the build part, so both are accepted, while "1.2.3-01" above is not.
  const char* accepted[] = {"0.0.0", "1.2.3", "1.2.3-rc.1", "1.2.3-0a", "1.2.3+001", "1.2.3-alpha-1+build.7"};
  for (const char* text : accepted) EXPECT_TRUE(parse_semver(text)) << text;
}

TEST(SemVer, PrecedenceFollowsTheStandardChain) {
  const char* chain[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.1",      "1.1.0",
                         "2.0.0",            "10.0.0"};
  // Each entry is compared with its right neighbour. Numbers compare as numbers, so beta.2 comes
  // before beta.11 and 2.0.0 before 10.0.0; a number ranks below a word, and a release above its
  // own pre-releases.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(compare_precedence(*parse_semver(chain[i]), *parse_semver(chain[i + 1])), std::strong_ordering::less)
        << chain[i] << " < " << chain[i + 1];
  }
  // Build metadata takes no part in precedence, so versions that differ in it alone compare as
  // equal.
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
}

TEST(Ipv4Text, StrictDottedDecimal) {
  // A leading zero is refused because some readers take such a part as octal.
  const char* refused[] = {"1.2.3",   "1.2.3.4.5", "01.2.3.4", "1.2.3.256", " 1.2.3.4", "1.2.3.4 ",
                           "1..3.4",  "a.b.c.d",   "+1.2.3.4", "1.2.3.4/8", "",         "1234.1.1.1"};
  for (const char* t : refused) EXPECT_FALSE(parse_ipv4(t)) << t;
  EXPECT_EQ(parse_ipv4("0.0.0.0")->to_u32(), 0u);
  EXPECT_EQ(parse_ipv4("255.255.255.255")->to_string(), "255.255.255.255");
  EXPECT_EQ(parse_ipv4("10.0.20.3")->to_string(), "10.0.20.3");
  EXPECT_TRUE(in_prefix(*parse_ipv4("172.31.255.255"), *parse_ipv4("172.16.0.0"), 12));
  EXPECT_FALSE(in_prefix(*parse_ipv4("172.32.0.0"), *parse_ipv4("172.16.0.0"), 12));
}

TEST(Hex, Sha256AndCase) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(is_lower_hex(sha256_hex(""), 64));
  // The same digest as above in upper case: the length and digits fit, and the case alone is
  // refused. from_hex below takes both cases.
  EXPECT_FALSE(is_lower_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", 64));
  EXPECT_EQ(*from_hex("0aFF"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_FALSE(from_hex("0g"));
  // An odd number of digits leaves half a byte, which is an error and not padded.
  EXPECT_FALSE(from_hex("abc"));
}

}  // namespace
}  // namespace vuvo
