/*
 * Copies text byte for byte where it is well-formed UTF-8 and puts a replacement character where
 * it is not. The lead byte fixes the expected length and the smallest code point allowed for it,
 * and the decoded value is then checked against both.
 */
#include "support/utf8.h"

#include <algorithm>
#include <cstdint>

namespace vuvo {

std::string decode_utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // C0 and C1 could only begin overlong forms, so they match no branch and keep length 0.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      min = 0x10000;
    }
    std::uint32_t code = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    std::size_t taken = 1;
    while (length != 0 && taken < length && i + taken < s.size() &&
           (static_cast<unsigned char>(s[i + taken]) & 0xC0) == 0x80) {
      code = code << 6 | (static_cast<unsigned char>(s[i + taken]) & 0x3F);
      ++taken;
    }
    if (length != 0 && taken == length && code >= min && code <= 0x10FFFF &&
        !(code >= 0xD800 && code <= 0xDFFF)) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      // One replacement for the longest broken prefix, as the common decoders do.
      out.append(kReplacement);
      // Only the bytes taken are skipped, so the byte that broke the sequence is read afresh: E2
      // 82 41 gives one replacement and then "A".
      i += std::max<std::size_t>(1, length == 0 ? 1 : taken);
    }
  }
  return out;
}

}  // namespace vuvo
