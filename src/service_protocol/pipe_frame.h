#pragma once
// The frame both ends of the service pipe speak: an unsigned 32-bit little-endian byte count, then that
// many bytes of UTF-8 JSON, 1 to 8192 of them, one frame each way per connection.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "service_protocol/request.h"  // kMaxFrameBytes

namespace vuvo::service_protocol {

inline constexpr std::string_view kServiceName = "ZezaRezEzurede";
inline constexpr std::string_view kServicePipeName = R"(\\.\pipe\ZezaRezEzurede.v1)";

constexpr std::array<std::uint8_t, 4> frame_count_bytes(std::uint32_t count) {
  return {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
}

constexpr std::uint32_t frame_count(std::span<const std::uint8_t, 4> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// A count the receiver reads a body for.
constexpr bool is_valid_frame_count(std::uint32_t count) { return count >= 1 && count <= kMaxFrameBytes; }

}  // namespace vuvo::service_protocol
