/*
 * Pins down how a service reply text becomes a PipeResponse and what is then made of it. Small
 * helpers build reply texts, and tables pair each text with an expected result. The first group
 * checks which texts parse_pipe_response takes and which values it stores. The later groups feed
 * parsed replies onward: to pipe_response_to_json for the text the window receives, to
 * multihop_selection_from for the multi-hop choice, and to has_verified_protection for a yes or
 * no. Expected JSON is compared as exact text, so key order, nulls and number spelling are part of
 * the contract. The tests share no state and can run in any order.
 */
#include "pipe_client/pipe_response.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvo::pipe_client {
namespace {

// Builds arrays inside one another with nothing in the innermost: nested(2) gives [[]]. The text
// is 2 * depth characters long, and the depth is exactly the number of array levels added to
// whatever surrounds it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A reply text with `extra` members after version and ok.
std::string reply(const std::string& extra = "") {
  // `extra` is pasted in verbatim after a comma, with no escaping or checking, which is what lets
  // the tables pass malformed or repeated members. For example "state":5 gives
  // {"version":1,"ok":true,"state":5}. Because version and ok are already there, a row that varies
  // either of them has to spell out its whole object.
  return R"({"version":1,"ok":true)" + (extra.empty() ? "" : "," + extra) + "}";
}

// The 20 positional values with version 1 and ok true; `replace` swaps one element.
std::string positional(std::size_t count = 20, std::size_t at = 99, const std::string& value = "") {
  // The default `at` of 99 lies beyond every index used here, so nothing is replaced unless a
  // caller asks. A count of 19 or 21 keeps the same leading elements and only drops the last one
  // or adds one more null, so such a row tests the length alone.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    // Tested before the fixed slots so that a replacement also wins at index 2, 3, 17 or 18. With
    // the order reversed, positional(20, 2, "null") would still carry the version 1 and be
    // accepted.
    if (i == at) {
      out += value;
    } else if (i == 2) {
      // Positions follow the declaration order seen in the window texts: everyday is 0, control_ip
      // is 1, version is 2 and ok is 3.
      out += "1";
    } else if (i == 3) {
      out += "true";
    } else if (i == 17 || i == 18) {
      // Indexes 17 and 18 are multihop_experiment and multihop_selection_known. They are plain
      // flags that refuse null, so the filler used for the optional members would make the whole
      // array invalid.
      out += "false";
    } else {
      out += "null";
    }
  }
  return out + "]";
}

// Covers acceptance only: whether a text yields a value, not what the value holds. Members the
// reader knows are held to their type and may appear once, while unknown members need only be
// well-formed JSON.
TEST(PipeResponseReader, AcceptsAndRefusesTable) {
  struct Case {
    // The complete text handed to the parser, including any whitespace or trailing characters
    // around the reply.
    std::string body;
    bool valid;
  };
  // Many rows sit on either side of a limit. Version 65535 is taken and 70000 is not. For
  // connected_since the largest value is 2^128 - 1, ending in 455, and the next number, ending in
  // 456, is refused. Integers must be plain digits, so 1.0, 1e0, -0 and 01 all fail. A repeated
  // known member fails even if its first value was null. For depth, the reply object is one level:
  // nested(126) makes 127 and passes, nested(127) makes 128 and fails.
  const Case cases[] = {
      {reply(), true},
      {"{}", false},
      {R"({"version":1})", false},
      {R"({"ok":true})", false},
      {R"({"ok":null,"version":1})", false},
      {R"({"ok":true,"version":null})", false},
      {R"({"version":1.0,"ok":true})", false},
      {R"({"version":-1,"ok":true})", false},
      {R"({"version":-0,"ok":true})", false},
      {R"({"version":1e0,"ok":true})", false},
      {R"({"version":70000,"ok":true})", false},
      {R"({"version":65535,"ok":true})", true},
      {R"({"version":2,"ok":true})", true},  // the pipe client, not the reader, refuses it
      {R"({"version":"1","ok":true})", false},
      {R"({"version":1,"ok":1})", false},
      {reply(R"("status":null,"status":"ready")"), false},
      {reply(R"("everyday":null,"everyday":{})"), false},
      {R"({"version":1,"ok":true,"version":1})", false},
      {reply(R"("multihop_experiment":null)"), false},
      {reply(R"("multihop_selection_known":"yes")"), false},
      {reply(R"("connected_since":1767225600123)"), true},
      {reply(R"("connected_since":0)"), true},
      {reply(R"("connected_since":01)"), false},
      {reply(R"("connected_since":-5)"), false},
      {reply(R"("connected_since":-0)"), false},
      {reply(R"("connected_since":1.5)"), false},
      {reply(R"("connected_since":1e3)"), false},
      {reply(R"("connected_since":"5")"), false},
      {reply(R"("connected_since":340282366920938463463374607431768211455)"), true},
      {reply(R"("connected_since":340282366920938463463374607431768211456)"), false},
      {reply(R"("connected_since":3402823669209384634633746074317682114550)"), false},
      {reply(R"("control_ip":"203.0.113.9")"), true},
      {reply(R"("control_ip":"")"), false},
      {reply(R"("control_ip":"010.1.1.1")"), false},
      {reply(R"("control_ip":"1.2.3.4 ")"), false},
      {reply(R"("control_ip":"256.1.1.1")"), false},
      {reply(R"("control_ip":16909060)"), false},
      {reply(R"("vpn_ip":"not an address")"), true},
      {reply(R"("state":5)"), false},
      {reply(R"("error":true)"), false},
      {reply(R"("wireguard":true,"openvpn":{"a":[1,{"b":null}]})"), true},
      {reply(R"("unknown":{"a":1,"a":2})"), true},  // skipped, repeats and all
      {reply(R"("unknown":[1,])"), false},
      {reply() + "\n", true},
      {" \t" + reply() + "\r\n ", true},
      {reply() + reply(), false},
      {reply() + " x", false},
      {"null", false},
      {"1", false},
      {R"("ok")", false},
      {positional(), true},
      {positional(19), false},
      {positional(21), false},
      {positional(20, 2, "null"), false},
      {positional(20, 17, "null"), false},
      {positional(20, 11, "12"), true},
      {reply(R"("x":)" + nested(126)), true},  // 127 levels counting the reply itself
      {reply(R"("x":)" + nested(127)), false},
  };
  for (const auto& c : cases) {
    auto r = parse_pipe_response(c.body);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The printed
    // text is cut at 120 characters because the nesting rows run to about 280.
    EXPECT_EQ(r.has_value(), c.valid) << c.body.substr(0, 120);
    if (!r) {
      // Bad syntax, a wrong type and a number out of range all report the same code, so callers
      // cannot tell them apart by it. The code is read only when there is no value.
      EXPECT_EQ(r.error().code, "invalid_response") << c.body.substr(0, 120);
    }
  }
}

// The shared JSON core used to stop at a NUL byte as if the text ended there.
TEST(PipeResponseReader, RefusesANulByteAfterTheReply) {
  // The NUL has to be built with a count. Adding the literal "\0" would append nothing, since a C
  // string ends at its first NUL, and the test would then parse a plain valid reply.
  EXPECT_FALSE(parse_pipe_response(reply() + std::string(1, '\0')));
  EXPECT_FALSE(parse_pipe_response(reply() + std::string(1, '\0') + "garbage"));
}

// Leaving a member out is not an error, apart from version and ok. What remains must be
// distinguishable from a value that was sent: optional members stay empty and the two flags become
// false.
TEST(PipeResponseReader, OnlyVersionAndOkLeavesEverythingAbsent) {
  auto r = parse_pipe_response(reply());
  // ASSERT stops the test here on a refusal, because the lines below dereference r.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, 1);
  EXPECT_TRUE(r->ok);
  // Each operand asks whether a value is present, not what it is, so a connected_since of 0 would
  // count as present and fail this. The 16 members listed plus version, ok and the two flags make
  // up the 20 fields; a new optional field should be added here.
  EXPECT_FALSE(r->everyday || r->control_ip || r->status || r->update_guard || r->update_session ||
               r->state || r->error || r->location_id || r->vpn_ip || r->connected_since || r->protection ||
               r->rotation || r->filtering || r->throughput || r->fastest || r->multihop_entry_location);
  // The flags have no absent state, so a missing flag and one sent as false look the same after
  // parsing.
  EXPECT_FALSE(r->multihop_experiment);
  EXPECT_FALSE(r->multihop_selection_known);
}

// The members come in neither declaration nor alphabetical order, with version near the end, to
// show that an object reply is matched by name. The key b repeats inside everyday, which is
// allowed there although a repeated top-level member is refused.
TEST(PipeResponseReader, ReadsTheFieldsOfAStatusReply) {
  auto r = parse_pipe_response(
      R"({"connected_since":340282366920938463463374607431768211455,"control_ip":"198.51.100.7",)"
      R"("everyday":{"b":1,"a":2,"b":3},"location_id":"loc_x","ok":false,"error":"operation_busy",)"
      R"("multihop_experiment":true,"multihop_entry_location":"loc_e","state":"protected",)"
      R"("version":1,"vpn_ip":"10.64.0.2"})");
  ASSERT_TRUE(r);
  // Inverting zero sets all 128 bits, which is the 39-digit number in the reply and the largest
  // one the reader takes. Going through a 64-bit integer or a double would lose digits.
  EXPECT_EQ(*r->connected_since, ~U128{0});
  // control_ip is held as a parsed address and is turned back into text for the comparison. vpn_ip
  // below is kept as plain text, which is why the table above accepts "not an address" for it.
  EXPECT_EQ(r->control_ip->to_string(), "198.51.100.7");
  EXPECT_EQ(r->everyday->dump(), R"({"a":2,"b":3})");  // sorted, the last repetition wins
  // A reply that says ok false still parses. The service's refusal is the `error` member inside
  // the value, separate from r.error(), which reports that the text itself could not be read.
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(*r->error, "operation_busy");
  EXPECT_TRUE(r->multihop_experiment);
  EXPECT_EQ(*r->multihop_entry_location, "loc_e");
  EXPECT_EQ(*r->state, "protected");
  EXPECT_EQ(*r->vpn_ip, "10.64.0.2");
}

}  // namespace
}  // namespace vuvo::pipe_client

namespace vuvo::pipe_client {
namespace {

// What the window receives for a table of service replies. Each expected text holds all 20 keys in
// declaration order.
TEST(PipeResponseWindowJson, GoldenTextsForFixtureReplies) {
  struct Case {
    // Printed when a row fails, in place of the long JSON texts.
    const char* what;
    std::string reply;
    std::string window;
  };
  // Two kinds of member behave differently. `fastest` and the top-level `filtering` have a fixed
  // shape: unknown members such as "later" vanish, missing ones become null, and
  // "applied":[true,false,true,false,false,false] turns into named keys with ads and malware true.
  // Free values such as `protection` and `throughput` keep every key, sorted, and their arrays
  // stay arrays. Numbers there may change spelling: 2.5e1 becomes 25.0, and 18446744073709551616,
  // one past the 64-bit range, becomes the double 1.8446744073709552e+19. Escaped non-control
  // characters come out as raw UTF-8 bytes, so that expected piece is not a raw literal.
  const Case cases[] = {
      {"fastest-location state: 15 nulls, the scan in declaration order, latency as a double",
       R"({"fastest":{"completed":1,"current_location":"loc_b","error":null,"generation":3,)"
       R"("measurements":[{"location_id":"loc_a","measured_at":1767225600,"reachable":true,)"
       R"("reason":null,"setup_latency_ms":12,"successful_samples":2},{"location_id":"loc_b",)"
       R"("measured_at":1767225601,"reachable":false,"setup_latency_ms":null,"successful_samples":0,)"
       R"("reason":"timeout"},{"successful_samples":1,"location_id":"loc_c","measured_at":7,)"
       R"("reachable":false,"setup_latency_ms":0.25}],"status":"testing","total":3,"later":[1]},)"
       R"("ok":true,"version":1})",
       R"({"everyday":null,"control_ip":null,"version":1,"ok":true,"status":null,"update_guard":null,)"
       R"("update_session":null,"state":null,"error":null,"location_id":null,"vpn_ip":null,)"
       R"("connected_since":null,"protection":null,"rotation":null,"filtering":null,"throughput":null,)"
       R"("fastest":{"generation":3,"status":"testing","completed":1,"total":3,"current_location":"loc_b",)"
       R"("measurements":[{"location_id":"loc_a","measured_at":1767225600,"reachable":true,)"
       R"("setup_latency_ms":12.0,"successful_samples":2,"reason":null},{"location_id":"loc_b",)"
       R"("measured_at":1767225601,"reachable":false,"setup_latency_ms":null,"successful_samples":0,)"
       R"("reason":"timeout"},{"location_id":"loc_c","measured_at":7,"reachable":false,)"
       R"("setup_latency_ms":0.25,"successful_samples":1,"reason":null}],"error":null},)"
       R"("multihop_experiment":false,"multihop_selection_known":false,"multihop_entry_location":null})"},
      {"a scan with only its required members",
       R"({"version":1,"ok":true,"fastest":{"generation":0,"status":"idle","completed":0,"total":0,)"
       R"("measurements":[]}})",
       R"({"everyday":null,"control_ip":null,"version":1,"ok":true,"status":null,"update_guard":null,)"
       R"("update_session":null,"state":null,"error":null,"location_id":null,"vpn_ip":null,)"
       R"("connected_since":null,"protection":null,"rotation":null,"filtering":null,"throughput":null,)"
       R"("fastest":{"generation":0,"status":"idle","completed":0,"total":0,"current_location":null,)"
       R"("measurements":[],"error":null},)"
       R"("multihop_experiment":false,"multihop_selection_known":false,"multihop_entry_location":null})"},
      {"a refused reply: ok false and its code, everything else null",
       R"({"error":"restart_requires_disconnect","ok":false,"version":1})",
       R"({"everyday":null,"control_ip":null,"version":1,"ok":false,"status":null,"update_guard":null,)"
       R"("update_session":null,"state":null,"error":"restart_requires_disconnect","location_id":null,)"
       R"("vpn_ip":null,"connected_since":null,"protection":null,"rotation":null,"filtering":null,)"
       R"("throughput":null,"fastest":null,"multihop_experiment":false,"multihop_selection_known":false,)"
       R"("multihop_entry_location":null})"},
      {"a protected multi-hop status reply: free values sorted, the snapshot in declaration order",
       R"({"version":1,"ok":true,"state":"protected","location_id":"loc_x","vpn_ip":"10.64.0.2",)"
       R"("connected_since":1767225600123,"everyday":{"maximumLeakProtection":false,"autoReconnect":true,)"
       R"("maximumDesired":false,"error":null},"rotation":{"remaining_seconds":null,"enabled":false,)"
       R"("attempts":0,"failed":false,"interval_minutes":15,"selected_count":0},)"
       R"("protection":{"guard_active":true,"egress_verified":true,"dns_protected":true,)"
       R"("multihop":{"exit_location":"loc_x","entry_location":"loc_e","entry_setup_ms":412,)"
       R"("exit_healthy":true},"egress_verified_at":1767225601,"state":"protected",)"
       R"("filtering":{"status":"applied","rotations":2,"available":true,"active":true,)"
       R"("desired":[true,false,false,false,false,false]}},)"
       R"("filtering":{"rotations":2,"status":{"applied":null},"available":true,"active":true,)"
       R"("desired":{"social_media":false,"ads":true,"tracking":false,"malware":true,"gambling":false,)"
       R"("adult_content":false},"applied":[true,false,true,false,false,false],)"
       R"("profile_id":"profile_0123","revision":18446744073709551615,"expires_at":"2027-01-01T00:00:00Z",)"
       R"("qualification":{"profile_isolated":true,"old_dns_token_rejected":true,)"
       R"("new_dns_token_verified":false,"later":{}},"reason":"dropped"},)"
       R"("multihop_experiment":true,"multihop_selection_known":true,"multihop_entry_location":"loc_e"})",
       R"({"everyday":{"autoReconnect":true,"error":null,"maximumDesired":false,"maximumLeakProtection":false},)"
       R"("control_ip":null,"version":1,"ok":true,"status":null,"update_guard":null,"update_session":null,)"
       R"("state":"protected","error":null,"location_id":"loc_x","vpn_ip":"10.64.0.2",)"
       R"("connected_since":1767225600123,"protection":{"dns_protected":true,"egress_verified":true,)"
       R"("egress_verified_at":1767225601,"filtering":{"active":true,"available":true,)"
       R"("desired":[true,false,false,false,false,false],"rotations":2,"status":"applied"},)"
       R"("guard_active":true,"multihop":{"entry_location":"loc_e","entry_setup_ms":412,)"
       R"("exit_healthy":true,"exit_location":"loc_x"},"state":"protected"},)"
       R"("rotation":{"attempts":0,"enabled":false,"failed":false,"interval_minutes":15,)"
       R"("remaining_seconds":null,"selected_count":0},)"
       R"("filtering":{"desired":{"ads":true,"tracking":false,"malware":true,"gambling":false,)"
       R"("adult_content":false,"social_media":false},"applied":{"ads":true,"tracking":false,)"
       R"("malware":true,"gambling":false,"adult_content":false,"social_media":false},)"
       R"("profile_id":"profile_0123","revision":18446744073709551615,"expires_at":"2027-01-01T00:00:00Z",)"
       R"("status":"applied","active":true,"available":true,"error":null,"rotations":2,)"
       R"("qualification":{"old_dns_token_rejected":true,"new_dns_token_verified":false,)"
       R"("profile_isolated":true}},"throughput":null,"fastest":null,"multihop_experiment":true,)"
       R"("multihop_selection_known":true,"multihop_entry_location":"loc_e"})"},
      {"guarded control address, update guard and a 128-bit connection time",
       R"({"version":1,"ok":true,"control_ip":"198.51.100.7","connected_since":340282366920938463463374607431768211455,)"
       R"("update_guard":{"state":"armed","intent":{"port_id":null,"mode":{"udp":null},"location_id":"loc_x"},)"
       R"("active":true,"payload_valid":false,"guard_verified":true},"status":"accepted"})",
       R"({"everyday":null,"control_ip":"198.51.100.7","version":1,"ok":true,"status":"accepted",)"
       R"("update_guard":{"active":true,"guard_verified":true,"intent":{"location_id":"loc_x",)"
       R"("mode":{"udp":null},"port_id":null},"payload_valid":false,"state":"armed"},"update_session":null,)"
       R"("state":null,"error":null,"location_id":null,"vpn_ip":null,)"
       R"("connected_since":340282366920938463463374607431768211455,"protection":null,"rotation":null,)"
       R"("filtering":null,"throughput":null,"fastest":null,"multihop_experiment":false,)"
       R"("multihop_selection_known":false,"multihop_entry_location":null})"},
      {"number and text forms of free values",
       R"({"version":1,"ok":true,"throughput":{"a":12.0,"b":1e300,"c":1E-7,"d":0.1,"e":-0,)"
       R"("f":18446744073709551616,"g":-9223372036854775808,"h":18446744073709551615,"i":2.5e1,)"
       R"("j":"\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9\ud83d\ude00","k":[],"l":{},"m":-1.5,"a":13,)"
       R"("n":999999999999999,"o":1e15,"p":0.0001,"q":0.00001,"r":999999999999999.5}})",
       R"({"everyday":null,"control_ip":null,"version":1,"ok":true,"status":null,"update_guard":null,)"
       R"("update_session":null,"state":null,"error":null,"location_id":null,"vpn_ip":null,)"
       R"("connected_since":null,"protection":null,"rotation":null,"filtering":null,)"
       R"("throughput":{"a":13,"b":1e+300,"c":1e-07,"d":0.1,"e":-0.0,"f":1.8446744073709552e+19,)"
       R"("g":-9223372036854775808,"h":18446744073709551615,"i":25.0,)"
       "\"j\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x98\x80\","
       R"("k":[],"l":{},"m":-1.5,"n":999999999999999,"o":1e+15,"p":0.0001,"q":1e-05,"r":999999999999999.5},)"
       R"("fastest":null,"multihop_experiment":false,)"
       R"("multihop_selection_known":false,"multihop_entry_location":null})"},
      {"the positional form reaches the window as the object form",
       R"([null,"1.2.3.4",1,true,"ready",null,null,"disconnected",null,null,null,0,null,null,null,)"
       R"({"active":false},null,true,false,null])",
       R"({"everyday":null,"control_ip":"1.2.3.4","version":1,"ok":true,"status":"ready","update_guard":null,)"
       R"("update_session":null,"state":"disconnected","error":null,"location_id":null,"vpn_ip":null,)"
       R"("connected_since":0,"protection":null,"rotation":null,"filtering":null,)"
       R"("throughput":{"active":false},"fastest":null,"multihop_experiment":true,)"
       R"("multihop_selection_known":false,"multihop_entry_location":null})"},
  };
  for (const auto& c : cases) {
    auto r = parse_pipe_response(c.reply);
    // A refusal here ends the whole test, so the rows after it are not run.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(pipe_response_to_json(*r), c.window) << c.what;
    // What the window receives is itself a reply the reader takes, and writes back unchanged.
    auto again = parse_pipe_response(pipe_response_to_json(*r));
    ASSERT_TRUE(again) << c.what;
    // Compared with the expected text, not with the first output. The second pass can take another
    // path through the reader: `applied` arrives as an array in the protected reply but as an
    // object in the window text, and both must give the same result.
    EXPECT_EQ(pipe_response_to_json(*again), c.window) << c.what;
  }
}

// Follows a reply through two steps, first the selection taken from the parsed response and then
// its JSON text.
TEST(PipeResponseWindowJson, MultihopSelectionFromTheCapabilitiesReply) {
  struct Case {
    std::string reply;
    std::string selection;
  };
  // In the third row ok is true but the experiment flag is missing and so reads as false, which
  // makes `available` false. An entry location sent as null and one left out both end as null. The
  // wireguard, openvpn and kill_switch members of the first row are unknown to the reader and are
  // skipped.
  const Case cases[] = {
      {R"({"version":1,"ok":true,"wireguard":true,"openvpn":true,"kill_switch":true,)"
       R"("multihop_experiment":true,"multihop_selection_known":true,"multihop_entry_location":"loc_e"})",
       R"({"available":true,"known":true,"entry_location_id":"loc_e"})"},
      // `known` is copied whatever `ok` says; `available` needs both.
      {R"({"version":1,"ok":false,"error":"x","multihop_experiment":true,"multihop_selection_known":true})",
       R"({"available":false,"known":true,"entry_location_id":null})"},
      {R"({"version":1,"ok":true,"multihop_selection_known":true,"multihop_entry_location":null})",
       R"({"available":false,"known":true,"entry_location_id":null})"},
      {R"({"version":1,"ok":true,"multihop_experiment":true})",
       R"({"available":true,"known":false,"entry_location_id":null})"},
  };
  for (const auto& c : cases) {
    auto r = parse_pipe_response(c.reply);
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(multihop_selection_json(multihop_selection_from(*r)), c.selection) << c.reply;
  }
}

// The answer is yes only if ok is true, state is exactly "protected", and protection is an object
// whose three members are each the JSON value true. Anything missing or of another type counts as
// no.
TEST(PipeResponseQuery, HasVerifiedProtectionOnlyForAProtectedVerifiedGuardedReply) {
  // Left without braces so that rows can place further members before or after it within the same
  // object.
  const std::string all_true = R"("egress_verified":true,"dns_protected":true,"guard_active":true)";
  struct Case {
    std::string reply;
    // The trailing underscore is needed because `protected` is a C++ keyword.
    bool protected_;
  };
  // The refused rows each depart from the accepted first row in one respect, so a failure points
  // at the condition that broke. Case and trailing spaces in state matter. An array of three true
  // values does not stand in for the object. In the repetition row guard_active is true twice
  // before the final false, so taking the first value, or any true one, would give the wrong
  // answer.
  const Case cases[] = {
      {reply(R"("state":"protected","protection":{)" + all_true + "}"), true},
      {reply(R"("state":"protected","protection":{"backend_type":"wireguard","multihop":null,)" + all_true +
             "}"),
       true},
      {reply(R"("state":"Protected","protection":{)" + all_true + "}"), false},
      {reply(R"("state":"protected ","protection":{)" + all_true + "}"), false},
      {reply(R"("state":"verifying","protection":{)" + all_true + "}"), false},
      {reply(R"("protection":{)" + all_true + "}"), false},
      {reply(R"("state":"protected")"), false},
      {reply(R"("state":"protected","protection":null)"), false},
      {reply(R"("state":"protected","protection":[true,true,true])"), false},
      {reply(R"("state":"protected","protection":{"egress_verified":true,"dns_protected":true})"), false},
      {reply(R"("state":"protected","protection":{"egress_verified":true,"dns_protected":"true",)"
             R"("guard_active":true})"),
       false},
      {reply(
           R"("state":"protected","protection":{"egress_verified":1,"dns_protected":true,"guard_active":true})"),
       false},
      {reply(R"("state":"protected","protection":{"egress_verified":true,"dns_protected":true,)"
             R"("guard_active":false})"),
       false},
      // Inside a free value the last repetition counts.
      {reply(R"("state":"protected","protection":{"guard_active":true,)" + all_true +
             R"(,"guard_active":false})"),
       false},
      {R"({"version":1,"ok":false,"state":"protected","protection":{)" + all_true + "}}", false},
  };
  for (const auto& c : cases) {
    auto r = parse_pipe_response(c.reply);
    // Every row must parse, so that a false below comes from the query and not from a refused
    // reply. Even "dns_protected":"true" gets through the reader, because the contents of
    // protection are not type-checked there.
    ASSERT_TRUE(r) << c.reply;
    EXPECT_EQ(has_verified_protection(r), c.protected_) << c.reply;
  }
  // The query takes the whole Result, so callers can pass on a failed request directly. With no
  // response inside, the answer must be false, both for a failure built by hand and for a text
  // that breaks off after its first brace.
  EXPECT_FALSE(has_verified_protection(Result<PipeResponse>(fail("service_unavailable"))));
  EXPECT_FALSE(has_verified_protection(parse_pipe_response("{")));
}

}  // namespace
}  // namespace vuvo::pipe_client
