#pragma once
// IPv4 addresses in the one text form every record uses: four decimal octets 0-255 separated by dots,
// without leading zeros, signs or white space.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vuvo {

struct Ipv4 {
  std::array<std::uint8_t, 4> octets{};

  static Ipv4 from_u32(std::uint32_t host_order) {
    return Ipv4{{static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
                 static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)}};
  }
  std::uint32_t to_u32() const {
    return std::uint32_t{octets[0]} << 24 | std::uint32_t{octets[1]} << 16 | std::uint32_t{octets[2]} << 8 |
           octets[3];
  }
  std::string to_string() const;
  bool operator==(const Ipv4&) const = default;
  auto operator<=>(const Ipv4&) const = default;
};

// The strict dotted-decimal reader; nullopt for anything else.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// True when addr lies in base/prefix_len.
bool in_prefix(Ipv4 addr, Ipv4 base, unsigned prefix_len);

}  // namespace vuvo
