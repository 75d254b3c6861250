/*
 * Pins down the rules and exact JSON text of DNS settings and content filtering by running tables
 * of inputs through the library's readers, validators and writers. Text is parsed to a JSON value,
 * read into a typed value, and in the round-trip tests written out and read again, so reader and
 * writer are held to the same format. Reading and validity are tested apart: a reader may accept a
 * value that the matching validity check refuses. Records and replies carry the same data in
 * different key orders, and the tests compare whole strings, so a reordered key fails them. The
 * tests share only constants and two parsing helpers, and can run in any order.
 */
#include "dns_filtering/dns_filtering.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvo {
namespace {

Ipv4 ip(std::string_view text) {
  auto a = parse_ipv4(text);
  EXPECT_TRUE(a) << text;
  // A failed EXPECT does not stop the function, so a fallback is needed here: reading an empty
  // result would be undefined. The googletest ASSERT macros are no alternative, as they only work
  // in functions returning void.
  return a.value_or(Ipv4{});
}

// Turns test text into a JSON value. Text that does not parse fails the test by itself, so a
// reader's refusal later on is about the shape of the value and not about broken JSON.
json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// 64 lower-case hex digits, the only length and case that the identifier test accepts. Other cases
// derive from it by cutting or adding characters, so its length matters.
constexpr std::string_view kInstallation = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The keys stand in the order that the record writer uses, which is also the position order of the
// array form.
constexpr std::string_view kAllOff =
    R"({"ads":false,"tracking":false,"malware":false,"gambling":false,"adult_content":false,"social_media":false})";

TEST(PublicIpv4, RefusesEveryReservedRangeAtBothEnds) {
  const struct {
    const char* address;
    bool is_public;
  } cases[] = {
      {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
      {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
      {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.0", false},
      {"100.64.0.1", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
      {"126.255.255.255", true},  {"127.0.0.0", false},       {"127.255.255.255", false},
      {"128.0.0.0", true},        {"169.253.255.255", true},  {"169.254.0.0", false},
      {"169.254.255.255", false}, {"169.255.0.0", true},      {"172.15.255.255", true},
      {"172.16.0.0", false},      {"172.31.255.255", false},  {"172.32.0.0", true},
      {"191.255.255.255", true},  {"192.0.0.0", false},       {"192.0.0.255", false},
      {"192.0.1.0", true},        {"192.0.1.255", true},      {"192.0.2.0", false},
      {"192.0.2.255", false},     {"192.0.3.0", true},        {"192.88.99.1", true},
      {"192.167.255.255", true},  {"192.168.0.0", false},     {"192.168.255.255", false},
      {"192.169.0.0", true},      {"198.17.255.255", true},   {"198.18.0.0", false},
      {"198.19.255.255", false},  {"198.20.0.0", true},       {"198.51.99.255", true},
      {"198.51.100.0", false},    {"198.51.100.255", false},  {"198.51.101.0", true},
      {"203.0.112.255", true},    {"203.0.113.0", false},     {"203.0.113.255", false},
      {"203.0.114.0", true},      {"223.255.255.255", true},  {"224.0.0.0", false},
      {"239.255.255.255", false}, {"240.0.0.0", false},       {"255.255.255.255", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_ipv4(ip(c.address)), c.is_public) << c.address;
}

TEST(DnsConfiguration, ValidityAndServers) {
  const Ipv4 resolver = provider_resolver_address();
  // Builds a custom configuration without judging the addresses, so private, shared-space and
  // multicast ones reach the validity check. Leaving out the second argument leaves the secondary
  // server unset.
  const auto custom = [](const char* primary, std::optional<const char*> secondary = std::nullopt) {
    CustomDnsConfig c{ip(primary), std::nullopt};
    if (secondary) c.secondary = ip(*secondary);
    return DnsConfiguration{DnsMode::custom, c};
  };
  const struct {
    const char* name;
    DnsConfiguration config;
    bool valid;
    std::vector<Ipv4> servers;
  } cases[] = {
      {"vuvo", {DnsMode::vuvo, std::nullopt}, true, {resolver}},
      {"custom without servers", {DnsMode::custom, std::nullopt}, false, {resolver}},
      {"vuvo carrying public servers",
       {DnsMode::vuvo, CustomDnsConfig{ip("1.2.3.4"), ip("5.6.7.8")}},
       false,
       {resolver}},
      {"custom, one server", custom("1.2.3.4"), true, {ip("1.2.3.4")}},
      {"custom, two servers", custom("1.2.3.4", "5.6.7.8"), true, {ip("1.2.3.4"), ip("5.6.7.8")}},
      {"custom, edge of shared space", custom("100.63.255.255"), true, {ip("100.63.255.255")}},
      {"private primary", custom("10.0.0.1"), false, {ip("10.0.0.1")}},
      {"shared-space primary", custom("100.64.0.1"), false, {ip("100.64.0.1")}},
      {"documentation primary", custom("192.0.2.1"), false, {ip("192.0.2.1")}},
      {"multicast primary", custom("224.0.0.1"), false, {ip("224.0.0.1")}},
      {"secondary equals primary", custom("1.2.3.4", "1.2.3.4"), false, {ip("1.2.3.4"), ip("1.2.3.4")}},
      {"private secondary", custom("1.2.3.4", "192.168.1.1"), false, {ip("1.2.3.4"), ip("192.168.1.1")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_dns_configuration(c.config), c.valid) << c.name;
    EXPECT_EQ(dns_servers_for(c.config), c.servers) << c.name;
  }
}

// The provider's address has to meet the same public-address rule that custom servers are held to.
TEST(DnsConfiguration, ProviderResolverIsAPublicAddress) {
  EXPECT_TRUE(is_public_ipv4(provider_resolver_address()));
}

TEST(DnsConfiguration, ReaderAcceptsBothFormsAndRefusesStrangers) {
  const struct {
    const char* text;
    bool in_request;      // empty_object_is_null = true
    bool in_intent_file;  // empty_object_is_null = false
  } cases[] = {
      {R"({"mode":"vuvo"})", true, true},
      {R"({"custom":null,"mode":"vuvo"})", true, true},
      {R"({"mode":{"vuvo":null}})", true, true},
      {R"({"mode":{"vuvo":{}}})", true, false},
      {R"({"mode":{"vuvo":null,"custom":null}})", false, false},
      {R"({"mode":{"vuvo":{"a":1}}})", false, false},
      {R"({"mode":"Vuvo"})", false, false},
      {R"({"mode":"custom","custom":{"primary":"1.2.3.4"}})", true, true},
      {R"({"mode":"custom","custom":{"primary":"1.2.3.4","secondary":null}})", true, true},
      {R"({"mode":"custom","custom":{"primary":"1.2.3.4","tertiary":"5.6.7.8"}})", false, false},
      {R"({"mode":"custom","custom":{"secondary":"1.2.3.4"}})", false, false},
      {R"({"mode":"custom","custom":{"primary":"01.2.3.4"}})", false, false},
      {R"({"mode":"custom","custom":{"primary":" 1.2.3.4"}})", false, false},
      {R"({"mode":"custom","custom":{"primary":16909060}})", false, false},
      {R"({"mode":"vuvo","servers":[]})", false, false},
      {R"({"custom":null})", false, false},
      {R"(["custom",["1.2.3.4","5.6.7.8"]])", true, true},
      {R"(["vuvo",null])", true, true},
      {R"(["vuvo"])", false, false},
      {R"(["custom",["1.2.3.4"]])", false, false},
      {R"("vuvo")", false, false},
  };
  for (const auto& c : cases) {
    // One parsed value is read under both settings. In this table they differ only for
    // {"mode":{"vuvo":{}}}, where the empty object stands for null in a request but not in an
    // intent file.
    const json::Value v = doc(c.text);
    EXPECT_EQ(read_dns_configuration(v, true).has_value(), c.in_request) << c.text;
    EXPECT_EQ(read_dns_configuration(v, false).has_value(), c.in_intent_file) << c.text;
  }
  // Acceptance alone would not show which address became which, so this checks that the first
  // array position is the primary server and the second the secondary.
  auto custom = read_dns_configuration(doc(R"(["custom",["1.2.3.4","5.6.7.8"]])"), true);
  ASSERT_TRUE(custom);
  EXPECT_EQ(*custom, (DnsConfiguration{DnsMode::custom, CustomDnsConfig{ip("1.2.3.4"), ip("5.6.7.8")}}));
}

TEST(DnsConfiguration, TextFormRoundTripsAndReplyFormIsSorted) {
  const DnsConfiguration custom{DnsMode::custom, CustomDnsConfig{ip("1.2.3.4"), std::nullopt}};
  // The record puts mode first and writes an absent secondary as an explicit null instead of
  // dropping the key.
  const std::string text = json::dump(dns_configuration_to_record(custom));
  EXPECT_EQ(text, R"({"mode":"custom","custom":{"primary":"1.2.3.4","secondary":null}})");
  // Read back with the stricter intent-file setting, which the writer's own output has to satisfy.
  auto back = read_dns_configuration(doc(text), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, custom);

  // A default configuration is vuvo mode with no custom servers.
  const DnsConfiguration vuvo{};
  EXPECT_EQ(json::dump(dns_configuration_to_record(vuvo)), R"({"mode":"vuvo","custom":null})");
  // The same value as a reply has its keys in alphabetical order, so custom comes before mode.
  EXPECT_EQ(json::dump(dns_configuration_to_reply(vuvo)), R"({"custom":null,"mode":"vuvo"})");
  const DnsConfiguration two{DnsMode::custom, CustomDnsConfig{ip("1.2.3.4"), ip("5.6.7.8")}};
  EXPECT_EQ(json::dump(dns_configuration_to_reply(two)),
            R"({"custom":{"primary":"1.2.3.4","secondary":"5.6.7.8"},"mode":"custom"})");
}

// There is no default for a missing category and no conversion to bool: five entries, seven
// entries, 0 and null are all refused.
TEST(Categories, AllSixRequiredAndNoOtherKey) {
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {std::string(kAllOff), true},
      {R"([true,false,true,false,true,false])", true},
      {R"([true,false,true,false,true])", false},
      {R"([true,false,true,false,true,false,true])", false},
      {R"({"ads":false,"tracking":false,"malware":false,"gambling":false,"adult_content":false})", false},
      {R"({"ads":false,"tracking":false,"malware":false,"gambling":false,"adult_content":false,"social_media":false,"crypto":false})",
       false},
      {R"({"ads":false,"tracking":false,"malware":false,"gambling":false,"adult_content":false,"social_media":0})",
       false},
      {R"({"ads":false,"tracking":false,"malware":false,"gambling":false,"adult_content":false,"social_media":null})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_categories(doc(c.text)).has_value(), c.readable) << c.text;

  // The alternating values make a swap of two neighbouring positions visible, which equal flags
  // would hide.
  auto flags = read_categories(doc(R"([true,false,true,false,true,false])"));
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (Categories{true, false, true, false, true, false}));
  EXPECT_EQ(
      json::dump(categories_to_record(*flags)),
      R"({"ads":true,"tracking":false,"malware":true,"gambling":false,"adult_content":true,"social_media":false})");
  // Sorting moves adult_content from fifth place in the record to second here, while its value
  // stays true.
  EXPECT_EQ(
      json::dump(categories_to_reply(*flags)),
      R"({"ads":true,"adult_content":true,"gambling":false,"malware":true,"social_media":false,"tracking":false})");
}

// The filter API's reply skips keys it does not know, but a category it does not know must still make
// the reply unreadable rather than read as "not blocked".
TEST(Categories, SeventhCategoryRefusedInsideALenientReply) {
  // Holds one unknown key at each level: future_member outside, crypto inside categories. Only the
  // outer one may be skipped.
  const json::Value reply = doc(
      R"({"future_member":1,"categories":{"ads":true,"tracking":true,"malware":true,"gambling":true,"adult_content":true,"social_media":true,"crypto":true}})");
  static constexpr std::array<json::Field, 1> kFields = {{{"categories"}}};
  // The skip option covers this outer record only. The nested object is handed on unread, and
  // read_categories applies its own strict rule to it.
  auto slots = json::read_record(reply, kFields, {.unknown = json::UnknownKeys::skip});
  ASSERT_TRUE(slots);
  auto categories = read_categories(*(*slots)[0]);
  ASSERT_FALSE(categories);
  // Checking the code proves that the extra key caused the refusal, and not, say, a missing
  // category.
  EXPECT_EQ(categories.error().code, "unknown_field");
}

// An object must have installation_id and categories and may omit the other three keys. The array
// order is installation_id, profile_id, revision, categories, pending; the first four positions
// are required even when null, and only pending may be left off.
TEST(Intent, ObjectAndArrayForms) {
  const std::string id(kInstallation);
  const std::string off(kAllOff);
  const std::string on = "[true,true,true,true,true,true]";
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {R"({"installation_id":")" + id + R"(","categories":)" + off + "}", true},
      {R"({"categories":)" + off + R"(,"installation_id":")" + id +
           R"(","profile_id":null,"revision":null,"pending":null})",
       true},
      {R"({"installation_id":")" + id + R"("})", false},
      {R"({"installation_id":")" + id + R"(","categories":)" + off + R"(,"flags":1})", false},
      {R"({"installation_id":")" + id + R"(","categories":)" + off + R"(,"revision":-1})", false},
      {R"({"installation_id":")" + id + R"(","categories":)" + off + R"(,"revision":1.5})", false},
      {R"({"installation_id":")" + id + R"(","categories":)" + off + R"(,"pending":true})", false},
      {R"({"installation_id":")" + id + R"(","categories":)" + off + R"(,"pending":{"ads":true}})", false},
      {R"([")" + id + R"(",null,null,)" + off + "]", true},
      {R"([")" + id + R"(",null,null,)" + off + "," + on + "]", true},
      {R"([")" + id + R"(",null,null,)" + off + ",null]", true},
      {R"([")" + id + R"(",null,null])", false},
      {R"([")" + id + R"(",null,null,)" + off + "," + on + ",null]", false},
      {R"([7,null,null,)" + off + "]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_intent(doc(c.text)).has_value(), c.readable) << c.text;

  // The reader checks shape, not the identifier rule: profile_x is read here although it lacks the
  // 32 hex digits that is_valid_filter_intent demands.
  auto four = read_intent(doc(R"([")" + id + R"(","profile_x",9,)" + off + "]"));
  ASSERT_TRUE(four);
  EXPECT_FALSE(four->pending);
  EXPECT_EQ(four->profile_id, "profile_x");
  EXPECT_EQ(four->revision, 9u);

  // Pending is all true and categories all false, so mixing up the two positions would show.
  auto five = read_intent(doc(R"([")" + id + R"(",null,null,)" + off + "," + on + "]"));
  ASSERT_TRUE(five);
  ASSERT_TRUE(five->pending);
  EXPECT_EQ(*five->pending, (Categories{true, true, true, true, true, true}));
  EXPECT_EQ(five->categories, Categories{});
}

TEST(Intent, WrittenWithAllFiveKeysAndReadBack) {
  // The revision is the largest 64-bit unsigned value. A double cannot hold it exactly and would
  // round it to 18446744073709551616, so the round trip fails if the number ever passes through
  // floating point.
  const Intent intent{std::string(kInstallation), std::nullopt, 18446744073709551615u,
                      Categories{.malware = true}, std::nullopt};
  const std::string text = json::dump(intent_to_record(intent));
  EXPECT_EQ(
      text,
      R"({"installation_id":")" + std::string(kInstallation) +
          R"(","profile_id":null,"revision":18446744073709551615,"categories":{"ads":false,"tracking":false,"malware":true,"gambling":false,"adult_content":false,"social_media":false},"pending":null})");
  auto back = read_intent(doc(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, intent);
}

TEST(Intent, IdentifierRule) {
  // The prefix has 8 characters and 32 digits follow, 40 in all, so substr(0, 39) in the table
  // leaves 31 digits.
  const std::string profile = "profile_0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::string installation_id;
    // Absent and empty differ: no profile is valid, an empty string is not.
    std::optional<std::string> profile_id;
    // Revisions start at 1; 0 is refused even beside a valid profile.
    std::optional<std::uint64_t> revision;
    bool valid;
  } cases[] = {
      {"no profile, no revision", std::string(kInstallation), std::nullopt, std::nullopt, true},
      {"profile and revision", std::string(kInstallation), profile, 1, true},
      {"installation id 63 digits", std::string(kInstallation.substr(1)), std::nullopt, std::nullopt, false},
      {"installation id 65 digits", std::string(kInstallation) + "0", std::nullopt, std::nullopt, false},
      {"installation id upper case", "0123456789ABCDEF" + std::string(kInstallation.substr(16)), std::nullopt,
       std::nullopt, false},
      {"installation id not hex", "g" + std::string(kInstallation.substr(1)), std::nullopt, std::nullopt,
       false},
      {"profile upper-case digits", std::string(kInstallation), "profile_0123456789ABCDEF0123456789ABCDEF",
       std::nullopt, false},
      {"profile prefix upper case", std::string(kInstallation), "PROFILE_0123456789abcdef0123456789abcdef",
       std::nullopt, false},
      {"profile 31 digits", std::string(kInstallation), profile.substr(0, 39), std::nullopt, false},
      {"profile 33 digits", std::string(kInstallation), profile + "0", std::nullopt, false},
      {"profile empty", std::string(kInstallation), "", std::nullopt, false},
      {"revision 0", std::string(kInstallation), profile, 0, false},
  };
  for (const auto& c : cases) {
    // Categories and pending play no part in the rule.
    Intent intent{c.installation_id, c.profile_id, c.revision, Categories{true}, Categories{}};
    EXPECT_EQ(is_valid_filter_intent(intent), c.valid) << c.name;
  }
}

// Absent values are written as null instead of being left out, so a client finds the same set of
// keys in each state.
TEST(Snapshot, AllAbsentWritesEveryKeyWithNulls) {
  EXPECT_EQ(
      json::dump(filter_state_to_json(Snapshot{})),
      R"({"active":false,"applied":null,"available":false,)"
      R"("desired":{"ads":false,"adult_content":false,"gambling":false,"malware":false,"social_media":false,"tracking":false},)"
      R"("error":null,"expires_at":null,"profile_id":null,"qualification":null,"revision":null,"rotations":0,"status":"off"})");
}

TEST(Snapshot, EveryMemberPresent) {
  Snapshot s;
  s.desired = Categories{.ads = true, .social_media = true};
  // Differs from desired in social_media, so writing one set in place of the other would fail the
  // comparison.
  s.applied = Categories{.ads = true};
  s.profile_id = "profile_0123456789abcdef0123456789abcdef";
  s.revision = 7;
  s.expires_at = "2024-01-01T00:00:00Z";
  s.status = Status::pending;
  s.active = true;
  s.available = true;
  // Holds a real line break, which JSON must escape. The expected text is a raw string, so its \n
  // is a backslash and an n.
  s.error = "line\nbreak";
  s.rotations = 3;
  // The second value is the only false one and has to come out as new_dns_token_verified, which
  // sorting puts first in the output.
  s.qualification = Qualification{true, false, true};
  EXPECT_EQ(
      json::dump(filter_state_to_json(s)),
      R"({"active":true,)"
      R"("applied":{"ads":true,"adult_content":false,"gambling":false,"malware":false,"social_media":false,"tracking":false},)"
      R"("available":true,)"
      R"("desired":{"ads":true,"adult_content":false,"gambling":false,"malware":false,"social_media":true,"tracking":false},)"
      R"("error":"line\nbreak","expires_at":"2024-01-01T00:00:00Z","profile_id":"profile_0123456789abcdef0123456789abcdef",)"
      R"("qualification":{"new_dns_token_verified":false,"old_dns_token_rejected":true,"profile_isolated":true},)"
      R"("revision":7,"rotations":3,"status":"pending"})");
}

TEST(Snapshot, StatusNamesInDeclarationOrder) {
  const char* names[] = {"off", "loading", "pending", "applied", "error", "unavailable", "disabled"};
  // Casting the index ties each name to the enumerator's numeric value, so reordering Status
  // breaks this. A new status needs both a name in the list and a higher loop bound.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(status_name(static_cast<Status>(i)), names[i]);
}

}  // namespace
}  // namespace vuvo
