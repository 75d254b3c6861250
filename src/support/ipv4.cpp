/*
 * Formats and parses dotted-decimal addresses and tests prefix membership, comparing addresses as
 * 32-bit numbers with the first octet highest.
 */
#include "support/ipv4.h"

namespace vuvo {

std::string Ipv4::to_string() const {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(octets[i]);
  }
  return out;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out;
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping at three digits keeps value at 999 or less. In "1.2.3.1234" the last octet reads as
    // 123, and the leftover "4" fails the end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    if (len == 0 || value > 255) return std::nullopt;
    if (len > 1 && text[start] == '0') return std::nullopt;
    out.octets[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool in_prefix(Ipv4 addr, Ipv4 base, unsigned prefix_len) {
  if (prefix_len == 0) return true;
  // A 32-bit shift by 32 or more is undefined, hence the separate case. Length 24 gives ~0xFF, or
  // 0xFFFFFF00.
  const std::uint32_t mask = prefix_len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_len);
  return (addr.to_u32() & mask) == (base.to_u32() & mask);
}

}  // namespace vuvo
