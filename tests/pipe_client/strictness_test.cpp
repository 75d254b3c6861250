// One table of strictness rules run against every reader of the desktop's service records: repeated
// keys, integers in another form or out of their width, positional arrays of the wrong length,
// trailing data and nesting. A stock DOM parser followed by checks accepts most of these silently.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pipe_client/pipe_response.h"
#include "transport_policy/transport_policy.h"
#include "update_manager/update_records.h"

namespace vuvo::pipe_client {
namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one is found at each
// position and the loop would not end. Without a match the text comes back unchanged.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The reply whose `member` holds `record`.
std::string in_reply(const std::string& member, const std::string& record) {
  return R"({"version":1,"ok":true,")" + member + R"(":)" + record + "}";
}

// All six members are required and unknown ones are refused, so this text is complete as it
// stands. It also serves as the desired part of the snapshots below.
const std::string kCategories = R"({"ads":true,"tracking":false,"malware":true,"gambling":false,)"
                                R"("adult_content":false,"social_media":false})";
// Kept without its braces so that a case can add a key before closing the object.
const std::string kMeasurementBody =
    R"("location_id":"loc_a","measured_at":@N,"reachable":true,"setup_latency_ms":12.5,"successful_samples":2)";

// One reader under the rules: a valid text in object and array form, in which @N stands for one
// integer field of `bits` width (1 to 64), and how many values the array form holds.
struct Reader {
  const char* name;
  std::function<bool(const std::string&)> accepts;  // the record's text as its reader gets it
  std::string object;                               // with @N
  std::string array;                                // with @N; exactly `fields` values
  // Must equal the number of values in the array text: the length checks count down from it to
  // min_fields.
  std::size_t fields;
  std::size_t min_fields;  // the array form may leave optional values off its end down to this
  // 0 marks a record without an integer field; the number checks are then skipped.
  unsigned bits;
  // The test takes the first place where this key occurs in the text, so it must not also appear
  // in a nested object further ahead.
  std::string first_key;          // a key of `object`, repeated to make a duplicate
  bool nullable_record = false;   // where the record sits, null means no record
  bool nullable_integer = false;  // the integer field is optional: null means absent
};

// Only tells whether the text was accepted. A nested record is tested by placing it in an
// otherwise valid reply, so a refusal can only come from that record.
bool reply_reads(const std::string& body) { return parse_pipe_response(body).has_value(); }

std::vector<Reader> readers() {
  // The eleven values stand in the order of the snapshot's members, with the integer in tenth
  // place. The last one, the qualification, is optional, which is why ten values are still
  // accepted.
  const std::string snapshot_array =
      "[" + kCategories + R"(,null,"profile_1",null,null,"pending",false,true,null,@N,[true,false,true]])";
  // The revision entry reuses the snapshot array in two steps: the marker for rotations becomes 0,
  // then the null behind the profile becomes the marker. The other way round, the first step would
  // also wipe out the new marker. The version fields are tested for form and width only, so 0 and
  // the maximum are expected to be read as well.
  return {
      {"PipeResponse", reply_reads, R"({"version":@N,"ok":true})",
       "[null,null,@N,true,null,null,null,null,null,null,null,null,null,null,null,null,null,false,false,"
       "null]",
       20, 20, 16, "ok"},
      {"Snapshot", [](const std::string& r) { return reply_reads(in_reply("filtering", r)); },
       R"({"desired":)" + kCategories +
           R"(,"status":"applied","active":true,"available":true,"rotations":@N})",
       snapshot_array, 11, 10, 64, "status", true, false},
      {"Snapshot.revision", [](const std::string& r) { return reply_reads(in_reply("filtering", r)); },
       R"({"desired":)" + kCategories +
           R"(,"status":"off","revision":@N,"active":true,"available":true,"rotations":0})",
       replace_all(replace_all(snapshot_array, "@N", "0"), "\"profile_1\",null", "\"profile_1\",@N"), 11, 10,
       64, "active", true, true},
      {"Qualification",
       [](const std::string& r) {
         // The snapshot around it is complete, and its qualification may be null, which is why
         // this entry allows a null record.
         return reply_reads(in_reply("filtering", R"({"desired":)" + kCategories +
                                                      R"(,"status":"off","active":false,"available":false,)"
                                                      R"("rotations":0,"qualification":)" +
                                                      r + "}"));
       },
       R"({"old_dns_token_rejected":true,"new_dns_token_verified":false,"profile_isolated":true})",
       "[true,false,true]", 3, 3, 0, "profile_isolated", true, false},
      {"Categories",
       [](const std::string& r) {
         // The categories stand in the required place of desired, so here null is refused, unlike
         // for the snapshot that holds them.
         return reply_reads(in_reply("filtering", R"({"desired":)" + r +
                                                      R"(,"status":"off","active":false,"available":false,)"
                                                      R"("rotations":0})"));
       },
       kCategories, "[true,false,true,false,false,false]", 6, 6, 0, "ads"},
      {"TestState", [](const std::string& r) { return reply_reads(in_reply("fastest", r)); },
       R"({"generation":@N,"status":"testing","completed":0,"total":2,"measurements":[]})",
       R"([@N,"testing",0,2,null,[],null])", 7, 7, 64, "status", true, false},
      {"Measurement",
       [](const std::string& r) {
         // The record is the only element of the list. A null in that place is a broken
         // measurement and not an empty list, so it is refused.
         return reply_reads(in_reply(
             "fastest",
             R"({"generation":1,"status":"complete","completed":1,"total":1,"measurements":[)" + r + "]}"));
       },
       "{" + kMeasurementBody + "}", R"(["loc_a",@N,true,12.5,2,null])", 6, 6, 64, "reachable"},
      {"Measurement.successful_samples",
       [](const std::string& r) {
         // Eight bits wide, so 255 is read and 256 refused. The latency is left out of the object
         // and is null in the array, which shows that it is optional in both forms.
         return reply_reads(in_reply(
             "fastest",
             R"({"generation":1,"status":"complete","completed":1,"total":1,"measurements":[)" + r + "]}"));
       },
       R"({"location_id":"loc_a","measured_at":5,"reachable":true,"successful_samples":@N})",
       R"(["loc_a",5,true,null,@N,null])", 6, 6, 8, "location_id"},
      {"TransportPolicy",
       [](const std::string& r) {
         // This reader works in two stages, a parse and then a read of the value. A refusal from
         // either counts, and the first test keeps a failed parse from being dereferenced.
         auto v = json::parse(r);
         return v && read_transport_policy(*v, false).has_value();
       },
       R"({"policy_version":@N,"cache_ttl_seconds":3600,"single_hop":{"automatic_order":["wireguard"],)"
       R"("available":{"wireguard":true,"openvpn_udp":false,"openvpn_tcp":false}},)"
       R"("multi_hop":{"available":false,"entry":"wireguard","exit":"wireguard"},)"
       R"("transport_constraints":{"wireguard":[]},"policy_revision":"sha256:00"})",
       R"([@N,3600,[["wireguard"],[true,false,false]],[false,"wireguard","wireguard"],[[]],"sha256:00",null])",
       7, 6, 32, "policy_revision"},
      {"TransportPolicy.cache_ttl_seconds",
       [](const std::string& r) {
         // The version is fixed at 1 here and the marker sits on the lifetime, which uses the full
         // 64 bits. A failure therefore points to this field and not to the version.
         auto v = json::parse(r);
         return v && read_transport_policy(*v, false).has_value();
       },
       R"({"policy_version":1,"cache_ttl_seconds":@N,"single_hop":{"automatic_order":[],)"
       R"("available":{"wireguard":true,"openvpn_udp":false,"openvpn_tcp":false}},)"
       R"("multi_hop":{"available":false,"entry":"wireguard","exit":"wireguard"},)"
       R"("transport_constraints":{"wireguard":[]},"policy_revision":"x"})",
       R"([1,@N,[[],[true,false,false]],[false,"wireguard","wireguard"],[[]],"x",null])", 7, 6, 64,
       "policy_revision"},
  };
}

// Drops the last value of an array text (values without nested commas at the end).
std::string without_last(const std::string& array) {
  // Walks backwards, where a closing bracket leads one level in and an opening one leads out. The
  // first comma at depth 1 separates the last two outer values: [true,false,true] becomes
  // [true,false]. In an array that ends in a nested list, the commas of that list are at depth 2
  // and are passed over. Brackets inside strings would be counted too, so the tables must not
  // contain any, and the text must not be empty.
  int depth = 0;
  for (std::size_t i = array.size() - 1; i > 0; --i) {
    const char c = array[i];
    if (c == ']' || c == '}') ++depth;
    if (c == '[' || c == '{') --depth;
    if (c == ',' && depth == 1) return array.substr(0, i) + "]";
  }
  // No comma at the outer level means there was at most one value, so nothing is left.
  return "[]";
}

TEST(RecordStrictness, EveryReaderRefusesTheSameForms) {
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.name);
    auto with = [](const std::string& text, const std::string& n) { return replace_all(text, "@N", n); };
    // 1 fits each width in the table, so both texts must be accepted. Without this check the
    // refusals below could have some unrelated cause.
    const std::string object = with(r.object, "1");
    const std::string array = with(r.array, "1");
    EXPECT_TRUE(r.accepts(object)) << object;
    EXPECT_TRUE(r.accepts(array)) << array;
    EXPECT_TRUE(r.accepts(" \n" + object + "\r\n\t")) << "white space around";

    // A key given twice, with the same value and after a null.
    const std::string repeated_key = "\"" + r.first_key + "\":";
    // The rest of this block cuts the member out of the text, key and value together, so it can be
    // put in a second time.
    const std::size_t at = object.find(repeated_key);
    ASSERT_NE(at, std::string::npos);
    std::size_t end = at + repeated_key.size();
    // The value ends at a comma on its own level or at the bracket that closes the object around
    // it. For {"version":1,"ok":true} the final brace takes the depth to -1, and the member is
    // "ok":true.
    for (int depth = 0; end < object.size(); ++end) {
      const char c = object[end];
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      if (depth < 0 || (depth == 0 && c == ',')) break;
    }
    const std::string member = object.substr(at, end - at);
    // Leaves out the object's own opening brace and puts the member in front, which gives
    // {"ok":true,"version":1,"ok":true}. Both values are the same, so only the repetition can be
    // the reason for the refusal.
    EXPECT_FALSE(r.accepts("{" + member + "," + object.substr(1))) << "repeated " << member;
    // A reader that takes null to mean not yet seen would let the second value through.
    EXPECT_FALSE(r.accepts("{" + repeated_key + "null," + object.substr(1))) << "repeated after null";

    // Array forms of the wrong length.
    EXPECT_FALSE(r.accepts(array.substr(0, array.size() - 1) + ",null]")) << "one value too many";
    std::string shorter = array;
    // Takes off just the optional values: one for the snapshot, going from 11 to 10, and none for
    // a record whose two counts are equal. One value less than that has to be refused.
    for (std::size_t n = r.fields; n > r.min_fields; --n) shorter = without_last(shorter);
    EXPECT_TRUE(r.accepts(shorter)) << shorter;
    EXPECT_FALSE(r.accepts(without_last(shorter))) << "one value too few";
    EXPECT_FALSE(r.accepts("[]"));

    // Trailing data and other JSON types.
    EXPECT_FALSE(r.accepts(object + " x"));
    EXPECT_FALSE(r.accepts(object + object));
    // A plain JSON string where the record should be. It names a real key, but a record has to be
    // an object or an array.
    EXPECT_FALSE(r.accepts("\"" + r.first_key + "\""));
    EXPECT_EQ(r.accepts("null"), r.nullable_record);

    if (r.bits == 0) continue;
    // 16 bits give 65535 as the largest value and 65536 as the first one over. Shifting a 64-bit
    // value by 64 is undefined in C++, so those two numbers are written out as text.
    const std::string max = r.bits == 64 ? "18446744073709551615" : std::to_string((1ull << r.bits) - 1);
    const std::string over = r.bits == 64 ? "18446744073709551616" : std::to_string(1ull << r.bits);
    struct Number {
      std::string text;
      bool valid;
    };
    // Several of these equal a whole number in value, such as 1.0, 1e0 and -0, yet are refused for
    // how they are written. The last has 39 digits, so a reader that wraps or rounds instead of
    // refusing would show up at each width.
    const Number numbers[] = {{"0", true},
                              {max, true},
                              {over, false},
                              {"1.0", false},
                              {"-0", false},
                              {"-1", false},
                              {"1e0", false},
                              {"1E+0", false},
                              {"\"1\"", false},
                              {"true", false},
                              {"null", r.nullable_integer},
                              {"340282366920938463463374607431768211456", false}};
    // Each number is tried in both forms, since a reader may take its object members and its array
    // values along different paths.
    for (const auto& n : numbers) {
      EXPECT_EQ(r.accepts(with(r.object, n.text)), n.valid) << "object, integer " << n.text;
      EXPECT_EQ(r.accepts(with(r.array, n.text)), n.valid) << "array, integer " << n.text;
    }
  }
}

// Replies, snapshots and test states can gain a key without upsetting this reader. Categories and
// measurements cannot: a service that adds one there has its whole reply refused until the reader
// knows the key.
TEST(RecordStrictness, UnknownKeysAreSkippedOrRefusedPerRecord) {
  struct Case {
    const char* name;
    std::string body;
    bool valid;
  };
  // Left open at the end, so that a case can either add a key or close the snapshot.
  const std::string snapshot_rest = R"(,"status":"off","active":false,"available":false,"rotations":0)";
  const Case cases[] = {
      {"reply skips", in_reply("future", R"({"a":[1,{"b":null}]})"), true},
      {"snapshot skips",
       in_reply("filtering", R"({"desired":)" + kCategories + snapshot_rest + R"(,"reason":"x"})"), true},
      {"test state skips",
       in_reply("fastest",
                R"({"generation":1,"status":"idle","completed":0,"total":0,"measurements":[],"x":{}})"),
       true},
      {"categories refuse",
       in_reply("filtering", R"({"desired":{"ads":true,"tracking":false,"malware":true,"gambling":false,)"
                             R"("adult_content":false,"social_media":false,"crypto":false})" +
                                 snapshot_rest + "}"),
       false},
      {"measurement refuses",
       in_reply("fastest", R"({"generation":1,"status":"idle","completed":0,"total":0,"measurements":[{)" +
                               replace_all(kMeasurementBody, "@N", "1") + R"(,"jitter_ms":1}]})"),
       false},
      {"a skipped value must still be JSON", in_reply("future", "[1,]"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pipe_response(c.body).has_value(), c.valid) << c.name;
}

TEST(RecordStrictness, RequiredMembersAndNullsOfTheNestedRecords) {
  struct Case {
    const char* name;
    std::string body;
    bool valid;
  };
  // Holds the required members except measurements and stays open, so each case decides what the
  // list looks like.
  const std::string state_head = R"({"generation":1,"status":"idle","completed":0,"total":0)";
  // The replacements rely on the text of the measurement: ":2" occurs only at the sample count and
  // "true" only at reachable, so each case changes a single field. The pair of measurements shows
  // that one bad element refuses the whole reply and is not just dropped from the list.
  const Case cases[] = {
      {"measurements missing", in_reply("fastest", state_head + "}"), false},
      {"measurements null", in_reply("fastest", state_head + R"(,"measurements":null})"), false},
      {"measurements not a list", in_reply("fastest", state_head + R"(,"measurements":{}})"), false},
      {"current_location and error null",
       in_reply("fastest", state_head + R"(,"measurements":[],)"
                                        R"("current_location":null,"error":null})"),
       true},
      {"status null",
       in_reply("fastest", R"({"generation":1,"status":null,"completed":0,"total":0,"measurements":[]})"),
       false},
      {"latency as an integer",
       in_reply("fastest", state_head + R"(,"measurements":[{)" +
                               replace_all(replace_all(kMeasurementBody, "12.5", "12"), "@N", "1") + "}]}"),
       true},
      {"latency as text",
       in_reply("fastest", state_head + R"(,"measurements":[{)" +
                               replace_all(replace_all(kMeasurementBody, "12.5", "\"12\""), "@N", "1") +
                               "}]}"),
       false},
      {"samples 256",
       in_reply("fastest", state_head + R"(,"measurements":[{)" +
                               replace_all(replace_all(kMeasurementBody, ":2", ":256"), "@N", "1") + "}]}"),
       false},
      {"reachable as 1",
       in_reply("fastest", state_head + R"(,"measurements":[{)" +
                               replace_all(replace_all(kMeasurementBody, "true", "1"), "@N", "1") + "}]}"),
       false},
      {"one bad measurement among good ones",
       in_reply("fastest", state_head + R"(,"measurements":[{)" + replace_all(kMeasurementBody, "@N", "1") +
                               "},{" + replace_all(kMeasurementBody, "@N", "-1") + "}]}"),
       false},
      {"snapshot without rotations",
       in_reply("filtering",
                R"({"desired":)" + kCategories + R"(,"status":"off","active":false,"available":false})"),
       false},
      {"snapshot status with a capital",
       in_reply("filtering", R"({"desired":)" + kCategories +
                                 R"(,"status":"Applied","active":false,"available":false,"rotations":0})"),
       false},
      {"snapshot status as an object with a payload",
       in_reply("filtering",
                R"({"desired":)" + kCategories +
                    R"(,"status":{"applied":{}},"active":false,"available":false,"rotations":0})"),
       false},
      {"snapshot status as an object with two keys",
       in_reply(
           "filtering",
           R"({"desired":)" + kCategories +
               R"(,"status":{"applied":null,"off":null},"active":false,"available":false,"rotations":0})"),
       false},
      {"qualification without profile_isolated",
       in_reply("filtering",
                R"({"desired":)" + kCategories +
                    R"(,"status":"off","active":false,"available":false,"rotations":0,)"
                    R"("qualification":{"old_dns_token_rejected":true,"new_dns_token_verified":true}})"),
       false},
      {"categories missing social_media",
       in_reply("filtering",
                R"({"desired":{"ads":true,"tracking":false,"malware":true,"gambling":false,)"
                R"("adult_content":false},"status":"off","active":false,"available":false,"rotations":0})"),
       false},
      {"snapshot null is no snapshot", in_reply("filtering", "null"), true},
      {"fastest null is no scan", in_reply("fastest", "null"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pipe_response(c.body).has_value(), c.valid) << c.name;
}

// A name can come as a string or as an object with that name as its only key and null as its
// value. Spelling has to match exactly, including case.
TEST(RecordStrictness, EnumerationsMatchExactly) {
  struct Case {
    const char* text;
    int channel;  // -1 refused
    int mode;     // -1 refused
  };
  // The same text goes through both readers, so a name that is valid for one is also a refusal
  // case for the other. The numbers are the enumerators' own values, so reordering an enumeration
  // breaks this table.
  const Case cases[] = {
      {R"("stable")", 0, -1},      {R"("beta")", 1, -1},       {R"("Stable")", -1, -1},
      {R"({"beta":null})", 1, -1}, {R"({"beta":{}})", -1, -1}, {R"({"beta":null,"stable":null})", -1, -1},
      {R"({})", -1, -1},           {R"("udp")", -1, 2},        {R"("UDP")", -1, -1},
      {R"({"tcp":null})", -1, 3},  {R"({"tcp":{}})", -1, -1},  {R"({"tcp":null,"udp":null})", -1, -1},
      {R"(["tcp"])", -1, -1},      {R"(3)", -1, -1},           {R"(null)", -1, -1},
  };
  for (const auto& c : cases) {
    // Each text is valid JSON, so a refusal further down comes from the enumeration reader and not
    // from the parser.
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto channel = update_manager::read_channel(*v);
    EXPECT_EQ(channel ? static_cast<int>(*channel) : -1, c.channel) << c.text;
    auto mode = read_connection_mode(*v);
    EXPECT_EQ(mode ? static_cast<int>(*mode) : -1, c.mode) << c.text;
    // The same reader works on a reply's free value (the update-guard intent).
    auto free = parse_pipe_response(in_reply("update_guard", std::string(R"({"mode":)") + c.text + "}"));
    // The reply is accepted even when the mode in it is not. The parser leaves this member
    // unchecked, so whoever uses the mode has to read it through read_connection_mode and handle a
    // refusal.
    ASSERT_TRUE(free);
    auto from_free = read_connection_mode(free->update_guard->at("mode"));
    EXPECT_EQ(from_free ? static_cast<int>(*from_free) : -1, c.mode) << c.text;
  }
  // The three refusals say which rule broke.
  EXPECT_EQ(read_connection_mode(*json::parse("5")).error().code, "invalid_type");
  // The name is known but carries a value other than null, which gives the same code as an object
  // without any key.
  EXPECT_EQ(read_connection_mode(*json::parse(R"({"udp":1})")).error().code, "invalid_value");
  EXPECT_EQ(read_connection_mode(*json::parse("{}")).error().code, "invalid_value");
  // The right type with a name that differs only in case, so it counts as unknown rather than as
  // malformed.
  EXPECT_EQ(read_connection_mode(*json::parse(R"("Udp")")).error().code, "unknown_value");
}

}  // namespace
}  // namespace vuvo::pipe_client
