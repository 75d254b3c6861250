// The account API records: what the readers accept and refuse, and the JSON the window gets.
#include "gateway/api_records.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvo::gateway {
namespace {

constexpr const char* kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Closes the object itself, so rest must be whole members with no leading comma. For
// "expires_in":900 the result is {"access_token":"a","refresh_token":"r","expires_in":900}.
std::string session(const std::string& rest) {
  return std::string(R"({"access_token":"a","refresh_token":"r",)") + rest + "}";
}

// The one-letter tokens pass, so the reader checks only the shape of the record; the length and
// alphabet rules show up in the sign-in tests, where a 42-character token gives invalid_response.
TEST(AccountApiRecords, SessionResponseTable) {
  struct Case {
    std::string body;
    bool accepted;
    std::uint64_t expires_in = 0;
  };
  // 18446744073709551615 is 2^64 - 1, the largest lifetime that fits; one more is refused instead
  // of wrapping to 0. The number must be written as plain digits: 3600.0 and 36e2 both equal 3600
  // and still fail, as does -0. A repeated key fails even with the same value. White space may
  // follow the record, a second value may not. The array form goes by position and needs exactly
  // three elements.
  const Case cases[] = {
      {session(R"("expires_in":900)"), true, 900},
      {session(R"("expires_in":900,"scope":{"x":[1,2]})"), true, 900},  // undeclared key skipped
      {session(R"("expires_in":18446744073709551615)"), true, 18446744073709551615ull},
      {session(R"("expires_in":18446744073709551616)"), false},
      {session(R"("expires_in":3600.0)"), false},
      {session(R"("expires_in":36e2)"), false},
      {session(R"("expires_in":-1)"), false},
      {session(R"("expires_in":-0)"), false},
      {session(R"("expires_in":"900")"), false},
      {session(R"("expires_in":900,"expires_in":900)"), false},
      {session(R"("expires_in":900,"bad":[1,)"), false},  // skipped values must still be well-formed
      {session(R"("expires_in":900)") + "\r\n\n\t ", true, 900},
      {session(R"("expires_in":900)") + "{}", false},
      {R"({"access_token":null,"refresh_token":"r","expires_in":1})", false},
      {R"({"access_token":"a","expires_in":1})", false},
      {std::string(R"(["a","r",900])"), true, 900},
      {std::string(R"(["a","r",900,1])"), false},
      {std::string(R"(["a","r"])"), false},
      {"\"a\"", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_session_response(c.body);
    ASSERT_EQ(r.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r->access_token.view(), "a");
      EXPECT_EQ(r->refresh_token.view(), "r");
      EXPECT_EQ(r->expires_in, c.expires_in);
    }
  }
}

// Starts from a value that is already parsed, so both inputs here are valid JSON and only the
// record rules can refuse them: the array form passes, and a number for access_token does not.
TEST(AccountApiRecords, SessionResponseFromAParsedValueFollowsTheSameRules) {
  auto doc = json::parse(std::string("[\"") + kA + "\",\"" + kA + "\",60]");
  ASSERT_TRUE(doc.has_value());
  auto r = read_session_value(*doc);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->expires_in, 60u);
  auto wrong = json::parse(R"({"access_token":1,"refresh_token":"r","expires_in":1})");
  EXPECT_FALSE(read_session_value(*wrong).has_value());
}

TEST(AccountApiRecords, ErrorEnvelopeTable) {
  struct Case {
    const char* body;
    bool accepted;
    std::optional<std::string> code;
  };
  // accepted says whether the body could be read, code what it named, and the two differ: a
  // missing or null error or code is a readable envelope without a code, while a wrong type
  // refuses the body. In the nested array the outer element is error and the inner one its code.
  const Case cases[] = {
      {"{}", true, std::nullopt},
      {R"({"error":null})", true, std::nullopt},
      {R"({"error":{}})", true, std::nullopt},
      {R"({"error":{"code":null,"message":"x"}})", true, std::nullopt},
      {R"({"error":{"code":"rate_limited"},"request_id":7})", true, "rate_limited"},
      {R"([["account_expired"]])", true, "account_expired"},
      {R"({"error":{"code":5}})", false, std::nullopt},
      {R"({"error":"rate_limited"})", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_api_error_envelope(c.body);
    ASSERT_EQ(r.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r->code, c.code);
    }
  }
}

TEST(AccountApiRecords, AccountTable) {
  struct Case {
    const char* body;
    bool accepted;
    std::optional<std::uint32_t> plan_days;
  };
  // 4294967295 is 2^32 - 1, the top of plan_days; 4294967296 is refused rather than cut to 0. The
  // object may leave out expires_at and plan_days, but the array form must fill its positions,
  // with null for an absent value, so ["u","active"] fails.
  const Case cases[] = {
      {R"({"account":{"username":"u","status":"active","expires_at":"2027-01-01","plan_days":30}})", true, 30},
      {R"({"account":{"username":"u","status":"active"}})", true, std::nullopt},
      {R"({"account":{"username":"u","status":"active","plan_days":null}})", true, std::nullopt},
      {R"({"account":["u","active",null,4294967295]})", true, 4294967295u},
      {R"({"account":{"username":"u","status":"active","plan_days":4294967296}})", false, std::nullopt},
      {R"({"account":{"username":"u","status":"active","plan_days":"30"}})", false, std::nullopt},
      {R"({"account":{"username":null,"status":"active"}})", false, std::nullopt},
      {R"({"account":["u","active"]})", false, std::nullopt},
      {R"({"account":null})", false, std::nullopt},
      {R"({})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_account_response(c.body);
    ASSERT_EQ(r.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r->username, "u");
      EXPECT_EQ(r->plan_days, c.plan_days);
    }
  }
}

TEST(AccountApiRecords, LocationsTable) {
  const std::string loc = R"({"id":"l1","country_code":"SE","country_name":"Sweden","city":"Malmo"})";
  const std::string port = R"({"id":"p1","port":65535,"protocol":"udp","label":"UDP"})";
  struct Case {
    std::string body;
    bool accepted;
    std::size_t locations = 0;
    std::size_t ports = 0;
  };
  // ports may be missing and then reads as empty, but null is refused for either list, and
  // locations must be there. Port 65535 is the last that fits in 16 bits, so 65536 fails. The
  // shared location has no availability, which is optional; a number given for it refuses the
  // record.
  const Case cases[] = {
      {R"({"locations":[)" + loc + R"(],"ports":[)" + port + "]}", true, 1, 1},
      {R"({"locations":[)" + loc + "]}", true, 1, 0},
      {R"({"locations":[]})", true, 0, 0},
      {"[[" + loc + "]]", true, 1, 0},  // the array form may leave off the ports
      {"[[],[" + port + "]]", true, 0, 1},
      {"[[],[],1]", false},
      {"[]", false},
      {R"({"locations":[],"ports":null})", false},
      {R"({"ports":[]})", false},
      {R"({"locations":null})", false},
      {R"({"locations":[)" + loc + R"(,7]})", false},  // one bad element refuses the whole record
      {R"({"locations":[],"ports":[{"id":"p","port":65536,"protocol":"udp","label":"x"}]})", false},
      {R"({"locations":[],"ports":[{"id":"p","port":"53","protocol":"udp","label":"x"}]})", false},
      {R"({"locations":[],"ports":[{"id":"p","port":53,"protocol":"udp"}]})", false},
      {R"({"locations":[{"id":"l","country_code":"SE","country_name":"S","city":"M","availability":3}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_locations_response(c.body);
    ASSERT_EQ(r.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r->locations.size(), c.locations);
      EXPECT_EQ(r->ports.size(), c.ports);
    }
  }
}

TEST(AccountApiRecords, WindowJsonWritesEveryKeyInOrder) {
  auto account = read_account_response(R"({"account":{"status":"active","username":"u\"\u00e9"}})");
  auto lists = read_locations_response(
      R"({"ports":[{"label":"UDP","protocol":"udp","port":53,"id":"p1"}],)"
      R"("locations":[{"city":"Malmo","country_name":"Sweden","country_code":"SE","id":"l1"},)"
      R"({"id":"l2","country_code":"NO","country_name":"Norway","city":"Oslo","availability":"full"}]})");
  ASSERT_TRUE(account.has_value() && lists.has_value());
  const AccountCatalog catalog{*account, lists->locations, lists->ports};
  // Compared byte for byte: values that were absent are written as null instead of being left out,
  // so the window finds the same keys in each record.
  const std::string expected =
      "{\"account\":{\"username\":\"u\\\"\xc3\xa9\",\"status\":\"active\",\"expires_at\":null,\"plan_days\":null},"
      "\"locations\":[{\"id\":\"l1\",\"country_code\":\"SE\",\"country_name\":\"Sweden\",\"city\":\"Malmo\","
      "\"availability\":null},{\"id\":\"l2\",\"country_code\":\"NO\",\"country_name\":\"Norway\",\"city\":\"Oslo\","
      "\"availability\":\"full\"}],"
      "\"ports\":[{\"id\":\"p1\",\"port\":53,\"protocol\":\"udp\",\"label\":\"UDP\"}]}";
  EXPECT_EQ(locations_to_json(catalog), expected);
  EXPECT_EQ(restore_reply_json(catalog), expected);
  EXPECT_EQ(restore_reply_json(std::nullopt), "null");
  EXPECT_EQ(logout_reply_json(true), R"({"server_revoked":true})");
  EXPECT_EQ(logout_reply_json(false), R"({"server_revoked":false})");
  EXPECT_EQ(command_error_json("rate_limited"), R"({"kind":"rate_limited"})");
}

}  // namespace
}  // namespace vuvo::gateway
