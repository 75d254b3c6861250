/*
 * Checks raw DNS query bytes by offset and builds the answers made locally. One walk over the
 * question name yields the offset just past the question, and the rest builds on it: the query
 * type is read backwards from it, the echoed question is cut at it, and an OPT record is looked
 * for at it. No state is kept, and the byte reads check no bounds, so length tests must come
 * first.
 */
#include "filtering/dns_message.h"

#include <algorithm>

namespace vuvo::filtering {
namespace {

std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

void put16(DnsBytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The last offset at which the name's zero byte may stand: 12 header bytes plus 255 name bytes.
constexpr std::size_t kLastNameEnd = 267;

}  // namespace

std::optional<std::size_t> is_valid_dns_query(std::span<const std::uint8_t> m) {
  if (m.size() < kMinQueryBytes || m.size() > kMaxQueryBytes) return std::nullopt;
  if ((m[2] & 0x80) != 0) return std::nullopt;
  if (be16(m, 4) != 1 || be16(m, 6) != 0 || be16(m, 8) != 0) return std::nullopt;
  std::size_t at = kDnsHeaderBytes;
  while (true) {
    if (at >= m.size() || at > kLastNameEnd) return std::nullopt;
    const std::uint8_t length = m[at];
    if (length == 0) break;
    if (length > 63) return std::nullopt;  // compression pointers and extended label types
    // Skips the length byte and its label. A label that runs past the message is caught by the
    // bounds test on the next round.
    at += 1 + length;
  }
  // For the one-letter name "a", the bytes 1, 'a', 0 stand at 12 to 14, so the end is 14 + 1 + 4 =
  // 19.
  const std::size_t end = at + 1 + 4;
  if (end > m.size()) return std::nullopt;
  if (be16(m, end - 2) != 1) return std::nullopt;
  return end;
}

std::uint16_t query_type(std::span<const std::uint8_t> query, std::size_t question_end) {
  return be16(query, question_end - 4);
}

bool is_refused_query_type(std::uint16_t qtype) { return qtype == 252 || qtype == 253 || qtype == 255; }

DnsBytes dns_error_response(std::span<const std::uint8_t> query, std::uint8_t rcode, bool truncated) {
  DnsBytes out;
  if (query.size() < 2) return out;
  const std::optional<std::size_t> question_end = is_valid_dns_query(query);
  out.reserve(kDnsHeaderBytes + (question_end ? *question_end - kDnsHeaderBytes : 0));
  out.push_back(query[0]);
  out.push_back(query[1]);
  std::uint8_t flags = 0x80;
  if (query.size() > 2) flags |= query[2] & 0x01;
  if (truncated) flags |= 0x02;
  out.push_back(flags);
  out.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0f)));
  put16(out, question_end ? 1 : 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  if (question_end) out.insert(out.end(), query.begin() + kDnsHeaderBytes, query.begin() + *question_end);
  return out;
}

DnsBytes fit_udp_response(std::span<const std::uint8_t> query, DnsBytes answer) {
  std::size_t limit = kUdpDefaultLimit;
  if (const std::optional<std::size_t> end = is_valid_dns_query(query)) {
    // An OPT record: root name, type 41, and its class carries the advertised payload size.
    if (query.size() >= *end + 11 && query[*end] == 0 && be16(query, *end + 1) == 41) {
      // An advertised 100 is raised to 512, and 65,535 is lowered to 4,096.
      limit = std::clamp<std::size_t>(be16(query, *end + 3), kUdpDefaultLimit, kMaxQueryBytes);
    }
  }
  if (answer.size() <= limit) return answer;
  return dns_error_response(query, kRcodeNoError, true);
}

}  // namespace vuvo::filtering
