/*
 * Feeds literal JSON bodies to the reply readers and checks which ones they accept and what the
 * accepted ones hold. Each table row pairs a body with the expected outcome; the loop first
 * asserts acceptance, printing the body on failure, and only then touches the fields. Records
 * arrive either as an object or as an array in fixed member order, and most tables cover both. The
 * shared helpers build a valid profile body, so that a row spells out just the part it varies.
 */
#include "service_protocol/api_records.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvo::service_protocol {
namespace {

// The flags alternate between true and false so that a reader mixing up neighbouring members would
// show in the field checks. It is a bare JSON value, so callers supply the key or comma around it.
const std::string kCategories =
    R"({"ads":true,"tracking":false,"malware":true,"gambling":false,"adult_content":true,"social_media":false})";

// The tail is pasted right before the closing brace, so it must be empty or begin with a comma.
// The body deliberately lacks credential_active: without a tail that adds it, the result is
// refused.
std::string profile(const std::string& tail) {
  return R"({"profile_id":"profile_1","categories":)" + kCategories +
         R"(,"revision":42,"doh_url":"https://doh.example/q","expires_at":"2030-01-01T00:00:00Z",)"
         R"("filters_available":true)" +
         tail + "}";
}

TEST(ApiRecords, PublicIpResponseTable) {
  struct Case {
    std::string body;
    // One pointer carries both expectations, so a row cannot claim a refusal and still name an
    // address.
    const char* ip;  // nullptr: refused
  };
  // Unknown keys are skipped, yet they still have to be well-formed and unique. Whitespace around
  // the body is accepted, while a second value after it is not. Key names are case-sensitive, and
  // the array form takes exactly one string.
  const Case cases[] = {
      {R"({"public_ip":"198.51.100.9"})", "198.51.100.9"},
      {R"({"extra":{"nested":[1,{"x":null}]},"public_ip":"1.2.3.4","more":true})", "1.2.3.4"},
      {R"(["1.2.3.4"])", "1.2.3.4"},
      {"{\"public_ip\":\"1.2.3.4\"}\n", "1.2.3.4"},
      {" \t\r\n[\"1.2.3.4\"] ", "1.2.3.4"},
      {R"({"public_ip":"1.2.3.4","public_ip":"1.2.3.4"})", nullptr},  // repeated, even when equal
      {R"({"public_ip":"1.2.3.4","x":1,"x":2})", nullptr},            // repeated unknown key
      {R"({"public_ip":"1.2.3.4","x":[1,})", nullptr},                // unknown value not well-formed
      {R"({"public_ip":"1.2.3.4"}{"public_ip":"1.2.3.4"})", nullptr},
      {R"({"public_ip":1})", nullptr},
      {R"({"Public_ip":"1.2.3.4"})", nullptr},
      {R"({})", nullptr},
      {R"([])", nullptr},
      {R"(["1.2.3.4","5.6.7.8"])", nullptr},
      {R"("1.2.3.4")", nullptr},
      {"", nullptr},
      {" \n", nullptr},
      {"{\"public_ip\":\"\xC3\x28\"}", nullptr},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    auto r = read_public_ip_response(c.body);
    ASSERT_EQ(r.has_value(), c.ip != nullptr) << c.body;
    if (r) {
      // The assertion above has already tied a present result to a non-null ip, so this comparison
      // never builds a string from null.
      EXPECT_EQ(r->public_ip, c.ip) << c.body;
    }
  }
}

TEST(ApiRecords, NestingDepthLimitCountsTheBody) {
  // The outer object counts as one level, so depth - 1 arrays go inside it: wrapped(3) gives
  // "x":[[]]. The depth must be at least 1, because a negative count would turn into a huge string
  // length.
  auto wrapped = [](int depth) {
    return R"({"public_ip":"1.2.3.4","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The object plus 126 arrays is the deepest body accepted; one more array is refused. The
  // nesting sits under an unknown key, which shows that skipped values count towards the limit
  // too.
  EXPECT_TRUE(read_public_ip_response(wrapped(127)).has_value());
  EXPECT_FALSE(read_public_ip_response(wrapped(128)).has_value());
}

TEST(ApiRecords, FilterProfileReplyTable) {
  struct Case {
    std::string body;
    bool ok;
    // Tells whether dns_token is expected to hold a value; it is not looked at when ok is false.
    bool token;
  };
  // In the object form an absent dns_token and a null one both read as no token, but a wrong type
  // is refused. The array form needs exactly eight elements: the rows with seven and nine fail.
  // Categories may be an array inside either outer array row. Short texts such as "u" and "2030"
  // pass, so the reader does not check URL or date syntax.
  const Case cases[] = {
      {profile(R"(,"credential_active":false,"dns_token":"tok-123")"), true, true},
      {profile(R"(,"credential_active":false,"dns_token":null)"), true, false},
      {profile(R"(,"credential_active":false)"), true, false},
      {profile(R"(,"credential_active":false,"future":{"a":[1,2]})"), true, false},
      {profile(""), false, false},  // credential_active missing
      {profile(R"(,"credential_active":"yes")"), false, false},
      {profile(R"(,"credential_active":false,"dns_token":5)"), false, false},
      {profile(R"(,"credential_active":false,"credential_active":false)"), false, false},
      {R"(["profile_1",)" + kCategories + R"(,42,"https://doh.example/q","2030",true,false,"tok"])", true,
       true},
      {R"(["profile_1",)" + kCategories + R"(,42,"https://doh.example/q","2030",true,false,null])", true,
       false},
      {R"(["profile_1",[true,false,true,false,true,false],42,"u","2030",true,false,null])", true, false},
      // The array form needs every member, dns_token included.
      {R"(["profile_1",)" + kCategories + R"(,42,"https://doh.example/q","2030",true,false])", false, false},
      {R"(["profile_1",)" + kCategories + R"(,42,"u","2030",true,false,null,null])", false, false},
  };
  for (const auto& c : cases) {
    auto r = read_filter_profile_reply(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->dns_token.has_value(), c.token) << c.body;
    // Each accepted row carries 42, so one check covers both the object and the array form.
    EXPECT_EQ(r->revision, 42u);
  }

  // The table rows use credential_active false throughout; this body sets it to true, so a field
  // that was merely left at false would be caught here.
  auto full = read_filter_profile_reply(profile(R"(,"credential_active":true,"dns_token":"tok-123")"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->profile_id, "profile_1");
  EXPECT_TRUE(full->categories.ads);
  EXPECT_FALSE(full->categories.tracking);
  EXPECT_TRUE(full->categories.adult_content);
  EXPECT_EQ(full->doh_url, "https://doh.example/q");
  EXPECT_EQ(full->expires_at, "2030-01-01T00:00:00Z");
  EXPECT_TRUE(full->filters_available);
  EXPECT_TRUE(full->credential_active);
  EXPECT_TRUE(full->dns_token->equals("tok-123"));
}

TEST(ApiRecords, FilterProfileRevisionAndNestedCategoriesStayStrict) {
  // The revision goes in as raw JSON text without quotes, so the caller picks the type as well as
  // the value: 7 is a number, while "\"1\"" becomes a string.
  auto with_revision = [](const std::string& revision) {
    return R"({"profile_id":"p","categories":)" + kCategories + R"(,"revision":)" + revision +
           R"(,"doh_url":"u","expires_at":"e","filters_available":true,"credential_active":true})";
  };
  // This is 2^64 - 1, the largest revision an unsigned 64-bit field can hold. A reader passing
  // through double or a signed type would lose it.
  auto max = read_filter_profile_reply(with_revision("18446744073709551615"));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->revision, 18446744073709551615ull);
  // Only plain unsigned integer text is taken. 1e2 is refused although it equals 100, and
  // 18446744073709551616 is one past the maximum, so it must fail instead of wrapping to 0.
  for (const char* bad : {"-1", "1.5", "1e2", "\"1\"", "18446744073709551616", "null"}) {
    EXPECT_FALSE(read_filter_profile_reply(with_revision(bad)).has_value()) << bad;
  }

  // Two unknown keys are present, crypto inside categories and unknown_top outside. Top-level
  // extras are tolerated, as the "future" row of the table above shows, so the refusal comes from
  // the nested one.
  const std::string unknown_category =
      R"({"profile_id":"p","categories":{"ads":true,"tracking":false,"malware":true,"gambling":false,)"
      R"("adult_content":true,"social_media":false,"crypto":true},"revision":1,"doh_url":"u",)"
      R"("expires_at":"e","filters_available":true,"credential_active":true,"unknown_top":1})";
  EXPECT_FALSE(read_filter_profile_reply(unknown_category).has_value());
  // social_media is left out: a missing category is refused and not taken as false.
  const std::string missing_category =
      R"({"profile_id":"p","categories":{"ads":true,"tracking":false,"malware":true,"gambling":false,)"
      R"("adult_content":true},"revision":1,"doh_url":"u","expires_at":"e","filters_available":true,)"
      R"("credential_active":true})";
  EXPECT_FALSE(read_filter_profile_reply(missing_category).has_value());
}

TEST(ApiRecords, ConfigReadsNestedCredentialsInBothForms) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Outer and nested records choose their form independently, so an object may hold credentials as
  // an array. Unknown members inside credentials are tolerated, unlike those inside categories,
  // but repeated ones are not. Every accepted row must decode to the same values, which lets the
  // loop compare against constants.
  const Case cases[] = {
      {R"({"protocol":"openvpn_udp","config_format":"openvpn","configuration":"client\nremote 1.2.3.4",)"
       R"("credentials":{"username":"u1","password":"p\"w","extra":1},"server_hint":"x"})",
       true},
      {R"({"protocol":"openvpn_udp","config_format":"openvpn","configuration":"client\nremote 1.2.3.4",)"
       R"("credentials":["u1","p\"w"]})",
       true},
      {R"(["openvpn_udp","openvpn","client\nremote 1.2.3.4",["u1","p\"w"]])", true},
      {R"({"protocol":"openvpn_udp","config_format":"openvpn","configuration":"c","credentials":{"username":"u1"}})",
       false},
      {R"({"protocol":"openvpn_udp","config_format":"openvpn","configuration":"c","credentials":["u1"]})",
       false},
      {R"({"protocol":"openvpn_udp","config_format":"openvpn","configuration":"c","credentials":"u1:p"})",
       false},
      {R"({"protocol":"openvpn_udp","config_format":"openvpn","configuration":"c"})", false},
      {R"({"protocol":"openvpn_udp","config_format":"openvpn","configuration":"c","credentials":)"
       R"({"username":"u1","password":"a","password":"b"}})",
       false},
      {R"(["openvpn_udp","openvpn","c",["u1","p"],"extra"])", false},
      {R"({"protocol":"openvpn_udp","config_format":"openvpn","configuration":"c","credentials":)"
       R"({"username":7,"password":"p"}})",
       false},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->protocol, "openvpn_udp");
    EXPECT_EQ(r->config_format, "openvpn");
    // The bodies are raw string literals, so \n and \" reach the reader as JSON escapes. These
    // checks expect a real newline here and p"w as the password.
    EXPECT_TRUE(r->configuration.equals("client\nremote 1.2.3.4"));
    EXPECT_EQ(r->credentials.username.view(), "u1");
    EXPECT_TRUE(r->credentials.password.equals("p\"w"));
  }
}

TEST(ApiRecords, ConfigResponseTable) {
  struct Case {
    std::string body;
    bool ok;
  };
  // All three members are required in both forms, and configuration has to be a string: null and a
  // list are each refused. The extra id in the first row is ignored.
  const Case cases[] = {
      {R"({"protocol":"wireguard","config_format":"wireguard","configuration":"[Interface]\n","id":"x"})",
       true},
      {R"(["wireguard","wireguard","[Interface]\n"])", true},
      {R"(["wireguard","wireguard"])", false},
      {R"({"protocol":"wireguard","config_format":"wireguard"})", false},
      {R"({"protocol":"wireguard","config_format":"wireguard","configuration":null})", false},
      {R"({"protocol":"wireguard","config_format":"wireguard","configuration":["x"]})", false},
  };
  for (const auto& c : cases) {
    auto r = read_config_response(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->protocol, "wireguard");
    EXPECT_EQ(r->config_format, "wireguard");
    // The body spells the newline as a JSON escape, so equality here also proves it was decoded.
    EXPECT_TRUE(r->configuration.equals("[Interface]\n"));
  }
}

}  // namespace
}  // namespace vuvo::service_protocol
