/*
 * Checks how a DNS query is built and how replies to it are judged, all in memory. One query
 * constant is the base: scripted replies answer it, and small helpers patch their bytes or append
 * records to make the cases of the tables. Two judges are compared with these tables: the resolver
 * check, which must yield a usable address, and the probe check, which says yes or no. The last
 * test damages a good reply at random and checks rules that must hold for whatever either judge
 * accepts and for the name skipper.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "dns/probe_message.h"
#include "endpoint_dns/dns_message.h"
#include "net/dns_responder.h"

namespace vuvo {
namespace {

using endpoint_dns::build_a_query;
using endpoint_dns::check_resolver_reply;
using endpoint_dns::DnsBytes;
using endpoint_dns::skip_dns_name;
using testing::make_reply;
using testing::Reply;

// The byte positions in the cases below rely on this name: the question starts at 12, 'v' is at
// 13, 'E' at 17, and the whole query is 33 bytes long.
const DnsBytes kQuery = build_a_query(0x1234, "vpn.Example.net");

// A reply of `count` records, each a CNAME except an A record 198.51.100.4 at position `a_at`.
DnsBytes reply_with_a_at(std::size_t count, std::size_t a_at) {
  DnsBytes r = make_reply(kQuery, Reply::cname_only);
  // Cutting at the query's length keeps the scripted header and question and drops the scripted
  // record.
  r.resize(kQuery.size());
  // The answer count is stored high byte first.
  r[6] = static_cast<std::uint8_t>(count >> 8);
  r[7] = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool a = i == a_at;
    // The owner is a pointer to offset 12, the question's name. Then come the type (1 for A, 5 for
    // CNAME), class 1, a lifetime of 60 seconds, the data length 4 and the data. A CNAME carries
    // the same four bytes, so a record is 16 bytes long whatever its type.
    const std::uint8_t rec[] = {0xC0, 0x0C, 0, static_cast<std::uint8_t>(a ? 1 : 5), 0, 1, 0, 0, 0, 60, 0, 4,
                                198, 51, 100, 4};
    r.insert(r.end(), std::begin(rec), std::end(rec));
  }
  return r;
}

// A scripted reply to kQuery with one more fault put in by hand.
DnsBytes edit(Reply kind, const std::function<void(DnsBytes&)>& change) {
  DnsBytes r = make_reply(kQuery, kind);
  change(r);
  return r;
}

TEST(DnsQuery, HasIdRecursionOneQuestionAndTheHostAsGiven) {
  const DnsBytes expected = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'v', 'p', 'n', 7, 'E', 'x', 'a', 'm',
                             'p', 'l', 'e', 3, 'n', 'e', 't', 0, 0, 1, 0, 1};
  EXPECT_EQ(kQuery, expected);
  // The 15 characters of the host become 17 bytes, as the dots turn into length bytes and a
  // leading length and a final zero are added. Type and class take the last 4.
  EXPECT_EQ(kQuery.size(), 12u + (15 + 2) + 4);
}

TEST(DnsNameSkip, FollowsTheLabelRules) {
  // A one-letter label takes 2 bytes, so 127 of them and the final zero make 255 bytes, the
  // longest name DNS allows; one more label makes 257.
  DnsBytes labels127;
  for (int i = 0; i < 127; ++i) labels127.insert(labels127.end(), {1, 'a'});
  DnsBytes labels128 = labels127;
  labels128.insert(labels128.end(), {1, 'a'});
  labels127.push_back(0);
  labels128.push_back(0);
  struct Case {
    const char* name;
    DnsBytes message;
    std::optional<std::size_t> end;
  } cases[] = {
      {"root", {0}, 1},
      {"one label", {3, 'a', 'b', 'c', 0}, 5},
      {"pointer ends the name", {0xC0, 0x0C}, 2},
      {"pointer to itself is not followed", {0xC0, 0x00}, 2},
      {"pointer cut short", {0xC0}, std::nullopt},
      {"label type 0x40", {0x40, 0}, std::nullopt},
      {"label type 0x80", {0x80, 0}, std::nullopt},
      {"label past the end", {5, 'a', 'b'}, std::nullopt},
      {"no terminator", {1, 'a'}, std::nullopt},
      {"127 labels", labels127, labels127.size()},
      {"128 labels hit the limit", labels128, std::nullopt},
  };
  // The result is the offset just past the name. A pointer counts as its own two bytes, wherever
  // it points.
  for (const auto& c : cases) EXPECT_EQ(skip_dns_name(c.message, 0), c.end) << c.name;
}

// In byte 2, 0x80 marks a reply, 0x78 is the opcode, 0x04 is AA, 0x02 is TC and 0x01 is RD. Edits
// counted from the end hit the last record: its address is the final 4 bytes and the low byte of
// the data length is just before them. Edits at the query's length hit the owner name of the first
// record.
TEST(ResolverReplyCheck, AcceptsOnlyACompleteAnswerToTheQuestion) {
  const Ipv4 answer{{198, 51, 100, 4}};
  struct Case {
    const char* name;
    DnsBytes reply;
    std::optional<Ipv4> expected;
  } cases[] = {
      {"good", make_reply(kQuery, Reply::good), answer},
      {"AA set is fine", edit(Reply::good, [](DnsBytes& r) { r[2] |= 0x04; }), answer},
      {"RD clear is fine", edit(Reply::good, [](DnsBytes& r) { r[2] &= 0xFE; }), answer},
      {"loopback passed over", make_reply(kQuery, Reply::loopback_then_good), answer},
      {"wrong id", make_reply(kQuery, Reply::wrong_id), std::nullopt},
      {"TC bit", make_reply(kQuery, Reply::truncated), std::nullopt},
      {"RCODE 3", make_reply(kQuery, Reply::rcode_nxdomain), std::nullopt},
      {"RCODE 2", make_reply(kQuery, Reply::rcode_servfail), std::nullopt},
      {"QR clear", edit(Reply::good, [](DnsBytes& r) { r[2] &= 0x7F; }), std::nullopt},
      {"opcode 1", edit(Reply::good, [](DnsBytes& r) { r[2] |= 0x08; }), std::nullopt},
      {"QDCOUNT 2", edit(Reply::good, [](DnsBytes& r) { r[5] = 2; }), std::nullopt},
      {"ANCOUNT 0", edit(Reply::good, [](DnsBytes& r) { r[7] = 0; }), std::nullopt},
      {"question in another case", edit(Reply::good, [](DnsBytes& r) { r[17] = 'e'; }), std::nullopt},
      {"question of type AAAA", edit(Reply::good, [](DnsBytes& r) { r[kQuery.size() - 3] = 28; }), std::nullopt},
      {"CNAME only", make_reply(kQuery, Reply::cname_only), std::nullopt},
      {"record cut short", edit(Reply::good, [](DnsBytes& r) { r.pop_back(); }), std::nullopt},
      {"RDLENGTH beyond the end", edit(Reply::good, [](DnsBytes& r) { r[r.size() - 5] = 9; }), std::nullopt},
      {"multicast answer", edit(Reply::good, [](DnsBytes& r) { r[r.size() - 4] = 224; }), std::nullopt},
      {"0.0.0.0 answer",
       edit(Reply::good, [](DnsBytes& r) { std::fill(r.end() - 4, r.end(), std::uint8_t{0}); }), std::nullopt},
      {"owner pointer loop is only skipped",
       edit(Reply::good, [](DnsBytes& r) { r[kQuery.size() + 1] = static_cast<std::uint8_t>(kQuery.size()); }), answer},
      {"owner label type 0x40", edit(Reply::good, [](DnsBytes& r) { r[kQuery.size()] = 0x40; }), std::nullopt},
      {"header only", DnsBytes(kQuery.begin(), kQuery.begin() + 11), std::nullopt},
      {"A as the 32nd record", reply_with_a_at(40, 31), answer},
      {"A as the 33rd record", reply_with_a_at(40, 32), std::nullopt},
  };
  // Positions count from zero, so 31 is the 32nd record and the last one that is looked at; an
  // address after it is not found.
  for (const auto& c : cases) EXPECT_EQ(check_resolver_reply(c.reply, kQuery), c.expected) << c.name;
}

// Here a loopback address is good enough, and the search goes on to the 128th record instead of
// the 32nd.
TEST(ProbeReplyCheck, WantsAnyARecordInAnUntruncatedAnswer) {
  struct Case {
    const char* name;
    DnsBytes reply;
    bool expected;
  } cases[] = {
      {"good", make_reply(kQuery, Reply::good), true},
      {"loopback address still answers", edit(Reply::good, [](DnsBytes& r) { r[r.size() - 4] = 127; }), true},
      {"TC bit", make_reply(kQuery, Reply::truncated), false},
      {"wrong id", make_reply(kQuery, Reply::wrong_id), false},
      {"RCODE 2", make_reply(kQuery, Reply::rcode_servfail), false},
      {"CNAME only", make_reply(kQuery, Reply::cname_only), false},
      {"shorter than the query", DnsBytes(kQuery.begin(), kQuery.end() - 1), false},
      {"question differs", edit(Reply::good, [](DnsBytes& r) { r[13] = 'V'; }), false},
      {"A as the 128th record", reply_with_a_at(130, 127), true},
      {"A as the 129th record", reply_with_a_at(130, 128), false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns::check_probe_reply(c.reply, kQuery), c.expected) << c.name;
}

// Random damage to good replies: the checks never read outside the message and never accept a reply
// whose header says it is not a complete answer to this query.
TEST(ReplyChecks, SurviveRandomDamage) {
  // The fixed seed makes a failing round repeat in the next run.
  std::mt19937 rng(20240611);
  const DnsBytes base = make_reply(kQuery, Reply::loopback_then_good);
  for (int i = 0; i < 20000; ++i) {
    DnsBytes r = base;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          r[rng() % r.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          // The new length runs from zero to the present one, so a message can become empty.
          r.resize(rng() % (r.size() + 1));
          break;
        case 2:
          r.push_back(static_cast<std::uint8_t>(rng()));
          break;
        default:
          // Setting the two top bits makes a byte after the header look like a compression
          // pointer. The size test keeps the subtraction and the modulus valid.
          if (r.size() > 13) r[12 + rng() % (r.size() - 12)] |= 0xC0;
      }
      // One byte is put back because the next edit takes a remainder by the size.
      if (r.empty()) r.push_back(0);
    }
    const auto address = check_resolver_reply(r, kQuery);
    const bool probe = dns::check_probe_reply(r, kQuery);
    if (address || probe) {
      ASSERT_GE(r.size(), 12u);
      EXPECT_EQ(r[0], kQuery[0]);
      EXPECT_EQ(r[1], kQuery[1]);
      // The mask leaves out AA and RD, which may have either value; what remains must be a reply
      // with opcode 0 and TC clear.
      EXPECT_EQ(r[2] & 0xFA, 0x80);
      EXPECT_EQ(r[3] & 0x0F, 0);
    }
    // Damage may hit the address itself, so it need not be the scripted one, just one that is
    // usable.
    if (address) {
      EXPECT_TRUE(endpoint_dns::is_usable_answer_address(*address));
    }
    // Steps of 7 also start inside labels and records, where arbitrary bytes are read as a name.
    for (std::size_t start = 0; start < r.size(); start += 7) {
      if (auto end = skip_dns_name(r, start)) {
        EXPECT_LE(*end, r.size());
      }
    }
  }
}

}  // namespace
}  // namespace vuvo
