/*
 * Feeds small JSON documents to the strict parser, then passes the parsed values on to the number,
 * record and enum readers, and checks the writers in the opposite direction by building values and
 * comparing their text. Rows for the readers behind parse must be well-formed JSON, because those
 * tests stop when parse itself refuses the text. Where a refusal has a known reason it is compared
 * by its error code, not by message wording. The tests share only the constant field list kPair,
 * so they can run in any order.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvo::json {
namespace {

using namespace std::string_literals;

// Builds arrays inside one another: depth 2 gives "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, ParseTable) {
  struct Case {
    // A std::string, because some rows hold NUL bytes: "{}\0"s is three characters long, while a C
    // string would end after "{}" and turn the row into a valid document.
    std::string text;
    bool ok;
    const char* code;
  };
  // The depth limit lies between the last rows: 127 open arrays pass and 128 give json_too_deep.
  // Far deeper input must come back as the same error value. Duplicate keys are refused in an
  // inner object as well as at the top.
  const Case cases[] = {
      {R"({"version":1,"request":{"op":"test_dns"}})", true, ""},
      {R"({"version":1,"version":1})", false, "duplicate_key"},
      {R"({"a":{"b":1,"b":2}})", false, "duplicate_key"},
      {"\xEF\xBB\xBF{}", false, "invalid_json"},
      {" \t\r\n{} \n", true, ""},
      {"{} x", false, "invalid_json"},
      {"{}{}", false, "invalid_json"},
      {"", false, "invalid_json"},
      {"\"\xC3\x28\"", false, "invalid_json"},  // invalid UTF-8
      {"\"\xE2\x82\xAC\"", true, ""},
      {"[1,]", false, "invalid_json"},
      {"/*c*/{}", false, "invalid_json"},
      {"\f{}", false, "invalid_json"},  // form feed is not JSON white space
      // The library's lexer takes a NUL byte for the end of the input; whatever follows it must still
      // count, and NUL itself is neither white space nor allowed raw inside a string.
      {"{}\0"s, false, "invalid_json"},
      {"{} \0{\"x\":1}"s, false, "invalid_json"},
      {std::string(R"({"version":1,"request":{"op":"test_dns"}})") + "\0\n"s, false, "invalid_json"},
      {"\0{}"s, false, "invalid_json"},
      {"[1\0]"s, false, "invalid_json"},
      {"\"a\0b\""s, false, "invalid_json"},
      {"\"a\\u0000b\"", true, ""},  // an escaped NUL is a character like any other
      {nested(127), true, ""},
      {nested(128), false, "json_too_deep"},
      {nested(100000), false, "json_too_deep"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // Only the first 40 characters go into a failure message, since the deepest row is 200000
    // characters long.
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 40);
    // The expectation above does not end the loop, so the error is read only when there is one;
    // calling error() on a result that holds a value is undefined.
    if (!c.ok && !r.has_value()) {
      EXPECT_EQ(r.error().code, c.code) << c.text.substr(0, 40);
    }
  }
}

TEST(StrictJson, NumbersKeepTheirForm) {
  struct Case {
    const char* text;
    const char* u64_code;  // "" when as_u64 accepts
    std::uint64_t value;
  };
  // 18446744073709551615 is 2^64-1, the largest value accepted. One more gives wrong_type, the
  // same code as the fraction and exponent forms, while -1 is an integer of the wrong range and
  // gives out_of_range.
  const Case cases[] = {
      {"0", "", 0},
      {"18446744073709551615", "", 18446744073709551615ull},
      {"18446744073709551616", "wrong_type", 0},
      {"1.0", "wrong_type", 0},
      {"1e2", "wrong_type", 0},
      {"-1", "out_of_range", 0},
      {"\"1\"", "wrong_type", 0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto n = as_u64(*v);
    if (*c.u64_code == 0) {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(*n, c.value);
    } else {
      ASSERT_FALSE(n) << c.text;
      EXPECT_EQ(n.error().code, c.u64_code) << c.text;
    }
  }
  EXPECT_FALSE(as_u16(*parse("65536")));
  EXPECT_TRUE(as_u16(*parse("65535")));
}

TEST(StrictJson, ObjectMembersKeepSourceOrder) {
  auto v = parse(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(v);
  std::string keys;
  // Joins the keys in iteration order; a container that sorts its keys would give "amz" here.
  for (const auto& [k, _] : v->items()) keys += std::string(k.data(), k.size());
  EXPECT_EQ(keys, "zam");
}

// The flag marks a required field: leaving out "first" gives missing_field, leaving out "second"
// is accepted. A field's position here is also its slot index in the result.
constexpr Field kPair[] = {{"first", true}, {"second", false}};

TEST(RecordReader, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    UnknownKeys unknown;
    // The shortest array form allowed; the field count is the longest. With two fields, [1] passes
    // at 1 and fails at 2, and [1,2,3] fails even under UnknownKeys::skip.
    std::size_t min_array;
    const char* code;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"first":1,"second":2})", UnknownKeys::refuse, 2, ""},
      {R"({"second":2,"first":1})", UnknownKeys::refuse, 2, ""},
      {R"({"first":1})", UnknownKeys::refuse, 2, ""},
      {R"({"second":2})", UnknownKeys::refuse, 2, "missing_field"},
      {R"({"first":1,"other":0})", UnknownKeys::refuse, 2, "unknown_field"},
      {R"({"first":1,"other":{"deep":[1]}})", UnknownKeys::skip, 2, ""},
      {R"([1,2])", UnknownKeys::refuse, 2, ""},
      {R"([1])", UnknownKeys::refuse, 2, "array_length"},
      {R"([1])", UnknownKeys::refuse, 1, ""},
      {R"([1,2,3])", UnknownKeys::skip, 1, "array_length"},
      {R"("first")", UnknownKeys::refuse, 2, "wrong_type"},
      {R"(null)", UnknownKeys::refuse, 2, "wrong_type"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto slots = read_record(*v, kPair, RecordOptions{.unknown = c.unknown, .min_array = c.min_array});
    if (*c.code == 0) {
      ASSERT_TRUE(slots) << c.text << " " << slots.error().code;
      ASSERT_NE((*slots)[0], nullptr);
      // Slot 0 belongs to "first" whatever the order in the source, so {"second":2,"first":1} must
      // also give 1 here.
      EXPECT_EQ(*as_u64(*(*slots)[0]), 1u);
    } else {
      ASSERT_FALSE(slots) << c.text;
      EXPECT_EQ(slots.error().code, c.code) << c.text;
    }
  }
}

TEST(RecordReader, EnumForms) {
  constexpr std::string_view kModes[] = {"automatic", "wireguard", "udp", "tcp"};
  struct Case {
    const char* text;
    // When true, {"udp":{}} counts the same as {"udp":null}; when false it is refused.
    bool empty_object_is_null;
    long expected;  // -1 refused
  };
  // A name stands alone as a string or as the single key of an object whose value is null. The
  // expected number is the name's index in kModes, so "udp" gives 2, yet the bare number 3 is
  // refused as input.
  const Case cases[] = {
      {R"("udp")", false, 2},          {R"({"tcp":null})", false, 3}, {R"({"udp":{}})", true, 2},
      {R"({"udp":{}})", false, -1},    {R"("TCP")", false, -1},       {R"({"tcp":null,"udp":null})", false, -1},
      {R"({"tcp":1})", false, -1},     {R"(3)", false, -1},           {R"("")", false, -1},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto e = as_enum(*v, kModes, c.empty_object_is_null);
    if (c.expected < 0) {
      EXPECT_FALSE(e) << c.text;
    } else {
      ASSERT_TRUE(e) << c.text;
      EXPECT_EQ(static_cast<long>(*e), c.expected);
    }
  }
}

TEST(JsonWriter, ValueForms) {
  // Reply writes its keys sorted, so "z" is set first but comes out near the end. Whole doubles
  // keep a fraction, 22.0 and not 22, and infinity, which JSON cannot express, becomes null.
  Reply r = Reply::object();
  r["z"] = 22.0;
  r["b"] = 22.5;
  r["a"] = std::string("q\"\\\b\t\n\f\r\x01\x1f\x7f\xC3\xA9");
  r["n"] = nullptr;
  r["f"] = std::numeric_limits<double>::infinity();
  r["l"] = Reply::array();
  r["zero"] = 0.0;
  EXPECT_EQ(dump(r),
            "{\"a\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\",\"b\":22.5,\"f\":null,\"l\":[],"
            "\"n\":null,\"z\":22.0,\"zero\":0.0}");
  // The writer into secret storage gives the same text, invalid UTF-8 replaced as well.
  r["bad"] = std::string("\xC3\x28");
  r["deep"] = Reply::array({Reply::object({{"k", std::string(600, 'x')}}), -3, 18446744073709551615ull});
  EXPECT_EQ(dump_secret(r).view(), dump(r));
  // Record, unlike Reply, keeps the order of insertion: "z" stays ahead of "a".
  Record rec = Record::object();
  rec["z"] = 1;
  rec["a"] = true;
  EXPECT_EQ(dump(rec), R"({"z":1,"a":true})");
}

}  // namespace
}  // namespace vuvo::json
