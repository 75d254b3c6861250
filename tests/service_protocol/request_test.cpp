/*
 * Hands JSON bodies to decode_request_frame and checks that a body is either refused or becomes
 * the expected alternative of the request variant, then looks at the decoded fields one by one.
 * The encoders are tested against the decoder by round trip, and against fixed texts so that both
 * ends cannot drift together. The last group watches memory: a log of the blocks the wiping
 * allocator releases, and a search of freed blocks for secret text. The tables name operations by
 * number, the variant index, which must also be the position in kOpNames. The release log is
 * static state, so one log may live at a time.
 */
#include "service_protocol/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/freed_memory.h"
#include "platform/clock.h"
#include "service_protocol/sample_requests.h"
#include "service_protocol/validation.h"
#include "support/secret.h"

namespace vuvo::service_protocol {
namespace {

using testing::kLocA;
using testing::kLocB;
using testing::kToken;

// A request that holds a value has an index of zero or more, so -1 cannot be mistaken for an
// operation.
constexpr int kRefused = -1;

// One body and what becomes of it. The number is the position of the operation in the request
// variant: an operation inserted in the middle shifts the numbers after it in all the tables here,
// while one added at the end leaves them alone.
struct Case {
  std::string body;
  int op;  // expected operation index, or kRefused
};

// Pastes the request in as raw text, unchecked, so a caller can pass an array, a bare string or
// broken JSON and still get a well-formed envelope around it. The version is fixed at 1; cases
// about the version write their envelope out.
std::string frame(const std::string& request) { return R"({"version":1,"request":)" + request + "}"; }
// Adds the quotes and escapes nothing, so it suits only texts without quotes, backslashes or
// control characters.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
// The token as a JSON value, quotes included, for building bodies. Comparisons with a decoded
// token use the bare kToken instead.
const std::string kTok = quoted(kToken);

// Runs a table in order. A body wrongly accepted is reported and the loop goes on, but a body
// wrongly refused ends the whole run, so the cases after it are not tried until that one is
// mended.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = decode_request_frame(c.body);
    if (c.op == kRefused) {
      EXPECT_FALSE(r.has_value()) << c.body.substr(0, 200);
    } else {
      // An assertion rather than an expectation, because the next check reads through r, which
      // holds no request after a refusal. The body is cut to 200 bytes in the messages since some
      // cases are thousands of brackets long.
      ASSERT_TRUE(r.has_value()) << c.body.substr(0, 200) << " -> " << r.error().code << " "
                                 << r.error().message;
      EXPECT_EQ(static_cast<int>(r->request.index()), c.op) << c.body.substr(0, 200);
    }
  }
}

// A unit operation whose ignored extra member nests until the whole body is `depth` levels deep.
std::string nested_body(std::size_t depth) {
  // The depth must be at least 2, or the unsigned subtraction wraps to a huge length. For 127 this
  // leaves 125 brackets, which together with the two objects around them make 127 levels.
  const std::size_t inner = depth - 2;  // the envelope and the request object
  return R"({"version":1,"request":{"op":"test_dns","x":)" + std::string(inner, '[') +
         std::string(inner, ']') + "}}";
}

// Covers the envelope as an object and as an array, then the operation's name. Member order does
// not matter, but a repeated member is refused. The two operations without fields differ: test_dns
// (23) ignores an extra member in its object form, get_dns_filter_state (21) refuses one, and both
// refuse an extra array value. A version has to be a plain integer from 0 to 65535, so 1.0 and 1e0
// fail although they equal 1. The last three bodies fix the limit: 127 levels are read, 128 are
// not.
TEST(RequestEnvelope, DecodeTable) {
  run({
      {R"({"request":{"op":"test_dns"},"version":1})", 23},
      {R"([1,{"op":"test_dns"}])", 23},
      {R"([1,["test_dns"]])", 23},
      {R"([1,["test_dns",0]])", kRefused},
      {R"({"version":1,"request":{"op":"test_dns","extra":true}})", 23},
      {R"({"version":1,"request":{"op":"get_dns_filter_state","extra":true}})", kRefused},
      {R"({"version":1,"request":{"op":"get_dns_filter_state"}})", 21},
      {R"([1,["get_dns_filter_state"]])", 21},
      {R"([1,["get_dns_filter_state",null]])", kRefused},
      {frame(R"({"op":"retry_rotation","access_token":)" + kTok + R"(,"extra":1})"), kRefused},
      {frame(R"({"access_token":)" + kTok + R"(,"op":"retry_rotation"})"), 28},
      {frame(R"({"op":"Test_dns"})"), kRefused},
      {frame(R"({"op":"TEST_DNS"})"), kRefused},
      {frame(R"({"op":"test_dns "})"), kRefused},
      {frame(R"({"op":23})"), kRefused},
      {frame(R"({"op":null})"), kRefused},
      {frame(R"({"op":"test_dns","op":"test_dns"})"), kRefused},
      {frame(R"({"extra":1})"), kRefused},
      {frame(R"([])"), kRefused},
      {frame(R"([23])"), kRefused},
      {frame(R"("test_dns")"), kRefused},
      {R"({"version":1,"version":1,"request":{"op":"test_dns"}})", kRefused},
      {R"({"version":1.0,"request":{"op":"test_dns"}})", kRefused},
      {R"({"version":1e0,"request":{"op":"test_dns"}})", kRefused},
      {R"({"version":65536,"request":{"op":"test_dns"}})", kRefused},
      {R"({"version":-1,"request":{"op":"test_dns"}})", kRefused},
      {R"({"version":"1","request":{"op":"test_dns"}})", kRefused},
      {R"({"version":null,"request":{"op":"test_dns"}})", kRefused},
      {R"({"version":2,"request":{"op":"test_dns"}})", 23},  // refused later, by validation
      {R"({"version":65535,"request":{"op":"test_dns"}})", 23},
      {R"({"version":0,"request":{"op":"test_dns"}})", 23},
      {R"({"request":{"op":"test_dns"}})", kRefused},
      {R"({"version":1})", kRefused},
      {R"({"version":1,"request":{"op":"test_dns"},"extra":0})", kRefused},
      {R"([1])", kRefused},
      {R"([1,{"op":"test_dns"},0])", kRefused},
      {R"(["1",{"op":"test_dns"}])", kRefused},
      {R"("hello")", kRefused},
      {R"(null)", kRefused},
      {R"(1)", kRefused},
      {" \t\r\n" + frame(R"({"op":"disconnect"})") + "\n\r\t ", 24},
      {frame(R"({"op":"disconnect"})") + "\f", kRefused},
      {frame(R"({"op":"disconnect"})") + " x", kRefused},
      {frame(R"({"op":"disconnect"})") + frame(R"({"op":"disconnect"})"), kRefused},
      {"\xEF\xBB\xBF" + frame(R"({"op":"disconnect"})"), kRefused},
      {frame(R"({"op":"disconnect","x":"\xC3\x28"})"), kRefused},  // invalid UTF-8, even in an ignored key
      {"", kRefused},
      {nested_body(127), 23},
      {nested_body(128), kRefused},
      {nested_body(5000), kRefused},
  });
}

TEST(RequestEnvelope, DepthLimitIsAnErrorNotACrash) {
  auto r = decode_request_frame(nested_body(128));
  ASSERT_FALSE(r);
  // The table above accepts a refusal for whatever reason; the code shows that this one comes from
  // the depth.
  EXPECT_EQ(r.error().code, "json_too_deep");
  std::string deep_object;
  // 200000 objects are opened and none closed. A reader that recursed without a limit would risk
  // running out of stack here. The text is also unfinished, so only the refusal is checked and not
  // its code.
  for (int i = 0; i < 200000; ++i) deep_object += R"({"a":)";
  EXPECT_FALSE(decode_request_frame(deep_object));
}

// The index returned for a name has to be its position in kOpNames, since the decode tables count
// on that numbering. The fixed count of 31 and the last index, 30, make a change to the table show
// up here.
TEST(RequestEnvelope, MatchOpNameCoversTheTable) {
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    auto m = match_op_name(kOpNames[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, i);
  }
  EXPECT_EQ(kOperationCount, 31u);
  EXPECT_EQ(match_op_name("renew_access_token").value(), 30u);
  EXPECT_FALSE(match_op_name("Connect"));
  EXPECT_FALSE(match_op_name(""));
  // The length is given by hand so that the zero byte belongs to the name. Built from the pointer
  // alone, the view would stop at that byte and be the valid name "connect".
  EXPECT_FALSE(match_op_name(std::string_view("connect\0", 8)));
}

// The mode is pasted in as raw JSON, so a case brings its own quotes and can just as well be an
// object, a number or null. The other fields are valid, which leaves the mode as the one reason
// for a refusal.
std::string connect_with_mode(const std::string& mode) {
  return frame(R"({"op":"connect","location_id":")" + kLocA + R"(","mode":)" + mode + R"(,"access_token":)" +
               kTok + "}");
}

// A mode is either its exact lower-case name or an object with that name as its single member,
// holding null or an empty object. Hence {"udp":{}} is read as udp, while {"udp":true} and an
// object naming two modes are refused.
TEST(RequestFields, ConnectionModeForms) {
  struct ModeCase {
    std::string json;
    bool ok;
    // Not looked at when ok is false; the refused cases leave it value-initialised.
    ConnectionMode mode;
  };
  const ModeCase cases[] = {
      {R"("tcp")", true, ConnectionMode::tcp},
      {R"({"tcp":null})", true, ConnectionMode::tcp},
      {R"({"udp":{}})", true, ConnectionMode::udp},
      {R"("automatic")", true, ConnectionMode::automatic},
      {R"("wireguard")", true, ConnectionMode::wireguard},
      {R"("UDP")", false, {}},
      {R"("Automatic")", false, {}},
      {R"(" udp")", false, {}},
      {R"({"TCP":null})", false, {}},
      {R"({"udp":true})", false, {}},
      {R"({"udp":{"a":1}})", false, {}},
      {R"({"udp":[]})", false, {}},
      {R"({"udp":null,"tcp":null})", false, {}},
      {R"({})", false, {}},
      {R"(2)", false, {}},
      {R"(null)", false, {}},
      {R"(["udp"])", false, {}},
  };
  for (const auto& c : cases) {
    auto r = decode_request_frame(connect_with_mode(c.json));
    // Stops at the first mismatch, so that std::get below is not reached through a result without
    // a request.
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(std::get<Connect>(r->request).mode, c.mode) << c.json;
    }
  }
}

TEST(RequestFields, MissingNullAndArrayFormTable) {
  const std::string loc = quoted(kLocA);
  const std::string ids = "[" + quoted(kLocA) + "," + quoted(kLocB) + "]";
  // Six switches. The array form of the same record needs six values as well: near the end of the
  // table a list of five is refused.
  const std::string cats =
      R"({"ads":true,"tracking":false,"malware":false,"gambling":false,"adult_content":false,"social_media":false})";
  const std::string intent = R"({"installation_id":")" + testing::kInstallation +
                             R"(","profile_id":null,"revision":null,"categories":)" + cats +
                             R"(,"pending":null})";
  // Left without its closing brace, so that a case can close it at once or add deny_outer first.
  const std::string tput = R"({"op":"start_throughput_test","location_ids":)" + ids + R"(,"access_token":)" +
                           kTok + R"(,"speed_credential":"cred-cred-cred-cred","speed_expires_at":1)";
  // This text and the revision one below end right after a colon: a case supplies the number and
  // the closing brace.
  const std::string rotation =
      R"({"op":"configure_rotation","enabled":true,"location_ids":[],"interval_minutes":)";
  const std::string revision = R"({"op":"update_dns_filter_profile","categories":)" + cats +
                               R"(,"access_token":)" + kTok + R"(,"revision":)";
  // Shows for each field whether it may be missing, null or of another type. In connect, for
  // example, port_id and filtering may be null, but dns_configuration may only be left out. As an
  // array, connect takes four to six values after its name, so a seventh is refused. Integers are
  // bounded by their field's type: interval_minutes ends at 65535 and revision at
  // 18446744073709551615, and one more is refused in both. A number written as 30.0 or 3e1 is
  // refused even though its value is whole.
  run({
      // connect: optional keys, nulls and the array form's 4 to 6 values
      {frame(R"({"op":"connect","location_id":)" + loc + R"(,"mode":"udp","access_token":)" + kTok +
             R"(,"dns_configuration":null})"),
       kRefused},
      {frame(R"({"op":"connect","location_id":)" + loc + R"(,"mode":"udp","access_token":)" + kTok +
             R"(,"port_id":null,"filtering":null})"),
       18},
      {frame(R"({"op":"connect","location_id":)" + loc + R"(,"mode":"udp","access_token":)" + kTok +
             R"(,"filtering":)" + intent + "}"),
       18},
      {frame(R"({"op":"connect","location_id":)" + loc + R"(,"access_token":)" + kTok + "}"), kRefused},
      {frame(R"({"op":"connect","mode":"udp","access_token":)" + kTok + "}"), kRefused},
      {frame(R"({"op":"connect","location_id":)" + loc + R"(,"mode":"udp"})"), kRefused},
      {frame(R"({"op":"connect","location_id":null,"mode":"udp","access_token":)" + kTok + "}"), kRefused},
      {frame(R"({"op":"connect","location_id":)" + loc + R"(,"mode":"udp","access_token":null})"), kRefused},
      {frame(R"({"op":"connect","location_id":)" + loc + R"(,"mode":"udp","access_token":43})"), kRefused},
      {frame(R"(["connect",)" + loc + R"(,"udp",null])"), kRefused},
      {frame(R"(["connect",)" + loc + R"(,"udp",null,)" + kTok + "]"), 18},
      {frame(R"(["connect",)" + loc + R"(,"udp",null,)" + kTok + R"(,{"mode":"vuvo","custom":null}])"), 18},
      {frame(R"(["connect",)" + loc + R"(,"udp",null,)" + kTok + R"(,["vuvo",null],null])"), 18},
      {frame(R"(["connect",)" + loc + R"(,"udp",null,)" + kTok + R"(,["vuvo",null],null,null])"), kRefused},
      // start_throughput_test: deny_outer may be missing, not null; array of 4 or 5
      {frame(tput + "}"), 12},
      {frame(tput + R"(,"deny_outer":false})"), 12},
      {frame(tput + R"(,"deny_outer":null})"), kRefused},
      {frame(tput + R"(,"deny_outer":0})"), kRefused},
      {frame(R"(["start_throughput_test",)" + ids + "," + kTok + R"(,"cred-cred-cred-cred",1])"), 12},
      {frame(R"(["start_throughput_test",)" + ids + "," + kTok + R"(,"cred-cred-cred-cred",1,true])"), 12},
      {frame(R"(["start_throughput_test",)" + ids + "," + kTok + R"(,"cred-cred-cred-cred"])"), kRefused},
      {frame(R"(["start_throughput_test",)" + ids + "," + kTok + R"(,"cred-cred-cred-cred",1,true,1])"),
       kRefused},
      // integers: no conversion, range of the type
      {frame(rotation + "65535}"), 29},
      {frame(rotation + "65536}"), kRefused},
      {frame(rotation + "-15}"), kRefused},
      {frame(rotation + "30.0}"), kRefused},
      {frame(rotation + "3e1}"), kRefused},
      {frame(rotation + R"("30"})"), kRefused},
      {frame(revision + "0}"), 20},
      {frame(revision + "18446744073709551615}"), 20},
      {frame(revision + "18446744073709551616}"), kRefused},
      // booleans
      {frame(R"({"op":"configure_everyday_behavior","auto_reconnect":true})"), kRefused},
      {frame(R"({"op":"configure_everyday_behavior","auto_reconnect":true,"maximum":1})"), kRefused},
      {frame(R"({"op":"configure_everyday_behavior","auto_reconnect":true,"maximum":"true"})"), kRefused},
      {frame(R"({"op":"configure_everyday_behavior","auto_reconnect":true,"maximum":false})"), 3},
      // configure_multi_hop: optional as a key, required as an array value
      {frame(R"({"op":"configure_multi_hop"})"), 17},
      {frame(R"({"op":"configure_multi_hop","entry_location_id":null})"), 17},
      {frame(R"(["configure_multi_hop"])"), kRefused},
      {frame(R"(["configure_multi_hop",null])"), 17},
      {frame(R"(["configure_multi_hop",null,null])"), kRefused},
      // repeated and missing fields
      {frame(R"({"op":"retry_rotation","access_token":)" + kTok + R"(,"access_token":)" + kTok + "}"),
       kRefused},
      {frame(R"({"op":"retry_rotation","access_token":null})"), kRefused},
      {frame(R"({"op":"set_dns_configuration"})"), kRefused},
      {frame(R"({"op":"set_dns_configuration","configuration":{"mode":{"vuvo":{}},"custom":null}})"), 22},
      {frame(R"({"op":"set_dns_configuration","configuration":{"mode":"vuvo","custom":null,"x":1}})"),
       kRefused},
      {frame(R"({"op":"disconnect","anything":[1,{"a":null}]})"), 24},
      // lists of texts
      {frame(R"({"op":"start_fastest_server_test","location_ids":[],"access_token":)" + kTok + "}"), 25},
      {frame(R"({"op":"start_fastest_server_test","location_ids":[)" + loc + R"(,1],"access_token":)" + kTok +
             "}"),
       kRefused},
      {frame(R"({"op":"start_fastest_server_test","location_ids":[null],"access_token":)" + kTok + "}"),
       kRefused},
      {frame(R"({"op":"start_fastest_server_test","location_ids":null,"access_token":)" + kTok + "}"),
       kRefused},
      {frame(R"({"op":"start_fastest_server_test","location_ids":)" + loc + R"(,"access_token":)" + kTok +
             "}"),
       kRefused},
      // nested records in both forms
      {frame(R"({"op":"load_dns_filter_profile","intent":)" + intent + R"(,"access_token":)" + kTok + "}"),
       19},
      {frame(R"({"op":"load_dns_filter_profile","intent":null,"access_token":)" + kTok + "}"), kRefused},
      {frame(R"(["update_dns_filter_profile",[true,true,true,true,true,true],5,)" + kTok + "]"), 20},
      {frame(R"(["update_dns_filter_profile",[true,true,true,true,true],5,)" + kTok + "]"), kRefused},
      {frame(R"({"op":"begin_update_guard","version":"1.2.3","installer_sha256":7})"), kRefused},
      {frame(R"(["begin_update_guard","1.2.3"])"), kRefused},
  });
}

// Array forms that stop early show what the missing trailing values become, and an object with
// only its op shows the same for a missing key. The table test sees only the operation index, so a
// wrong default would pass there.
TEST(RequestFields, MissingValuesTakeTheirDefaults) {
  // Four values follow the name: location, mode, port and token. The DNS configuration and the
  // filtering intent are left out and must come back as the default record and as no value.
  auto c = decode_request_frame(frame(R"(["connect",")" + kLocA + R"(",{"tcp":{}},null,)" + kTok + "]"));
  ASSERT_TRUE(c);
  const auto& connect = std::get<Connect>(c->request);
  EXPECT_EQ(connect.mode, ConnectionMode::tcp);
  EXPECT_EQ(connect.port_id, std::nullopt);
  EXPECT_EQ(connect.dns_configuration, DnsConfiguration{});
  EXPECT_EQ(connect.dns_configuration.mode, DnsMode::vuvo);
  EXPECT_EQ(connect.filtering, std::nullopt);
  EXPECT_TRUE(connect.access_token.equals(kToken));

  // The one-letter secrets are accepted: decoding checks the form of the JSON, while length and
  // characters are the business of the parse functions tested further down. The expiry is the
  // largest 64-bit value; a reader that went through a double would round it up by one, out of
  // range.
  auto t = decode_request_frame(frame(R"(["start_throughput_test",[],"a","b",18446744073709551615])"));
  ASSERT_TRUE(t);
  EXPECT_FALSE(std::get<StartThroughputTest>(t->request).deny_outer);
  EXPECT_EQ(std::get<StartThroughputTest>(t->request).speed_expires_at, 18446744073709551615ull);

  auto m = decode_request_frame(frame(R"({"op":"configure_multi_hop"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<ConfigureMultiHop>(m->request).entry_location_id, std::nullopt);

  // Texts are kept exactly: escapes decoded, nothing trimmed, case kept, repeats and order kept.
  auto r = decode_request_frame(frame(R"({"op":"configure_rotation","enabled":false,"interval_minutes":15,)"
                                      R"("location_ids":[" Loc_\u00e9\n","b","b",""]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ConfigureRotation>(r->request).location_ids,
            (std::vector<std::string>{" Loc_\xC3\xA9\n", "b", "b", ""}));
}

TEST(RequestEncoder, EveryOperationRoundTrips) {
  const auto samples = testing::sample_requests();
  // There must be one sample for each operation, in variant order. An operation added without a
  // sample fails here instead of going untested.
  ASSERT_EQ(samples.size(), kOperationCount);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].index(), i);
    const RequestEnvelope envelope{kProtocolVersion, samples[i]};
    const SecretText body = encode_request_frame(envelope);
    auto decoded = decode_request_frame(body.view());
    ASSERT_TRUE(decoded) << kOpNames[i] << ": " << decoded.error().code << " " << decoded.error().message;
    EXPECT_EQ(*decoded, envelope) << kOpNames[i];
    // The array form of the same document reads back to the same value too.
    auto value = envelope_to_value(envelope);
    // Values in an array are told apart by position alone, so this works only because the object's
    // members come out with op first and the fields after it in declaration order. A writer that
    // changed that order would still pass the object round trip and fail here.
    json::Value as_array = json::Value::array();
    as_array.push_back(json::Value(value["version"]));
    json::Value request_array = json::Value::array();
    for (const auto& [key, member] : value["request"].items()) request_array.push_back(json::Value(member));
    as_array.push_back(std::move(request_array));
    auto from_array = read_request_envelope(as_array);
    ASSERT_TRUE(from_array) << kOpNames[i] << ": " << from_array.error().code;
    EXPECT_EQ(*from_array, envelope) << kOpNames[i];
  }
}

// The desktop program writes into a buffer it owns and the service reads what arrives: every operation
// must come back as it was sent, through the same bytes, and pass the same validation on both sides.
TEST(RequestEncoder, TheServiceReadsEveryOperationTheDesktopWrites) {
  const auto samples = testing::sample_requests();
  ASSERT_EQ(samples.size(), kOperationCount);
  // Validation takes its time from this clock, so the outcome does not depend on the day the test
  // runs. Only the system clock is set to a real moment; the other two stay at their epoch.
  class FixedClock : public platform::Clock {
   public:
    std::chrono::steady_clock::time_point monotonic_now() const override { return {}; }
    platform::BootClock::time_point boot_now() const override { return {}; }
    std::chrono::system_clock::time_point system_now() const override {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    }
  } clock;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const RequestEnvelope envelope{kProtocolVersion, samples[i]};
    SecretText buffer;
    ASSERT_TRUE(serialize_request_envelope(envelope, buffer));
    EXPECT_EQ(buffer.view(), encode_request_frame(envelope).view()) << kOpNames[i];
    SecretText request_only;
    ASSERT_TRUE(serialize_service_request(samples[i], request_only));
    // The text of the request alone, wrapped by hand, must equal the full body byte for byte. This
    // ties the two serializers together, so neither can change its format without the other.
    EXPECT_EQ(R"({"version":1,"request":)" + std::string(request_only.view()) + "}", buffer.view());
    auto decoded = decode_request_frame(buffer.view());
    ASSERT_TRUE(decoded) << kOpNames[i] << ": " << decoded.error().code;
    EXPECT_EQ(*decoded, envelope) << kOpNames[i];
    EXPECT_EQ(validate_request(*decoded, clock), ValidationClass::valid) << kOpNames[i];
    EXPECT_LE(buffer.size(), kMaxFrameBytes) << kOpNames[i];
  }
}

// Compares against texts written by hand. A round trip cannot see a change that the encoder and
// the decoder make together; these can.
TEST(RequestEncoder, DesktopGoldenTexts) {
  struct Golden {
    ServiceRequest request;
    std::string text;
  };
  // The expiry works out as 3 * 4294967296 + 7 = 12884901895, beyond 32 bits: cut to 32 bits it
  // would be written as 7. The false deny_outer and the empty list are written out, not dropped.
  // In the login text the quote, backslash, tab and control byte are escaped, the slash is not,
  // and the last two characters stay as their UTF-8 bytes.
  Golden cases[] = {
      {Disconnect{}, R"({"version":1,"request":{"op":"disconnect"}})"},
      {GetDnsFilterState{}, R"({"version":1,"request":{"op":"get_dns_filter_state"}})"},
      {StartThroughputTest{{kLocA, kLocB}, SecretText("t"), SecretText("c"), 4294967296ull * 3 + 7, false},
       R"({"version":1,"request":{"op":"start_throughput_test","location_ids":[")" + kLocA + R"(",")" +
           kLocB +
           R"("],"access_token":"t","speed_credential":"c","speed_expires_at":12884901895,"deny_outer":false}})"},
      {ConfigureRotation{false, 45, {}},
       R"({"version":1,"request":{"op":"configure_rotation","enabled":false,"interval_minutes":45,"location_ids":[]}})"},
      // Texts: JSON escapes where needed, everything outside ASCII as raw UTF-8.
      {UpdateSessionLogin{SecretText("\"q\" \\ \t/\x01 \xC3\xA9\xE2\x80\xA8")},
       "{\"version\":1,\"request\":{\"op\":\"update_session_login\",\"vuvo_key\":"
       "\"\\\"q\\\" \\\\ \\t/\\u0001 \xC3\xA9\xE2\x80\xA8\"}}"},
  };
  for (const auto& c : cases) {
    SecretText buffer;
    ASSERT_TRUE(serialize_request_envelope({kProtocolVersion, c.request}, buffer));
    EXPECT_EQ(buffer.view(), c.text);
  }
  SecretText disconnect;
  ASSERT_TRUE(serialize_request_envelope({kProtocolVersion, Disconnect{}}, disconnect));
  // 23 bytes up to the request, 19 for the request object and 1 for the closing brace.
  EXPECT_EQ(disconnect.size(), 43u);
}

// The largest body a frame carries is read by the service's reader like any other.
TEST(RequestEncoder, ABodyOfExactlyTheFrameLimitIsRead) {
  // Measured with an empty text, which is written as two quotes, and not with a missing one, which
  // would be written as null: that is two bytes longer and would leave the body two bytes short of
  // the limit. Since x needs no escape, each one added makes the body exactly one byte longer.
  const std::size_t overhead =
      encode_request_frame({kProtocolVersion, ConfigureMultiHop{std::string()}}).size();
  const ConfigureMultiHop largest{std::string(kMaxFrameBytes - overhead, 'x')};
  SecretText buffer;
  ASSERT_TRUE(serialize_request_envelope({kProtocolVersion, largest}, buffer));
  ASSERT_EQ(buffer.size(), kMaxFrameBytes);
  auto decoded = decode_request_frame(buffer.view());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<ConfigureMultiHop>(decoded->request), largest);
}

// Tries the three parse functions at the edges of what they accept. A key may be up to 4096 bytes,
// surrounding spaces counted (1 + 4094 + 1), but not blank and without control characters. A
// credential has 16 to 1024 characters, from '!' to '~', so a space is refused.
TEST(RequestSecrets, GatesForUntrustedSecretText) {
  // Unscoped, so the failure message below can print the gate; it shows as 0, 1 or 2 in this
  // order.
  enum Gate { token, key, credential };
  struct GateCase {
    Gate gate;
    std::string text;
    bool accepted;
  };
  // 40 + 3 = 43 characters, the one length accepted: the cases with 42 and 44 fail. It ends in a
  // dash, an underscore and a capital to show that these are allowed, while +, / and = at the same
  // length are not.
  const std::string tok = std::string(40, 'a') + "-_Z";
  const GateCase cases[] = {
      {token, tok, true},
      {token, tok.substr(1), false},
      {token, tok + "A", false},
      {token, std::string(42, 'a') + "+", false},
      {token, std::string(42, 'a') + "/", false},
      {token, std::string(42, 'a') + "=", false},
      {key, "   ", false},
      {key, "\xE3\x80\x80\xC2\xA0", false},  // U+3000 and U+00A0 are white space too
      {key, "  my key  ", true},
      {key, "my\tkey", false},
      {key, "my\x7Fkey", false},
      {key, "my\xC2\x85key", false},  // U+0085
      {key, " " + std::string(4094, 'k') + " ", true},
      {key, std::string(4097, 'k'), false},
      {credential, std::string(15, 'c'), false},
      {credential, std::string(16, '!'), true},
      {credential, std::string(1024, '~'), true},
      {credential, std::string(1025, 'c'), false},
      {credential, "credential with space", false},
  };
  for (const auto& c : cases) {
    std::optional<SecretText> out;
    switch (c.gate) {
      case token:
        out = parse_session_token(SecretText(c.text));
        break;
      case key:
        out = parse_account_key(SecretText(c.text));
        break;
      case credential:
        out = parse_speed_credential(SecretText(c.text));
        break;
    }
    EXPECT_EQ(out.has_value(), c.accepted) << c.gate << " " << c.text.substr(0, 30);
    // An accepted text is kept exactly as given, white space included.
    if (out) {
      EXPECT_EQ(out->view(), c.text);
    }
  }
}

// Fields appear in declaration order with no spaces. An absent optional is written as null and a
// default DNS configuration in full, so a reader does not have to fill in defaults for these
// bodies.
TEST(RequestEncoder, WritesCompactObjectsInDeclarationOrder) {
  EXPECT_EQ(encode_request_frame({1, PrepareUpdateStop{}}).view(),
            R"({"version":1,"request":{"op":"prepare_update_stop"}})");
  EXPECT_EQ(encode_request_frame({1, PrepareUpdateStop{}}).size(), 52u);
  EXPECT_EQ(encode_request_frame(
                {1, Connect{kLocA, ConnectionMode::wireguard, std::nullopt, SecretText("t"), {}, {}}})
                .view(),
            R"({"version":1,"request":{"op":"connect","location_id":")" + kLocA +
                R"(","mode":"wireguard","port_id":null,"access_token":"t",)"
                R"("dns_configuration":{"mode":"vuvo","custom":null},"filtering":null}})");
  EXPECT_EQ(encode_request_frame({1, ConfigureMultiHop{}}).view(),
            R"({"version":1,"request":{"op":"configure_multi_hop","entry_location_id":null}})");
}

// For every block the wiping allocator releases: was it all zeros, and how large was it.
struct ReleaseLog {
  struct Block {
    std::size_t size;
    bool zeroed;
  };
  // Static because the observer is a plain function pointer and has no object to write to.
  static inline std::vector<Block> blocks;
  // Looks at the bytes while the block can still be read, so it has to be called before the memory
  // is given back. Adding to the list uses the ordinary allocator and therefore does not call the
  // observer again.
  static void observe(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    blocks.push_back({n, std::all_of(b, b + n, [](unsigned char c) { return c == 0; })});
  }
  // Forgets what an earlier log recorded before it starts to listen; otherwise the counts by size
  // would include another test's blocks.
  ReleaseLog() {
    blocks.clear();
    set_secret_release_observer(&observe);
  }
  // Stops the recording, so releases in later tests are not added to the list.
  ~ReleaseLog() { set_secret_release_observer(nullptr); }
  // Also true when nothing was released at all, which is why the tests ask for blocks of a
  // secret's size as well.
  static bool all_zeroed() {
    return std::all_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.zeroed; });
  }
  // A SecretText read from the body holds exactly the value's bytes, which the document's strings
  // (with their terminator) never do.
  static std::size_t released_of_size(std::size_t n) {
    return static_cast<std::size_t>(
        std::count_if(blocks.begin(), blocks.end(), [&](const Block& b) { return b.size == n; }));
  }
};

TEST(RequestSecrets, StorageIsZeroAfterAFailedDecode) {
  const std::string credential = "speed-credential-of-thirty-one";  // 30 bytes
  struct SecretCase {
    std::string body;
    // The sizes of the secrets read before the failure; 0 means there is no second one.
    std::size_t secret_sizes[2];
  };
  const SecretCase cases[] = {
      // The token is read, then the DNS configuration (declaration order) has a wrong form.
      {frame(R"({"access_token":)" + kTok + R"(,"op":"connect","location_id":")" + kLocA +
             R"(","mode":"udp","dns_configuration":{"mode":"UDP","custom":null}})"),
       {kToken.size(), 0}},
      // Both secrets are read, then the expiry is a fraction.
      {frame(R"({"op":"start_throughput_test","location_ids":[],"access_token":)" + kTok +
             R"(,"speed_credential":")" + credential + R"(","speed_expires_at":1.5})"),
       {kToken.size(), credential.size()}},
  };
  for (const auto& c : cases) {
    ReleaseLog log;
    // The failed result carries an error and no request, so the secrets read on the way must
    // already have been released when this returns. The log can be examined while r is still
    // alive.
    auto r = decode_request_frame(c.body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(ReleaseLog::all_zeroed());
    for (std::size_t n : c.secret_sizes) {
      if (n != 0) {
        EXPECT_GE(ReleaseLog::released_of_size(n), 1u) << "no secret block of " << n << " bytes released";
      }
    }
  }
}

TEST(RequestSecrets, StorageIsZeroAfterReleaseOfTheRecordAndOfAValueTakenOut) {
  ReleaseLog log;
  // Declared outside the block below so that the token outlives the record it came from, and after
  // the log so that it is destroyed while releases are still recorded.
  SecretText kept;
  {
    auto r = decode_request_frame(frame(R"({"op":"retry_rotation","access_token":)" + kTok + "}"));
    ASSERT_TRUE(r);
    // A handler that keeps the token beyond the request moves it out of the record.
    kept = std::move(std::get<RetryRotation>(r->request).access_token);
    auto other = decode_request_frame(frame(R"({"op":"renew_access_token","access_token":)" + kTok + "}"));
    ASSERT_TRUE(other);
  }
  // Exactly one. The first token moved to kept with its storage, so the end of its record released
  // no block of that size; a copy made on the way would raise the count.
  EXPECT_EQ(ReleaseLog::released_of_size(kToken.size()), 1u);  // the second request's token
  EXPECT_TRUE(kept.equals(kToken));
  kept = SecretText();
  // Giving kept a new value releases the old block, which brings the count from one to two.
  EXPECT_EQ(ReleaseLog::released_of_size(kToken.size()), 2u);
  {
    // The encoder's side: both the record's key and the finished body hold the secret, and both
    // are gone by the time the log is checked below.
    const SecretText body = encode_request_frame({1, UpdateSessionLogin{SecretText("account key")}});
    EXPECT_NE(body.view().find("account key"), std::string_view::npos);
  }
  EXPECT_TRUE(ReleaseLog::all_zeroed());
}

// The release log sees only blocks of the wiping allocator. This test searches freed blocks for
// the secrets' text, and so also catches a copy that a parser left in an ordinary string.
TEST(RequestSecrets, DecodingLeavesNoPieceOfASecretInFreedMemory) {
  const std::string credential = "speed-credential-of-thirty-one";
  const std::string bodies[] = {
      frame(R"({"op":"retry_rotation","access_token":)" + kTok + "}"),
      frame(R"({"op":"start_throughput_test","location_ids":[],"access_token":)" + kTok +
            R"(,"speed_credential":")" + credential + R"(","speed_expires_at":1})"),
      // Read, then refused: the expiry is a fraction.
      frame(R"({"op":"start_throughput_test","location_ids":[],"access_token":)" + kTok +
            R"(,"speed_credential":")" + credential + R"(","speed_expires_at":1.5})"),
      // A secret that is the whole document's only string.
      quoted(kToken),
  };
  for (const std::string& body : bodies) {
    // Set up after the bodies are built, and they outlive it, so their own plain copies of the
    // secrets are not freed under watch. The decoded result is destroyed in a block of its own,
    // before the counts are read.
    vuvo::testing::FreedMemoryWatch watch({kToken, credential});
    vuvo::testing::FreedMemoryWatch::watch_this_thread();
    { auto r = decode_request_frame(body); }
    // Without this, a watch that saw no freed memory would let the next check pass for nothing.
    EXPECT_GT(watch.blocks_searched(), 0u) << body;
    EXPECT_EQ(watch.blocks_with_text(), 0u) << body;
  }
}

}  // namespace
}  // namespace vuvo::service_protocol
