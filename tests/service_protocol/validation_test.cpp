/*
 * Checks how requests are sorted into validation classes, mostly through tables of named cases. A
 * case starts from a valid sample request, spoils or varies a little of it, and names the one
 * class expected back. Where two things are wrong at once, the expected class also fixes the order
 * of the checks. The time comes from a fake clock, since the expiry of a speed credential is
 * compared with the current second. The smaller helpers for ids, account keys and trimming are
 * tested directly at the end.
 */
#include "service_protocol/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/fake_clock.h"
#include "service_protocol/sample_requests.h"

namespace vuvo::service_protocol {
namespace {

using namespace testing;  // sample values
using VC = ValidationClass;

// Shared by the tests and never moved, so the expiry time in the throughput sample stays 600 s
// ahead. A test that needs time to pass makes its own clock.
const vuvo::testing::FakeClock kClock;  // 1'700'000'000 s

// Returns a copy of the sample for one operation. A default request holding Op is built just to
// learn its variant index, and that index picks the entry from the list. If the list and the
// variant fell out of step, std::get would throw std::bad_variant_access. The copy is made before
// the temporary list is destroyed.
template <class Op>
Op sample() {
  return std::get<Op>(sample_requests()[ServiceRequest(std::in_place_type<Op>).index()]);
}

struct Case {
  const char* name;
  ServiceRequest request;
  VC expected;
};

// Applies a change to a fresh sample and wraps the result as a request. Op must be named at the
// call, as in with<Connect>(...), because it cannot be deduced from a lambda; once it is known, an
// auto& parameter is bound to Op.
template <class Op>
ServiceRequest with(std::function<void(Op&)> change) {
  Op op = sample<Op>();
  change(op);
  return ServiceRequest(std::move(op));
}

TEST(RequestValidation, EverySampleIsValidAndEveryOtherVersionRefused) {
  for (const auto& request : sample_requests()) {
    EXPECT_EQ(validate_request({1, request}, kClock), VC::valid) << kOpNames[request.index()];
    // Besides the neighbours of version 1 this includes 65535, the largest value the type holds.
    // The requests are otherwise valid, so the version alone causes the refusal.
    for (std::uint16_t version : {0, 2, 65535}) {
      EXPECT_EQ(validate_request({version, request}, kClock), VC::unsupported_version)
          << kOpNames[request.index()];
    }
  }
}

// The class depends on the operation as well as on the field. A dotted location id gives
// invalid_target in connect but invalid_rotation in configure_rotation. A bad filter intent gives
// invalid_target in connect but invalid_credentials when a filter profile is loaded.
TEST(RequestValidation, ClassTable) {
  // Prefix and length are right, 4 + 12 + 1 + 11 = 28 bytes, so the dot is the only reason for a
  // refusal.
  const std::string dotted = "loc_AAAAAAAAAAAA.AAAAAAAAAAA";
  const auto ipv4 = [](const char* s) { return *parse_ipv4(s); };
  // A well-formed id; the multi-hop row adds one character to reach 29 bytes.
  const std::string loc_d = "loc_dddddddddddddddddddddddd";
  // Most bad values break a single rule, so a row points at one check. For example,
  // kToken.substr(1) + "." still has 43 bytes, and kToken.substr(2) with the two bytes of an
  // accented letter has 43 as well, so only the characters are wrong. When adding a row, keep the
  // other fields valid, or it may pass for a different reason.
  const std::vector<Case> cases = {
      // connect
      {"connect filtering with custom DNS",
       with<Connect>([&](auto& c) { c.dns_configuration = custom_dns(); }), VC::invalid_target},
      {"connect custom DNS without filtering", with<Connect>([&](auto& c) {
         // Filtering and custom DNS exclude each other, as the row above shows, so filtering has
         // to go before custom DNS can be accepted.
         c.filtering.reset();
         c.dns_configuration = custom_dns();
       }),
       VC::valid},
      {"connect custom DNS same address twice", with<Connect>([&](auto& c) {
         // If filtering stayed, this row would get invalid_target even without the repeated
         // address and would prove nothing.
         c.filtering.reset();
         c.dns_configuration = custom_dns();
         c.dns_configuration.custom->secondary = c.dns_configuration.custom->primary;
       }),
       VC::invalid_target},
      {"connect custom DNS private secondary", with<Connect>([&](auto& c) {
         c.filtering.reset();
         c.dns_configuration = custom_dns();
         // The primary stays public, which shows that the secondary is checked on its own.
         c.dns_configuration.custom->secondary = ipv4("10.0.0.1");
       }),
       VC::invalid_target},
      {"connect custom DNS primary only", with<Connect>([&](auto& c) {
         c.filtering.reset();
         c.dns_configuration = custom_dns();
         c.dns_configuration.custom->secondary.reset();
       }),
       VC::valid},
      {"connect vuvo DNS with servers",
       with<Connect>([&](auto& c) { c.dns_configuration.custom = custom_dns().custom; }), VC::invalid_target},
      {"connect invalid filter intent", with<Connect>([&](auto& c) { c.filtering->installation_id = "x"; }),
       VC::invalid_target},
      {"connect dotted location", with<Connect>([&](auto& c) { c.location_id = dotted; }),
       VC::invalid_target},
      {"connect upper-case prefix",
       with<Connect>([&](auto& c) { c.location_id = "LOC_AAAAAAAAAAAAAAAAAAAAAAAA"; }), VC::invalid_target},
      {"connect port with tcp", with<Connect>([&](auto& c) { c.mode = ConnectionMode::tcp; }),
       VC::invalid_port},
      {"connect port with automatic", with<Connect>([&](auto& c) { c.mode = ConnectionMode::automatic; }),
       VC::invalid_port},
      {"connect bad port", with<Connect>([&](auto& c) { c.port_id = "port_short"; }), VC::invalid_port},
      {"connect no port, tcp", with<Connect>([&](auto& c) {
         // The sample carries a port id, which is refused with tcp, so it has to be cleared before
         // the mode changes.
         c.port_id.reset();
         c.mode = ConnectionMode::tcp;
       }),
       VC::valid},
      {"connect short token", with<Connect>([&](auto& c) { c.access_token = SecretText(kToken.substr(1)); }),
       VC::invalid_credentials},
      {"connect bad location before bad token", with<Connect>([&](auto& c) {
         // Both fields are wrong and the location decides the class, so the target is checked
         // before the token. The port row that follows shows the same for the port.
         c.location_id = dotted;
         c.access_token = SecretText("x");
       }),
       VC::invalid_target},
      {"connect bad port before bad token", with<Connect>([&](auto& c) {
         c.mode = ConnectionMode::tcp;
         c.access_token = SecretText("x");
       }),
       VC::invalid_port},
      // start_throughput_test
      {"throughput deny_outer", with<StartThroughputTest>([](auto& t) { t.deny_outer = true; }),
       VC::invalid_target},
      {"throughput deny_outer before bad token", with<StartThroughputTest>([](auto& t) {
         // An empty token would give invalid_credentials, so this expects deny_outer to be looked
         // at first.
         t.deny_outer = true;
         t.access_token = SecretText();
       }),
       VC::invalid_target},
      {"throughput one id", with<StartThroughputTest>([](auto& t) { t.location_ids.pop_back(); }),
       VC::invalid_target},
      {"throughput three ids", with<StartThroughputTest>([&](auto& t) { t.location_ids.push_back(kLocC); }),
       VC::invalid_target},
      {"throughput same id twice", with<StartThroughputTest>([&](auto& t) { t.location_ids[1] = kLocA; }),
       VC::invalid_target},
      {"throughput dotted id", with<StartThroughputTest>([&](auto& t) { t.location_ids[1] = dotted; }),
       VC::invalid_target},
      {"throughput bad token", with<StartThroughputTest>([](auto& t) { t.access_token = SecretText("a b"); }),
       VC::invalid_credentials},
      {"throughput credential 15 bytes",
       with<StartThroughputTest>([](auto& t) { t.speed_credential = SecretText(std::string(15, 'c')); }),
       VC::invalid_credentials},
      {"throughput credential 16 bytes",
       with<StartThroughputTest>([](auto& t) { t.speed_credential = SecretText(std::string(16, '~')); }),
       VC::valid},
      {"throughput credential 1024 bytes",
       with<StartThroughputTest>([](auto& t) { t.speed_credential = SecretText(std::string(1024, '!')); }),
       VC::valid},
      {"throughput credential 1025 bytes",
       with<StartThroughputTest>([](auto& t) { t.speed_credential = SecretText(std::string(1025, 'c')); }),
       VC::invalid_credentials},
      {"throughput credential with space",
       with<StartThroughputTest>([](auto& t) { t.speed_credential = SecretText("credential with space"); }),
       VC::invalid_credentials},
      {"throughput credential with DEL",
       with<StartThroughputTest>([](auto& t) { t.speed_credential = SecretText("credential-with-\x7f"); }),
       VC::invalid_credentials},
      // start_fastest_server_test
      {"fastest empty", with<StartFastestServerTest>([](auto& f) { f.location_ids.clear(); }),
       VC::invalid_target},
      {"fastest eight", with<StartFastestServerTest>([](auto& f) {
         f.location_ids.clear();
         // Runs from 'a' to 'h', which makes eight different ids, the largest list accepted here.
         for (char c = 'a'; c < 'i'; ++c) f.location_ids.push_back("loc_" + std::string(24, c));
       }),
       VC::valid},
      {"fastest nine", with<StartFastestServerTest>([](auto& f) {
         f.location_ids.clear();
         // Runs one letter further, to 'i', for nine ids. They are all different and well formed,
         // so only the count is wrong.
         for (char c = 'a'; c < 'j'; ++c) f.location_ids.push_back("loc_" + std::string(24, c));
       }),
       VC::invalid_target},
      {"fastest repeat", with<StartFastestServerTest>([&](auto& f) { f.location_ids.push_back(kLocB); }),
       VC::invalid_target},
      {"fastest bad token", with<StartFastestServerTest>([](auto& f) { f.access_token = SecretText(); }),
       VC::invalid_credentials},
      // configure_rotation
      {"rotation 20 minutes", with<ConfigureRotation>([](auto& r) { r.interval_minutes = 20; }),
       VC::invalid_rotation},
      {"rotation 0 minutes", with<ConfigureRotation>([](auto& r) { r.interval_minutes = 0; }),
       VC::invalid_rotation},
      {"rotation 65535 minutes", with<ConfigureRotation>([](auto& r) { r.interval_minutes = 65535; }),
       VC::invalid_rotation},
      {"rotation 15 minutes", with<ConfigureRotation>([](auto& r) { r.interval_minutes = 15; }), VC::valid},
      {"rotation 60 minutes", with<ConfigureRotation>([](auto& r) { r.interval_minutes = 60; }), VC::valid},
      {"rotation enabled one id", with<ConfigureRotation>([](auto& r) { r.location_ids.resize(1); }),
       VC::invalid_rotation},
      {"rotation disabled empty", with<ConfigureRotation>([](auto& r) {
         // The minimum number of locations holds only while rotation is enabled: one id is refused
         // in the row above, but none at all is accepted here.
         r.enabled = false;
         r.location_ids.clear();
       }),
       VC::valid},
      {"rotation eleven ids", with<ConfigureRotation>([](auto& r) {
         // Switching rotation off lifts the minimum but not the maximum. The letters 'a' to 'k'
         // make eleven ids, one too many.
         r.enabled = false;
         r.location_ids.clear();
         for (char c = 'a'; c < 'l'; ++c) r.location_ids.push_back("loc_" + std::string(24, c));
       }),
       VC::invalid_rotation},
      {"rotation ten ids", with<ConfigureRotation>([](auto& r) {
         r.location_ids.clear();
         // The letters 'a' to 'j' make ten ids, the largest rotation list, and rotation is still
         // enabled in this sample.
         for (char c = 'a'; c < 'k'; ++c) r.location_ids.push_back("loc_" + std::string(24, c));
       }),
       VC::valid},
      {"rotation dotted id", with<ConfigureRotation>([&](auto& r) { r.location_ids[2] = dotted; }),
       VC::invalid_rotation},
      {"rotation repeat", with<ConfigureRotation>([&](auto& r) { r.location_ids[2] = kLocA; }),
       VC::invalid_rotation},
      // begin_update_guard
      {"update version 1.2.3, upper-case digest", with<BeginUpdateGuard>([](auto& b) {
         // The digest may use either case, unlike the installation id, where a capital A is
         // refused below. In the length rows further down, "1.2.3-" takes 6 bytes, so 58 more
         // reach the limit of 64 and 59 go past it.
         b.version = "1.2.3";
         b.installer_sha256 = std::string(64, 'F');
       }),
       VC::valid},
      {"update leading v", with<BeginUpdateGuard>([](auto& b) { b.version = "v1.2.3"; }), VC::invalid_target},
      {"update two parts", with<BeginUpdateGuard>([](auto& b) { b.version = "1.2"; }), VC::invalid_target},
      {"update leading zero", with<BeginUpdateGuard>([](auto& b) { b.version = "1.02.3"; }),
       VC::invalid_target},
      {"update empty pre-release part", with<BeginUpdateGuard>([](auto& b) { b.version = "1.2.3-rc..1"; }),
       VC::invalid_target},
      {"update surrounding space", with<BeginUpdateGuard>([](auto& b) { b.version = " 1.2.3"; }),
       VC::invalid_target},
      {"update 64-byte version",
       with<BeginUpdateGuard>([](auto& b) { b.version = "1.2.3-" + std::string(58, 'a'); }), VC::valid},
      {"update 65-byte version",
       with<BeginUpdateGuard>([](auto& b) { b.version = "1.2.3-" + std::string(59, 'a'); }),
       VC::invalid_target},
      {"update digest 63", with<BeginUpdateGuard>([](auto& b) { b.installer_sha256.pop_back(); }),
       VC::invalid_target},
      {"update digest 65", with<BeginUpdateGuard>([](auto& b) { b.installer_sha256 += "a"; }),
       VC::invalid_target},
      {"update digest g", with<BeginUpdateGuard>([](auto& b) { b.installer_sha256[10] = 'g'; }),
       VC::invalid_target},
      // tokens and the account key
      {"refresh token 44",
       with<UpdateSessionRefresh>([](auto& r) { r.refresh_token = SecretText(kToken + "a"); }),
       VC::invalid_credentials},
      {"refresh token with dot",
       with<UpdateSessionRefresh>([](auto& r) { r.refresh_token = SecretText(kToken.substr(1) + "."); }),
       VC::invalid_credentials},
      {"retry rotation empty token", with<RetryRotation>([](auto& r) { r.access_token = SecretText(); }),
       VC::invalid_credentials},
      {"renew non-ASCII token",
       with<RenewAccessToken>([](auto& r) { r.access_token = SecretText(kToken.substr(2) + "\xC3\xA9"); }),
       VC::invalid_credentials},
      // the filter operations
      {"load filter bad intent", with<LoadDnsFilterProfile>([](auto& l) { l.intent.revision = 0; }),
       VC::invalid_credentials},
      {"load filter upper-case installation",
       with<LoadDnsFilterProfile>([](auto& l) { l.intent.installation_id[0] = 'A'; }),
       VC::invalid_credentials},
      {"load filter bad token", with<LoadDnsFilterProfile>([](auto& l) { l.access_token = SecretText(); }),
       VC::invalid_credentials},
      {"update filter revision 0", with<UpdateDnsFilterProfile>([](auto& u) { u.revision = 0; }),
       VC::invalid_credentials},
      {"update filter bad token",
       with<UpdateDnsFilterProfile>([](auto& u) { u.access_token = SecretText(); }), VC::invalid_credentials},
      // DNS, multi-hop, transport policy
      {"set DNS custom without servers",
       with<SetDnsConfiguration>([](auto& s) { s.configuration.custom.reset(); }), VC::invalid_target},
      {"set DNS private primary",
       with<SetDnsConfiguration>([&](auto& s) { s.configuration.custom->primary = ipv4("192.168.1.1"); }),
       VC::invalid_target},
      {"set DNS vuvo", with<SetDnsConfiguration>([](auto& s) { s.configuration = DnsConfiguration{}; }),
       VC::valid},
      {"multi-hop none", with<ConfigureMultiHop>([](auto& m) { m.entry_location_id.reset(); }), VC::valid},
      {"multi-hop dotted", with<ConfigureMultiHop>([&](auto& m) { m.entry_location_id = dotted; }),
       VC::invalid_target},
      {"multi-hop 29 bytes", with<ConfigureMultiHop>([&](auto& m) { m.entry_location_id = loc_d + "d"; }),
       VC::invalid_target},
      {"transport policy invalid",
       with<SetTransportPolicy>([](auto& s) { s.policy.single_hop.automatic_order.clear(); }),
       VC::invalid_transport_policy},
  };
  for (const auto& c : cases) {
    // The casts make a failure print the two classes as plain numbers.
    EXPECT_EQ(static_cast<int>(validate_request({1, c.request}, kClock)), static_cast<int>(c.expected))
        << c.name;
  }
}

TEST(RequestValidation, SpeedExpiryMustBeLaterThanTheCurrentSecond) {
  // A clock of its own, because this test moves the time and the shared one must stay put.
  vuvo::testing::FakeClock clock;
  const std::uint64_t now = clock.unix_seconds();
  // Changes nothing but the expiry time and reads the clock again at each call, so the same
  // argument can give another answer after the clock has moved.
  auto at = [&](std::uint64_t expires) {
    auto t = sample<StartThroughputTest>();
    t.speed_expires_at = expires;
    return validate_request({1, t}, clock);
  };
  // An expiry equal to the current second already counts as expired.
  EXPECT_EQ(at(now), VC::invalid_credentials);
  EXPECT_EQ(at(now - 1), VC::invalid_credentials);
  EXPECT_EQ(at(now + 1), VC::valid);
  // Part of a second later still counts as the same whole second.
  clock.advance(std::chrono::milliseconds(999));
  // The clock stands at now + 0.999 s, which is cut down to now, so now + 1 is still later.
  EXPECT_EQ(at(now + 1), VC::valid);
  // The last millisecond completes the second. The current second is then now + 1, and the same
  // expiry is no longer later.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(at(now + 1), VC::invalid_credentials);
  // A clock before 1970 counts as 0.
  clock.set_system(std::chrono::system_clock::time_point(-std::chrono::hours(24)));
  // Taken as 0, the time makes an expiry of 0 too early and 1 just late enough. One day before
  // 1970 is -86400 s; turned straight into an unsigned number it would be huge, and 1 would be
  // refused too.
  EXPECT_EQ(at(0), VC::invalid_credentials);
  EXPECT_EQ(at(1), VC::valid);
}

TEST(RequestValidation, AccountKeyRules) {
  const std::string ideographic_space = "\xE3\x80\x80";  // U+3000
  const std::string nbsp = "\xC2\xA0";                   // U+00A0
  struct KeyCase {
    std::string key;
    bool ok;
  };
  // The 4096-byte limit counts the key as sent, before trimming: 4094 letters between two spaces
  // fit, but 4095 between two spaces make 4097 bytes and fail. A key of nothing but white space is
  // refused. Control characters are refused even at the ends, where trimming could have removed
  // them, so "key\n" fails while a trailing U+00A0 is fine. The key with a NUL is given its length
  // of 4, because without it the string would stop at "ke" and be valid.
  const KeyCase cases[] = {
      {"k", true},
      {"", false},
      {"    ", false},
      {ideographic_space + nbsp + " ", false},
      {ideographic_space + "key" + nbsp, true},
      {" " + std::string(4094, 'k') + " ", true},
      {" " + std::string(4095, 'k') + " ", false},
      {std::string(4096, 'k'), true},
      {std::string(4097, 'k'), false},
      {"key\twith tab", false},
      {"key\n", false},
      {"\rkey", false},
      {std::string("ke\0y", 4), false},
      {"key\x7f", false},
      {"key\xC2\x85", false},  // U+0085, a C1 control (and white space)
      {"key\xC2\x9F", false},
      {"key\xC2\xA0"
       "x",
       true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"key\xFF", false},      // not UTF-8
      {"key\xC3", false},      // cut short
      {"key\xC0\xA0", false},  // overlong
  };
  for (const auto& c : cases) {
    // Some keys have thousands of bytes, so a failure shows the size and only the first 20.
    EXPECT_EQ(is_account_key(c.key), c.ok) << c.key.size() << " bytes: " << c.key.substr(0, 20);
    // The same key goes through a whole login request, which must agree with the helper and report
    // a bad key as invalid_credentials.
    const ServiceRequest login = UpdateSessionLogin{SecretText(c.key)};
    EXPECT_EQ(validate_request({1, login}, kClock), c.ok ? VC::valid : VC::invalid_credentials);
  }
}

TEST(RequestValidation, IdentifierHelpers) {
  EXPECT_TRUE(is_prefixed_id("loc_" + std::string(24, '_'), "loc_"));
  EXPECT_TRUE(is_prefixed_id("port_" + std::string(24, '-'), "port_"));
  EXPECT_FALSE(is_prefixed_id("loc_" + std::string(23, 'a'), "loc_"));
  EXPECT_FALSE(is_prefixed_id("loc_" + std::string(25, 'a'), "loc_"));
  // "port_" and 23 letters make 28 bytes, the same as a location id, so the length cannot give it
  // away and the prefix has to be compared.
  EXPECT_FALSE(is_prefixed_id("port_" + std::string(23, 'a'), "loc_"));
  // The length is right again; the last byte lies outside ASCII and has to be refused as a
  // character.
  EXPECT_FALSE(is_prefixed_id("loc_" + std::string(23, 'a') + "\xC3", "loc_"));
  EXPECT_TRUE(is_access_token(std::string(43, 'Z')));
  // The length is 43 as required, so it is the "=" that is refused.
  EXPECT_FALSE(is_access_token(std::string(42, 'Z') + "="));
  const std::vector<std::string> ok = {kLocA, kLocB};
  // The two equal ids are not next to each other, so comparing only neighbours would miss them.
  const std::vector<std::string> repeated = {kLocA, kLocB, kLocA};
  const std::vector<std::string> bad = {kLocA, "loc_"};
  EXPECT_FALSE(has_invalid_location_id(ok));
  // This helper looks at the form of each id and ignores repeats; a caller that needs different
  // ids has to use the other one.
  EXPECT_FALSE(has_invalid_location_id(repeated));
  EXPECT_TRUE(has_invalid_or_repeated_location_id(repeated));
  EXPECT_TRUE(has_invalid_location_id(bad));
  EXPECT_TRUE(has_invalid_or_repeated_location_id(bad));
  EXPECT_FALSE(has_invalid_or_repeated_location_id(ok));
  // An empty list contains no bad id, so this helper does not reject it. Where at least one id is
  // needed, as in the fastest-server test, the count has to be checked separately.
  EXPECT_FALSE(has_invalid_location_id(std::vector<std::string>{}));
}

TEST(RequestValidation, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct TrimCase {
    std::string_view text;
    std::string_view trimmed;
  };
  // The rows mix ASCII white space with wider characters, such as U+2003 and the paragraph
  // separator U+2029, which take several bytes each, so trimming has to work on whole characters.
  // In the last row the front space goes, but the one behind the malformed byte stays. Text that
  // is all white space gives an empty result.
  const TrimCase cases[] = {
      {"  key  ", "key"},
      {"\t\r\nkey\v\f", "key"},
      {"\u00a0\u2003k e y\u3000\u2029", "k e y"},  // white space inside stays
      {"\u00a0\u3000 ", ""},
      {"", ""},
      {"key\u200b", "key\u200b"},  // ZERO WIDTH SPACE has no White_Space property
      {" k\xff ", "k\xff "},       // from a malformed byte on, the text is kept as it is
  };
  for (const TrimCase& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace vuvo::service_protocol
