/*
 * Builds the query bytes and decides whether a received datagram answers them. The same query
 * buffer serves both ends: build_a_query makes it, and check_resolver_reply later compares the
 * reply with it. That check runs from header tests to the echoed question, then hands the answer
 * section to find_answer, which steps over owner names with skip_dns_name. No state is kept, and a
 * name or record that runs past the message gives nullopt.
 */
#include "endpoint_dns/dns_message.h"

#include <algorithm>

namespace vuvo::endpoint_dns {

namespace {

// These three masks apply to the third header byte, the high half of the flags field.
constexpr std::uint8_t kFlagsRd = 0x01;
constexpr std::uint8_t kFlagsAa = 0x04;
constexpr std::uint8_t kFlagsQr = 0x80;
// The header may claim up to 65535 answers, so the walk is capped whatever it says.
constexpr std::size_t kMaxAnswersWalked = 32;

void put_u16(DnsBytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

DnsBytes build_a_query(std::uint16_t id, std::string_view host) {
  DnsBytes out;
  // The name takes two bytes more than the text: a length byte replaces each dot, one more leads
  // the first label and a zero ends it. "a.bc" (4 characters) becomes 1 a 2 b c 0, 6 bytes; type
  // and class add 4.
  out.reserve(kHeaderBytes + host.size() + 2 + 4);
  put_u16(out, id);
  put_u16(out, 0x0100);
  put_u16(out, 1);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
  while (!host.empty()) {
    const auto dot = host.find('.');
    const auto label = host.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    host = dot == std::string_view::npos ? std::string_view{} : host.substr(dot + 1);
  }
  out.push_back(0);
  put_u16(out, 1);  // A
  put_u16(out, 1);  // IN
  return out;
}

std::optional<std::size_t> skip_dns_name(std::span<const std::uint8_t> message, std::size_t offset,
                                         std::size_t max_labels) {
  std::size_t pos = offset;
  for (std::size_t labels = 0; labels < max_labels; ++labels) {
    if (pos >= message.size()) return std::nullopt;
    const std::uint8_t b = message[pos];
    if (b == 0) return pos + 1;
    if ((b & 0xC0) == 0xC0) {
      // Both pointer bytes must be present, so the returned offset is at most the message size and
      // callers can subtract it without wrapping.
      if (pos + 1 >= message.size()) return std::nullopt;
      return pos + 2;
    }
    if ((b & 0xC0) != 0) return std::nullopt;
    // pos is below the size here, so the subtraction cannot wrap. A label that ends exactly at the
    // end passes and fails on the next turn, where its successor is missing.
    if (message.size() - pos - 1 < b) return std::nullopt;
    pos += 1 + b;
  }
  return std::nullopt;
}

bool is_usable_answer_address(Ipv4 address) {
  return address != Ipv4{} && address.octets[0] != 127 && (address.octets[0] & 0xF0) != 0xE0;
}

std::optional<Ipv4> check_resolver_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
  // The shortest query is the header, a one-byte root name and 4 bytes of type and class. The
  // fixed header reads below rely on this test.
  if (reply.size() < kHeaderBytes || query.size() < kHeaderBytes + 5) return std::nullopt;
  if (reply[0] != query[0] || reply[1] != query[1]) return std::nullopt;
  // With AA and RD masked out only QR may remain, so a non-zero opcode or the truncation bit
  // fails: 0x85 gives 0x80 and passes, 0x83 gives 0x82 and does not.
  if ((reply[2] & ~(kFlagsAa | kFlagsRd) & 0xFF) != kFlagsQr) return std::nullopt;
  if ((reply[3] & 0x0F) != 0) return std::nullopt;
  if (read_u16(reply, 4) != 1) return std::nullopt;

  const auto name_end = skip_dns_name(reply, kHeaderBytes);
  if (!name_end || reply.size() - *name_end < 4) return std::nullopt;
  const std::size_t question_end = *name_end + 4;
  // The query ends with its question, so equal ends also keep std::equal inside both buffers. The
  // comparison is by byte: a reply that changes the letter case of the name is refused.
  if (question_end != query.size() ||
      !std::equal(reply.begin() + kHeaderBytes, reply.begin() + static_cast<std::ptrdiff_t>(question_end),
                  query.begin() + kHeaderBytes))
    return std::nullopt;

  const std::size_t answers = read_u16(reply, 6);
  if (answers == 0) return std::nullopt;
  std::optional<Ipv4> found;
  const auto walked = find_answer(reply, question_end, std::min(answers, kMaxAnswersWalked), 128,
                                  [&](const AnswerRecord& r) {
                                    // Other record types, such as a CNAME ahead of the address,
                                    // are passed over. The length test must come before the four
                                    // bytes are read.
                                    if (r.type != 1 || r.klass != 1 || r.data.size() != 4) return false;
                                    const Ipv4 address{{r.data[0], r.data[1], r.data[2], r.data[3]}};
                                    if (!is_usable_answer_address(address)) return false;
                                    found = address;
                                    return true;
                                  });
  if (!walked || !*walked) return std::nullopt;
  return found;
}

std::uint16_t read_u16(std::span<const std::uint8_t> message, std::size_t at) {
  return static_cast<std::uint16_t>(message[at] << 8 | message[at + 1]);
}

std::optional<bool> find_answer(std::span<const std::uint8_t> message, std::size_t offset, std::size_t count,
                                std::size_t max_labels, const std::function<bool(const AnswerRecord&)>& accept) {
  std::size_t pos = offset;
  for (std::size_t i = 0; i < count; ++i) {
    const auto owner_end = skip_dns_name(message, pos, max_labels);
    // The 10 fixed bytes are type, class, a 4-byte TTL (not read) and the data length at offset 8.
    if (!owner_end || message.size() - *owner_end < 10) return std::nullopt;
    pos = *owner_end;
    AnswerRecord record;
    record.type = read_u16(message, pos);
    record.klass = read_u16(message, pos + 2);
    const std::size_t data_length = read_u16(message, pos + 8);
    pos += 10;
    if (message.size() - pos < data_length) return std::nullopt;
    // The span points into the message, so a record is valid only while that buffer lives.
    record.data = message.subspan(pos, data_length);
    if (accept(record)) return true;
    pos += data_length;
  }
  return false;
}

}  // namespace vuvo::endpoint_dns
