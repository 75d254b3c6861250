#include "pipe_client/pipe_response.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvo::pipe_client {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A reply text with `extra` members after version and ok.
std::string reply(const std::string& extra = "") {
  return R"({"version":1,"ok":true)" + (extra.empty() ? "" : "," + extra) + "}";
}

// The 20 positional values with version 1 and ok true; `replace` swaps one element.
std::string positional(std::size_t count = 20, std::size_t at = 99, const std::string& value = "") {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    if (i == at) {
      out += value;
    } else if (i == 2) {
      out += "1";
    } else if (i == 3) {
      out += "true";
    } else if (i == 17 || i == 18) {
      out += "false";
    } else {
      out += "null";
    }
  }
  return out + "]";
}

TEST(PipeResponseReader, AcceptsAndRefusesTable) {
  struct Case {
    std::string body;
    bool valid;
  };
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
    EXPECT_EQ(r.has_value(), c.valid) << c.body.substr(0, 120);
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_response") << c.body.substr(0, 120);
    }
  }
}

// The shared JSON core used to stop at a NUL byte as if the text ended there.
TEST(PipeResponseReader, RefusesANulByteAfterTheReply) {
  EXPECT_FALSE(parse_pipe_response(reply() + std::string(1, '\0')));
  EXPECT_FALSE(parse_pipe_response(reply() + std::string(1, '\0') + "garbage"));
}

TEST(PipeResponseReader, OnlyVersionAndOkLeavesEverythingAbsent) {
  auto r = parse_pipe_response(reply());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, 1);
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->everyday || r->control_ip || r->status || r->update_guard || r->update_session ||
               r->state || r->error || r->location_id || r->vpn_ip || r->connected_since ||
               r->protection || r->rotation || r->filtering || r->throughput || r->fastest ||
               r->multihop_entry_location);
  EXPECT_FALSE(r->multihop_experiment);
  EXPECT_FALSE(r->multihop_selection_known);
}

TEST(PipeResponseReader, ReadsTheFieldsOfAStatusReply) {
  auto r = parse_pipe_response(
      R"({"connected_since":340282366920938463463374607431768211455,"control_ip":"198.51.100.7",)"
      R"("everyday":{"b":1,"a":2,"b":3},"location_id":"loc_x","ok":false,"error":"operation_busy",)"
      R"("multihop_experiment":true,"multihop_entry_location":"loc_e","state":"protected",)"
      R"("version":1,"vpn_ip":"10.64.0.2"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->connected_since, ~U128{0});
  EXPECT_EQ(r->control_ip->to_string(), "198.51.100.7");
  EXPECT_EQ(r->everyday->dump(), R"({"a":2,"b":3})");  // sorted, the last repetition wins
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(*r->error, "operation_busy");
  EXPECT_TRUE(r->multihop_experiment);
  EXPECT_EQ(*r->multihop_entry_location, "loc_e");
  EXPECT_EQ(*r->state, "protected");
  EXPECT_EQ(*r->vpn_ip, "10.64.0.2");
}

}  // namespace
}  // namespace vuvo::pipe_client
