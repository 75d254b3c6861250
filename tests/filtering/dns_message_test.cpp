/*
 * Checks the DNS message helpers against packets built byte by byte. The tests start from a
 * well-formed query, change single fields or lengths, and compare the result with a table or with
 * fixed bytes. The value returned by is_valid_dns_query, the offset just past the question, ties
 * the helpers together: it sets how much of a query an error reply or a truncated answer repeats.
 * A seeded random run then checks the same size rules on damaged input.
 */
#include "filtering/dns_message.h"

#include <gtest/gtest.h>

#include "dns_query.h"

#include <random>

namespace vuvo::filtering {
namespace {

// The fixed ID 0xbeef lets tests recognise an echoed header by its first byte, 0xbe.
DnsBytes query(std::string_view name, std::uint16_t qtype = 1) { return testing::make_query(name, 0xbeef, qtype); }

// Appends an EDNS OPT record: root name, type 41, then the payload size in the class field, so
// 1232 becomes 0x04, 0xd0. The query must end right after its question, since the record is added
// at the very end.
DnsBytes with_opt(DnsBytes q, std::uint16_t payload) {
  q[11] = 1;  // ARCOUNT
  const std::uint8_t opt[11] = {0, 0, 41, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload),
                                0, 0, 0, 0, 0, 0};
  q.insert(q.end(), opt, opt + 11);
  return q;
}

TEST(DnsQueryRules, AcceptsOnlyPlainQueriesOfOneQuestion) {
  const DnsBytes good = query("example.invalid");
  struct Case {
    const char* what;
    DnsBytes message;
    bool accepted;
  };
  // Changes one byte in a copy, so a refusal can be traced to that field alone.
  auto edit = [&](std::size_t at, std::uint8_t v) {
    DnsBytes m = good;
    m[at] = v;
    return m;
  };
  // A name that is just a pointer to offset 12, itself. The two extra zero bytes bring the message
  // to 20 bytes, so its length is not the reason for refusal.
  DnsBytes pointer = good;
  pointer.resize(12);
  pointer.insert(pointer.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0});
  DnsBytes long_name(12, 0);
  long_name[5] = 1;
  for (int i = 0; i < 5; ++i) {  // 5 labels of 51 bytes: the zero byte lands at offset 12 + 260 = 272
    long_name.push_back(51);
    long_name.insert(long_name.end(), 51, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  // Four labels take 4 * 63 = 252 bytes and the last one 3, so the terminator sits at 12 + 255 =
  // 267.
  DnsBytes at_limit(12, 0);  // zero byte exactly at offset 267
  at_limit[5] = 1;
  for (int i = 0; i < 4; ++i) {
    at_limit.push_back(62);
    at_limit.insert(at_limit.end(), 62, 'a');
  }
  at_limit.push_back(2);
  at_limit.insert(at_limit.end(), {'a', 'b', 0, 0, 1, 0, 1});
  // One byte below the smallest possible query: 12 header bytes, a root name of 1, and 4 for type
  // and class make 17.
  DnsBytes sixteen = good;
  sixteen.resize(16);
  const Case cases[] = {
      {"plain A query", good, true},
      {"16 bytes", sixteen, false},
      {"4097 bytes", [&] { DnsBytes m = good; m.resize(4097); return m; }(), false},
      {"4096 bytes with trailing data", [&] { DnsBytes m = good; m.resize(4096); return m; }(), true},
      {"QR set", edit(2, 0x81), false},
      {"QDCOUNT 2", edit(5, 2), false},
      {"ANCOUNT 1", edit(7, 1), false},
      {"NSCOUNT 1", edit(9, 1), false},
      {"ARCOUNT 1 is not checked", edit(11, 1), true},
      {"opcode is not checked", edit(2, 0x29), true},
      {"class CH", edit(good.size() - 1, 3), false},
      {"compression pointer", pointer, false},
      {"name ends past offset 267", long_name, false},
      {"name ends at offset 267", at_limit, true},
      {"label runs past the end", DnsBytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b', 'c', 'd'}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_dns_query(c.message).has_value(), c.accepted) << c.what;
  // With nothing after the question, the returned end offset equals the message size.
  EXPECT_EQ(*is_valid_dns_query(good), good.size());
}

TEST(DnsErrorResponse, EchoesTheQuestionOnlyForAcceptableQueries) {
  const DnsBytes any = query("x.invalid", 255);
  const DnsBytes refused = dns_error_response(any, kRcodeRefused);
  ASSERT_EQ(refused.size(), any.size());
  EXPECT_EQ(refused[0], 0xbe);
  EXPECT_EQ(refused[2], 0x81);  // QR + the query's RD
  EXPECT_EQ(refused[3], 0x85);  // RA + REFUSED
  EXPECT_EQ(refused[5], 1);
  EXPECT_TRUE(std::equal(any.begin() + 12, any.end(), refused.begin() + 12));

  // Two questions make the query unacceptable, so the reply shrinks to a bare header with a
  // question count of zero.
  DnsBytes bad = any;
  bad[5] = 2;
  const DnsBytes formerr = dns_error_response(bad, kRcodeFormErr);
  ASSERT_EQ(formerr.size(), 12u);
  EXPECT_EQ(formerr[3], 0x81);
  EXPECT_EQ(formerr[5], 0);

  // One byte cannot hold the ID, so there is nothing to answer. Two bytes are enough: the ID comes
  // back with QR set, RD clear as no flags were received, and RA plus SERVFAIL as 0x82.
  EXPECT_TRUE(dns_error_response(DnsBytes{0x12}, kRcodeServFail).empty());
  EXPECT_EQ(dns_error_response(DnsBytes{0x12, 0x34}, kRcodeServFail),
            (DnsBytes{0x12, 0x34, 0x80, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DnsUdpFit, TruncatesAboveTheAdvertisedSize) {
  const DnsBytes plain = query("big.invalid");
  struct Case {
    const char* what;
    DnsBytes query;
    std::size_t answer_size;
    bool truncated;
  };
  // Sizes on both sides of a limit pin it exactly: 512 without EDNS, and the advertised size
  // clamped to 512..4096 with it. Dropping the last byte of the OPT record leaves 10 of its 11
  // bytes, and the limit falls back to 512.
  const Case cases[] = {
      {"no EDNS, 512", plain, 512, false},
      {"no EDNS, 1300", plain, 1300, true},
      {"OPT 1232, 1300", with_opt(plain, 1232), 1300, true},
      {"OPT 1232, 1232", with_opt(plain, 1232), 1232, false},
      {"OPT 4096, 1300", with_opt(plain, 4096), 1300, false},
      {"OPT 65000 clamps to 4096", with_opt(plain, 65000), 4097, true},
      {"OPT 100 clamps to 512", with_opt(plain, 100), 513, true},
      {"OPT 100, 512", with_opt(plain, 100), 512, false},
      {"OPT cut short counts as none", [&] { DnsBytes q = with_opt(plain, 4096); q.pop_back(); return q; }(), 1300,
       true},
  };
  for (const Case& c : cases) {
    // The filler 0x55 has the TC bit clear in byte 2 and a nonzero low nibble in byte 3, so the
    // checks below can't pass on bytes carried over from the answer.
    DnsBytes answer(c.answer_size, 0x55);
    answer[0] = c.query[0];
    answer[1] = c.query[1];
    const DnsBytes fitted = fit_udp_response(c.query, answer);
    if (c.truncated) {
      // A truncated reply holds the header and question without the OPT record: for big.invalid,
      // 12 + 17 = 29 bytes.
      const std::size_t question = *is_valid_dns_query(c.query) - 12;
      EXPECT_EQ(fitted.size(), 12 + question) << c.what;
      EXPECT_EQ(fitted[2] & 0x02, 0x02) << c.what;
      EXPECT_EQ(dns_rcode(fitted), kRcodeNoError) << c.what;
    } else {
      EXPECT_EQ(fitted, answer) << c.what;
    }
  }
}

// The query checks take bytes from any local program: a bounded random walk over mutated and random
// messages must never read out of bounds (run under the sanitizer build) and must keep the answer rules.
TEST(DnsQueryRules, FuzzedMessagesKeepTheAnswerRules) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261221);
  const DnsBytes seeds[] = {query("a.b.invalid"), with_opt(query("big.invalid"), 1232), query("x", 255)};
  for (int round = 0; round < 200'000; ++round) {
    DnsBytes m;
    if (round % 4 == 0) {
      m.resize(rng() % 300);
      for (auto& b : m) b = static_cast<std::uint8_t>(rng());
    } else {
      m = seeds[round % 3];
      const int flips = 1 + static_cast<int>(rng() % 4);
      // The seeds are not empty, so the modulo is valid here; the cut below may leave zero bytes
      // and must stay after the flips.
      for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 8 == 0) m.resize(rng() % (m.size() + 1));
    }
    const auto end = is_valid_dns_query(m);
    if (end) {
      ASSERT_LE(*end, m.size());
      ASSERT_GE(*end, 17u);
      (void)query_type(m, *end);
    }
    const DnsBytes e = dns_error_response(m, kRcodeFormErr);
    ASSERT_EQ(e.empty(), m.size() < 2);
    if (!e.empty()) {
      // An accepted query is echoed up to the end of its question; otherwise just the 12-byte
      // header comes back.
      ASSERT_EQ(e.size(), end ? *end : 12u);
    }
    // 4097 bytes exceeds even the largest clamp, so the answer has to be shortened whatever the
    // query says.
    const DnsBytes fitted = fit_udp_response(m, DnsBytes(4097, 0));
    ASSERT_LE(fitted.size(), 4096u);
  }
}

}  // namespace
}  // namespace vuvo::filtering
