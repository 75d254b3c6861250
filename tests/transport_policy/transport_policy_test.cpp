/*
 * Checks how a transport policy is read from JSON, judged valid, written back and turned into the
 * list of transports to try for a connection mode. Reading and validity are separate steps: the
 * reader refuses wrong shapes, types and unknown keys, and is_valid_transport_policy then judges
 * ranges, repeats and agreement between members. Most tests start from one of two good policies,
 * the text in kPolicyWritten or default_transport_policy(), and change one thing, so both must
 * stay valid for the refusals to mean anything.
 */
#include "transport_policy/transport_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/hex.h"

namespace vuvo {
namespace {

// Passes a JSON syntax error on as its own error, so a failure here is either bad JSON or a
// refused policy. Empty objects count as null by default, which kPolicyText needs for its
// {"openvpn_tcp":{}}.
Result<TransportPolicy> read_text(std::string_view text, bool empty_object_is_null = true) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_transport_policy(*v, empty_object_is_null);
}

// Goes through the ordered record, so a comparison with this text also checks the order of the
// members.
std::string written(const TransportPolicy& p) { return json::dump(transport_policy_to_record(p)); }

// Well formed, with the prefix and 64 lower-case hex digits, but not computed from the policy
// around it. Validity looks at the form of a revision and does not recompute it.
constexpr std::string_view kRevision =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Keys in an unusual order, both enum forms and a generation time: the writer must put everything
// back in declaration order and drop generated_at.
constexpr std::string_view kPolicyText =
    R"({"generated_at":"2024-05-01T12:00:00.5+02:00","policy_revision":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("transport_constraints":{"wireguard":["same_key_same_server_single_active_connection"]},)"
    R"("multi_hop":{"exit":{"wireguard":null},"entry":"openvpn_tcp","available":true},)"
    R"("single_hop":{"available":{"openvpn_tcp":true,"openvpn_udp":false,"wireguard":true},"automatic_order":["wireguard",{"openvpn_tcp":{}}]},)"
    R"("cache_ttl_seconds":600,"policy_version":1})";

// Expected writer output for kPolicyText, compared byte for byte. The refusal test below also cuts
// its cases out of this text, so a change in spelling or spacing here must be matched in their
// search strings.
constexpr std::string_view kPolicyWritten =
    R"({"policy_version":1,"cache_ttl_seconds":600,)"
    R"("single_hop":{"automatic_order":["wireguard","openvpn_tcp"],"available":{"wireguard":true,"openvpn_udp":false,"openvpn_tcp":true}},)"
    R"("multi_hop":{"available":true,"entry":"openvpn_tcp","exit":"wireguard"},)"
    R"("transport_constraints":{"wireguard":["same_key_same_server_single_active_connection"]},)"
    R"("policy_revision":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})";

TEST(TransportPolicy, ReadsAndWritesBackInDeclarationOrderWithoutGeneratedAt) {
  auto policy = read_text(kPolicyText);
  ASSERT_TRUE(policy) << policy.error().code;
  // The time is kept as the text it came in, with its fraction and offset, and is not converted to
  // UTC.
  EXPECT_EQ(policy->generated_at, "2024-05-01T12:00:00.5+02:00");
  EXPECT_TRUE(is_valid_transport_policy(*policy));
  EXPECT_EQ(written(*policy), kPolicyWritten);

  auto again = read_text(written(*policy));
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_FALSE(again->generated_at.has_value());
  // The writer left generated_at out, so it is cleared here too; the remaining members must
  // survive the round trip unchanged.
  TransportPolicy expected = *policy;
  expected.generated_at.reset();
  EXPECT_EQ(*again, expected);
}

TEST(TransportPolicy, ArrayFormTakesSixOrSevenElements) {
  // Members go by position in declaration order. The flags [false,true,false] stand for wireguard,
  // openvpn_udp and openvpn_tcp, so openvpn_udp alone is offered. The multi-hop legs name the
  // unoffered wireguard, which is allowed because multi-hop is off.
  const std::string nested =
      R"([["openvpn_udp"],[false,true,false]],[false,"wireguard","wireguard"],[[]],")" +
      std::string(kRevision) + "\"";
  auto six = read_text("[1,60," + nested + "]");
  ASSERT_TRUE(six) << six.error().code;
  EXPECT_FALSE(six->generated_at);
  EXPECT_EQ(six->single_hop.automatic_order, std::vector<Transport>{Transport::openvpn_udp});
  EXPECT_TRUE(is_valid_transport_policy(*six));

  // A null seventh element reads the same as a missing one.
  auto seven_null = read_text("[1,60," + nested + ",null]");
  ASSERT_TRUE(seven_null);
  EXPECT_FALSE(seven_null->generated_at);

  auto seven = read_text("[1,60," + nested + R"(,"2024-01-01T00:00:00Z"])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->generated_at, "2024-01-01T00:00:00Z");

  // Eight elements are too many, and the five in the next text are too few because the revision is
  // missing.
  EXPECT_FALSE(read_text("[1,60," + nested + R"(,null,null])"));
  EXPECT_FALSE(
      read_text(R"([1,60,[["openvpn_udp"],[false,true,false]],[false,"wireguard","wireguard"],[[]]])"));
}

// Each case edits one member of a valid policy text; every one must make the text unreadable.
TEST(TransportPolicy, ReaderRefusesUnknownKeysAndWrongTypesInEveryRecord) {
  const std::string base(kPolicyWritten);
  // Without this check a base that had itself become unreadable would make every refusal below
  // pass for the wrong reason.
  ASSERT_TRUE(read_text(base));
  // Replaces the first occurrence, so a search string has to carry enough context to hit the
  // intended member. It works on a copy, which keeps one case's edit out of the next.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The large numbers sit just past a type's range: 4294967297 is 2^32 + 1 and would become the
  // valid version 1 if cut to 32 bits, and 18446744073709551616 is 2^64, one more than 64 unsigned
  // bits can hold.
  const struct {
    std::string_view from, to;
  } cases[] = {
      // Unknown keys, at the top and in each nested record (Availability included).
      {R"("policy_version":1,)", R"("policy_version":1,"extra":null,)"},
      {R"("automatic_order")", R"("extra":[],"automatic_order")"},
      {R"("openvpn_tcp":true})", R"("openvpn_tcp":true,"ipsec":false})"},
      {R"("exit":"wireguard"})", R"("exit":"wireguard","extra":1})"},
      {R"("transport_constraints":{"wireguard")", R"("transport_constraints":{"openvpn":[],"wireguard")"},
      // Missing keys in nested records.
      {R"("wireguard":true,)", ""},
      {R"(,"exit":"wireguard")", ""},
      {R"("multi_hop":{"available":true,)", R"("multi_hop":{)"},
      // Numbers and flags of the wrong form.
      {R"("policy_version":1)", R"("policy_version":1.0)"},
      {R"("policy_version":1)", R"("policy_version":4294967297)"},
      {R"("cache_ttl_seconds":600)", R"("cache_ttl_seconds":-1)"},
      {R"("cache_ttl_seconds":600)", R"("cache_ttl_seconds":18446744073709551616)"},
      {R"("openvpn_udp":false)", R"("openvpn_udp":0)"},
      {R"("multi_hop":{"available":true)", R"("multi_hop":{"available":"true")"},
      // Transports: case-sensitive names, one key, null payload; lists must be lists.
      {R"("entry":"openvpn_tcp")", R"("entry":"OpenVPN_TCP")"},
      {R"("entry":"openvpn_tcp")", R"("entry":{"openvpn_tcp":null,"wireguard":null})"},
      {R"("entry":"openvpn_tcp")", R"("entry":{"openvpn_tcp":1})"},
      {R"(["wireguard","openvpn_tcp"])", R"("wireguard")"},
      {R"(["same_key_same_server_single_active_connection"])", R"([1])"},
      {R"("policy_revision":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")",
       R"("policy_revision":null)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_text(edit(c.from, c.to))) << c.from << " -> " << c.to;
  }
}

TEST(TransportPolicy, EmptyObjectCountsAsNullOnlyInsidePipeRequests) {
  // Dereferences the parse result unchecked, so the texts given to it must be valid JSON.
  auto read = [](std::string_view text, bool empty_object_is_null) {
    auto v = json::parse(text);
    return read_transport(*v, empty_object_is_null);
  };
  // A null payload is accepted even under the strict setting; the flag matters just for {}.
  EXPECT_EQ(read(R"({"openvpn_udp":null})", false), Transport::openvpn_udp);
  EXPECT_EQ(read(R"({"openvpn_udp":{}})", true), Transport::openvpn_udp);
  EXPECT_FALSE(read(R"({"openvpn_udp":{}})", false));
  // The lenient setting covers an empty object alone; one with a member is refused even if that
  // member is null.
  EXPECT_FALSE(read(R"({"openvpn_udp":{"a":null}})", true));
  EXPECT_FALSE(read(R"("Wireguard")", true));
}

TEST(ConnectionMode, ReadsBareNameOrSingleKeyObject) {
  auto read = [](std::string_view text, bool empty_object_is_null = true) {
    auto v = json::parse(text);
    return read_connection_mode(*v, empty_object_is_null);
  };
  EXPECT_EQ(read(R"("automatic")"), ConnectionMode::automatic);
  EXPECT_EQ(read(R"({"tcp":null})", false), ConnectionMode::tcp);
  EXPECT_EQ(read(R"({"udp":{}})"), ConnectionMode::udp);
  EXPECT_FALSE(read(R"({"udp":{}})", false));
  EXPECT_FALSE(read(R"("TCP")"));
  // Modes have their own names: the transport openvpn_tcp is chosen by the mode "tcp", and the
  // transport's name is not taken in its place.
  EXPECT_FALSE(read(R"("openvpn_tcp")"));
  // The enum's number is not a form of the value.
  EXPECT_FALSE(read("2"));
  // Reads back the name of each mode, so the name table and the reader cannot drift apart.
  for (auto m :
       {ConnectionMode::automatic, ConnectionMode::wireguard, ConnectionMode::udp, ConnectionMode::tcp}) {
    EXPECT_EQ(read("\"" + std::string(connection_mode_name(m)) + "\""), m);
  }
}

TEST(TransportPolicy, DefaultPolicyIsValidAndTriesOnlyOpenVpnAutomatically) {
  const TransportPolicy p = default_transport_policy();
  EXPECT_TRUE(is_valid_transport_policy(p));
  // Pins the whole default text. wireguard is offered and serves as the multi-hop exit, yet is
  // missing from automatic_order, so automatic mode does not try it.
  EXPECT_EQ(
      written(p),
      R"({"policy_version":1,"cache_ttl_seconds":3600,)"
      R"("single_hop":{"automatic_order":["openvpn_udp","openvpn_tcp"],"available":{"wireguard":true,"openvpn_udp":true,"openvpn_tcp":true}},)"
      R"("multi_hop":{"available":true,"entry":"openvpn_udp","exit":"wireguard"},)"
      R"("transport_constraints":{"wireguard":["same_key_same_server_single_active_connection"]},)"
      R"("policy_revision":"sha256:dacce0543012a824c8943296c86a2b22b48d60953a0452456aeca22afd0abd0c"})");
  EXPECT_FALSE(p.generated_at);

  // The fixed revision is the digest of the record text without its revision member.
  json::Record record = transport_policy_to_record(p);
  record.erase("policy_revision");
  // Changing any other default member changes this digest, so the revision has to be computed
  // again with it. The digest also depends on the member order of the record's text.
  EXPECT_EQ(p.policy_revision, "sha256:" + sha256_hex(json::dump(record)));

  auto order = resolve_transport_order(p, ConnectionMode::automatic);
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<Transport>{Transport::openvpn_udp, Transport::openvpn_tcp}));
}

TEST(TransportPolicy, ValidityRules) {
  using Edit = std::function<void(TransportPolicy&)>;
  // Each edit is applied to a fresh default policy: all three transports offered, openvpn_udp then
  // openvpn_tcp in the automatic order, multi-hop on from openvpn_udp to wireguard. The revision
  // is left as it was, and an edit such as a ttl of 1 still passes.
  const struct {
    const char* name;
    Edit edit;
    bool valid;
  } cases[] = {
      {"default", [](TransportPolicy&) {}, true},
      {"version 0", [](TransportPolicy& p) { p.policy_version = 0; }, false},
      {"version 2", [](TransportPolicy& p) { p.policy_version = 2; }, false},
      {"ttl 1", [](TransportPolicy& p) { p.cache_ttl_seconds = 1; }, true},
      {"ttl 86400", [](TransportPolicy& p) { p.cache_ttl_seconds = 86400; }, true},
      {"ttl 86401", [](TransportPolicy& p) { p.cache_ttl_seconds = 86401; }, false},
      {"ttl 0", [](TransportPolicy& p) { p.cache_ttl_seconds = 0; }, false},
      {"order empty", [](TransportPolicy& p) { p.single_hop.automatic_order.clear(); }, false},
      {"order of three",
       [](TransportPolicy& p) {
         // Any order of the three is allowed; it need not follow the declaration order.
         p.single_hop.automatic_order = {Transport::openvpn_tcp, Transport::wireguard,
                                         Transport::openvpn_udp};
       },
       true},
      {"order of four",
       [](TransportPolicy& p) {
         p.single_hop.automatic_order = {Transport::openvpn_tcp, Transport::wireguard, Transport::openvpn_udp,
                                         Transport::openvpn_tcp};
       },
       false},
      {"order repeats",
       [](TransportPolicy& p) {
         p.single_hop.automatic_order = {Transport::openvpn_udp, Transport::openvpn_udp};
       },
       false},
      {"order repeats apart",
       [](TransportPolicy& p) {
         // The repeats are not neighbours, so comparing adjacent entries would not find them.
         p.single_hop.automatic_order = {Transport::openvpn_udp, Transport::wireguard,
                                         Transport::openvpn_udp};
       },
       false},
      {"tcp alone, only tcp offered",
       [](TransportPolicy& p) {
         p.single_hop.automatic_order = {Transport::openvpn_tcp};
         p.single_hop.available = {false, false, true};
         // The default legs, openvpn_udp and wireguard, are no longer offered, so multi-hop must
         // go off for the policy to stay valid.
         p.multi_hop.available = false;
       },
       true},
      {"order names an unoffered transport",
       [](TransportPolicy& p) { p.single_hop.available.openvpn_tcp = false; }, false},
      {"nothing offered",
       [](TransportPolicy& p) {
         p.single_hop.available = {false, false, false};
         p.multi_hop.available = false;
       },
       false},
      {"multi-hop off with unoffered legs",
       [](TransportPolicy& p) {
         // wireguard is not in the default automatic order, so withdrawing it affects the
         // multi-hop legs alone.
         p.single_hop.available.wireguard = false;
         p.multi_hop = {false, Transport::wireguard, Transport::wireguard};
       },
       true},
      {"multi-hop on with unoffered entry",
       [](TransportPolicy& p) {
         p.single_hop.available.wireguard = false;
         // The exit is moved to the offered openvpn_udp, which leaves the entry as the one reason
         // for refusal.
         p.multi_hop = {true, Transport::wireguard, Transport::openvpn_udp};
       },
       false},
      {"multi-hop on with unoffered exit",
       [](TransportPolicy& p) { p.single_hop.available.wireguard = false; }, false},
      {"multi-hop legs alike", [](TransportPolicy& p) { p.multi_hop.exit = Transport::openvpn_udp; }, true},
      {"no constraint", [](TransportPolicy& p) { p.transport_constraints.wireguard.clear(); }, true},
      {"constraint twice",
       [](TransportPolicy& p) {
         p.transport_constraints.wireguard.push_back(p.transport_constraints.wireguard.front());
       },
       false},
      {"constraint with trailing space",
       [](TransportPolicy& p) {
         // Constraint names are compared exactly, with no trimming and, in the next case, no
         // folding of case.
         p.transport_constraints.wireguard = {"same_key_same_server_single_active_connection "};
       },
       false},
      {"constraint in upper case",
       [](TransportPolicy& p) {
         p.transport_constraints.wireguard = {"SAME_KEY_SAME_SERVER_SINGLE_ACTIVE_CONNECTION"};
       },
       false},
      {"unknown constraint",
       [](TransportPolicy& p) { p.transport_constraints.wireguard = {"single_active"}; }, false},
      {"revision upper-case digits",
       [](TransportPolicy& p) {
         p.policy_revision = "sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
       },
       false},
      {"revision 63 digits", [](TransportPolicy& p) { p.policy_revision.pop_back(); }, false},
      {"revision 65 digits", [](TransportPolicy& p) { p.policy_revision.push_back('0'); }, false},
      {"revision prefix upper case", [](TransportPolicy& p) { p.policy_revision.replace(0, 6, "SHA256"); },
       false},
      {"revision without prefix",
       [](TransportPolicy& p) { p.policy_revision = "sha256-" + p.policy_revision.substr(7); }, false},
      {"generated_at well formed", [](TransportPolicy& p) { p.generated_at = "2024-02-29T23:59:59Z"; }, true},
      {"generated_at any separator",
       [](TransportPolicy& p) { p.generated_at = "2024-02-29 23:59:59.123-05:30"; }, true},
      {"generated_at leap second", [](TransportPolicy& p) { p.generated_at = "2016-12-31T23:59:60Z"; }, true},
      {"generated_at leap second as local time",
       [](TransportPolicy& p) { p.generated_at = "2017-01-01T00:59:60+01:00"; }, true},
      {"generated_at leap second not at midnight UTC",
       [](TransportPolicy& p) { p.generated_at = "2016-12-31T23:59:60+01:00"; }, false},
      {"generated_at 30 February", [](TransportPolicy& p) { p.generated_at = "2023-02-30T00:00:00Z"; },
       false},
      {"generated_at 40 bytes",
       [](TransportPolicy& p) { p.generated_at = "2024-01-01T00:00:00.0000000000000000000Z"; }, true},
      {"generated_at 41 bytes",
       [](TransportPolicy& p) { p.generated_at = "2024-01-01T00:00:00.00000000000000000000Z"; }, false},
      {"generated_at empty", [](TransportPolicy& p) { p.generated_at = ""; }, false},
      {"generated_at trailing text", [](TransportPolicy& p) { p.generated_at = "2024-01-01T00:00:00Z "; },
       false},
  };
  // The leap second cases turn on the offset: 2017-01-01T00:59:60+01:00 is 23:59:60 UTC on 31
  // December and passes, while 2016-12-31T23:59:60+01:00 is 22:59:60 UTC and does not. The length
  // limit of 40 bytes holds even when the extra byte is just another fraction digit.
  for (const auto& c : cases) {
    TransportPolicy p = default_transport_policy();
    c.edit(p);
    EXPECT_EQ(is_valid_transport_policy(p), c.valid) << c.name;
  }
}

TEST(TransportPolicy, ResolvesOrderByMode) {
  // A braced list cannot be passed on as a vector without a type, so this gives the rows below a
  // short way to write one.
  const auto T = [](std::initializer_list<Transport> l) { return std::vector<Transport>(l); };
  TransportPolicy no_wireguard = default_transport_policy();
  no_wireguard.single_hop.available.wireguard = false;
  // The default exit is wireguard. With multi-hop left on, the policy would be invalid and the
  // rows would see invalid_transport_policy instead of transport_temporarily_unavailable.
  no_wireguard.multi_hop.available = false;
  TransportPolicy wireguard_first = default_transport_policy();
  // Leaves openvpn_udp offered but out of the order, so a row can show that a fixed mode asks what
  // is offered and not what automatic mode would try.
  wireguard_first.single_hop.automatic_order = {Transport::wireguard, Transport::openvpn_tcp};
  TransportPolicy invalid = default_transport_policy();
  invalid.single_hop.available.openvpn_tcp = false;  // still in the automatic order

  const struct {
    const char* name;
    // Some rows bind this to a temporary default policy. Brace initialization extends that
    // temporary's life to the array's, so the reference stays good through the loop.
    const TransportPolicy& policy;
    ConnectionMode mode;
    std::vector<Transport> order;  // empty: the error below
    const char* error;
  } cases[] = {
      {"automatic keeps WireGuard out of the default order", default_transport_policy(),
       ConnectionMode::automatic, T({Transport::openvpn_udp, Transport::openvpn_tcp}), ""},
      {"automatic copies the order", wireguard_first, ConnectionMode::automatic,
       T({Transport::wireguard, Transport::openvpn_tcp}), ""},
      {"fixed wireguard", default_transport_policy(), ConnectionMode::wireguard, T({Transport::wireguard}),
       ""},
      {"fixed udp", default_transport_policy(), ConnectionMode::udp, T({Transport::openvpn_udp}), ""},
      {"fixed tcp", default_transport_policy(), ConnectionMode::tcp, T({Transport::openvpn_tcp}), ""},
      {"fixed udp outside the automatic order", wireguard_first, ConnectionMode::udp,
       T({Transport::openvpn_udp}), ""},
      {"wireguard switched off",
       no_wireguard,
       ConnectionMode::wireguard,
       {},
       "transport_temporarily_unavailable"},
      {"others still work", no_wireguard, ConnectionMode::tcp, T({Transport::openvpn_tcp}), ""},
      {"invalid policy, automatic", invalid, ConnectionMode::automatic, {}, "invalid_transport_policy"},
      {"invalid policy, fixed mode", invalid, ConnectionMode::udp, {}, "invalid_transport_policy"},
  };
  // A fixed mode gives a list of one. Validity comes before the mode: the invalid policy still
  // offers openvpn_udp, yet fixed udp gets invalid_transport_policy.
  for (const auto& c : cases) {
    auto order = resolve_transport_order(c.policy, c.mode);
    if (c.order.empty()) {
      // Stops the test here if a list came back, since reading error() needs a failed result.
      ASSERT_FALSE(order) << c.name;
      EXPECT_EQ(order.error().code, c.error) << c.name;
    } else {
      ASSERT_TRUE(order) << c.name << ": " << order.error().code;
      EXPECT_EQ(*order, c.order) << c.name;
    }
  }
}

// These names go into the written JSON and are matched there case by case, so renaming one breaks
// the reading of stored policies.
TEST(TransportPolicy, NamesMatchTheWireForm) {
  EXPECT_EQ(transport_name(Transport::wireguard), "wireguard");
  EXPECT_EQ(transport_name(Transport::openvpn_udp), "openvpn_udp");
  EXPECT_EQ(transport_name(Transport::openvpn_tcp), "openvpn_tcp");
  EXPECT_EQ(connection_mode_name(ConnectionMode::automatic), "automatic");
  EXPECT_EQ(connection_mode_name(ConnectionMode::tcp), "tcp");
}

// The text form (cache file, set_transport_policy, the change event) keeps declaration order; the
// value form (the vpn_transport_policy reply) sorts its keys. Neither carries generated_at.
TEST(TransportPolicy, TextAndValueWritersCarryTheSameMembersInTheirOwnOrder) {
  auto policy = read_text(kPolicyText);
  ASSERT_TRUE(policy);
  // The source must have a time, or its absence from both outputs would prove nothing.
  ASSERT_TRUE(policy->generated_at);
  // Text already in the buffer shows that the writer appends and does not clear it first.
  std::string text = "prefix:";
  transport_policy_json_text(*policy, text);
  EXPECT_EQ(text, "prefix:" + std::string(kPolicyWritten));
  // Sorting reaches into the nested objects too, as in available, but automatic_order keeps its
  // sequence because there the order is the meaning.
  EXPECT_EQ(
      json::dump(transport_policy_to_json(*policy)),
      R"({"cache_ttl_seconds":600,"multi_hop":{"available":true,"entry":"openvpn_tcp","exit":"wireguard"},)"
      R"("policy_revision":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("policy_version":1,"single_hop":{"automatic_order":["wireguard","openvpn_tcp"],)"
      R"("available":{"openvpn_tcp":true,"openvpn_udp":false,"wireguard":true}},)"
      R"("transport_constraints":{"wireguard":["same_key_same_server_single_active_connection"]}})");
  // Skips the seven characters of "prefix:" to leave the bare JSON.
  auto back = read_text(text.substr(7));
  ASSERT_TRUE(back);
  TransportPolicy expected = *policy;
  expected.generated_at.reset();
  EXPECT_EQ(*back, expected);
}

}  // namespace
}  // namespace vuvo
