// The speed-test grant: the strict reader and the values that make a grant usable.
#include "gateway/speed_grant.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvo::gateway {
namespace {

// Passed to usable_grant as the current time, so these tests need no clock.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kLimits = R"({"max_request_bytes":67108864,"max_total_bytes":268435456,"max_requests":4,"max_concurrent_streams":1})";

// Builds the object form of the answer by joining text, without escaping. The extra text lands
// just before the closing brace and so has to begin with its own comma.
std::string reply(const std::string& grant, std::uint64_t expires_at, const std::string& limits = kLimits,
                  std::uint32_t cooldown = 300, const std::string& extra = "") {
  return R"({"grant":")" + grant + R"(","expires_at":)" + std::to_string(expires_at) + R"(,"limits":)" + limits +
         R"(,"cooldown_seconds":)" + std::to_string(cooldown) + extra + "}";
}

TEST(SpeedGrant, ReaderRefusesUndeclaredKeysAndShortSequences) {
  const std::string g(16, 'g');
  struct Case {
    std::string body;
    bool accepted;
  };
  // The reader judges form, not values: the array form passes with an expiry of 1, long past. In
  // that form the fields go by position, and leaving out the cooldown or the last limit is
  // refused. 4294967296 is 2^32, one more than 32 unsigned bits can hold, so it fails here and not
  // at the budget check.
  const Case cases[] = {
      {reply(g, kNow + 120), true},
      {"[\"" + g + "\",1,[67108864,268435456,4,1],300]", true},
      {reply(g, kNow + 120, kLimits, 300, R"(,"note":"x")"), false},
      {reply(g, kNow + 120, R"({"max_request_bytes":67108864,"max_total_bytes":268435456,"max_requests":4,"max_concurrent_streams":1,"x":0})"), false},
      {"[\"" + g + "\",1,[67108864,268435456,4,1]]", false},
      {"[\"" + g + "\",1,[67108864,268435456,4],300]", false},
      {reply(g, kNow + 120, kLimits, 300) + "x", false},
      {reply(g, kNow + 120, R"({"max_request_bytes":67108864,"max_total_bytes":268435456,"max_requests":4294967296,"max_concurrent_streams":1})"), false},
      {R"({"grant":5,"expires_at":1,"limits":)" + kLimits + R"(,"cooldown_seconds":300})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_speed_grant_reply(c.body).has_value(), c.accepted);
  }
}

TEST(SpeedGrant, UsableOnlyInsideTheWindowWithTheExpectedBudget) {
  const std::string g(16, 'g');
  const std::string bigger = R"({"max_request_bytes":67108864,"max_total_bytes":268435456,"max_requests":5,"max_concurrent_streams":1})";
  struct Case {
    std::string body;
    std::optional<std::uint64_t> now;
    bool usable;
  };
  // The window is the same as in the full request: now + 91 to now + 185 is usable, now + 90 and
  // now + 186 are not. Five requests is a readable number but not the expected budget.
  const Case cases[] = {
      {reply(g, kNow + 90), kNow, false},
      {reply(g, kNow + 91), kNow, true},
      {reply(g, kNow + 185), kNow, true},
      {reply(g, kNow + 186), kNow, false},
      {reply(g, kNow - 10), kNow, false},
      {reply(g, kNow + 120), std::nullopt, false},  // a clock before 1970
      {reply(g, kNow + 120, bigger), kNow, false},
      {reply(g, kNow + 120, kLimits, 299), kNow, false},
      {reply(std::string(15, 'g'), kNow + 120), kNow, false},
      {reply("gggggggg gggggggg", kNow + 120), kNow, false},
      {reply(std::string(1024, '~'), kNow + 120), kNow, true},
      {reply(std::string(1025, '~'), kNow + 120), kNow, false},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters, as some bodies carry a credential of over a thousand.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = read_speed_grant_reply(c.body);
    // Every body in this table must get past the reader, so a refusal below can come only from
    // usable_grant.
    ASSERT_TRUE(r.has_value());
    // The expiry and the credential are copied out before r is moved into usable_grant, since r
    // can no longer be relied on for the comparison afterwards.
    const std::uint64_t expires_at = r->expires_at;
    const std::string grant(r->grant.view());
    auto usable = usable_grant(std::move(*r), c.now);
    ASSERT_EQ(usable.has_value(), c.usable);
    if (c.usable) {
      EXPECT_EQ(usable->speed_credential.view(), grant);
      EXPECT_EQ(usable->speed_expires_at, expires_at);
    }
  }
}

// The loopback server cannot deliver every byte a peer might send in a header, so the character rule
// is shown on the header list itself.
TEST(SpeedGrant, OnlyAPrintableFirstCacheControlHeaderCanForbidStoring) {
  using H = std::vector<platform::HttpHeader>;
  const std::pair<H, bool> cases[] = {
      {H{{"cache-control", "no-store"}}, true},
      {H{{"cache-control", "no-store, \x7f"}}, false},
      {H{{"cache-control", "no-store, caf\xc3\xa9"}}, false},
      {H{{"cache-control", "no-store,\x01"}}, false},
      {H{{"pragma", "no-cache"}, {"cache-control", " no-store\t"}}, true},
      {H{{"cache-control", "private"}, {"cache-control", "no-store"}}, false},
      {H{{"cache-control", ""}}, false},
      {H{}, false},
  };
  for (const auto& [headers, forbids] : cases) {
    // back() on an empty list is undefined, and the last row has no headers.
    SCOPED_TRACE(headers.empty() ? "" : headers.back().value);
    EXPECT_EQ(forbids_storing(headers), forbids);
  }
}

}  // namespace
}  // namespace vuvo::gateway
