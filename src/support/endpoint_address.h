#pragma once
// IP addresses of either family and socket addresses (address and port), as the service's name
// resolution returns them and the tunnel configurations carry them.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/ipv4.h"

namespace vuvo {

using Ipv6Address = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4, Ipv6Address>;

struct EndpointAddress {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const EndpointAddress&) const = default;
};

// The usual text form of an IPv6 address (RFC 5952, as inet_pton reads it); nullopt otherwise.
inline std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  if (text.size() > 45) return std::nullopt;
  const std::string copy(text);
  Ipv6Address out{};
  if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// Strict dotted-decimal IPv4 first, then IPv6.
inline std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddress{*v4};
  if (auto v6 = parse_ipv6(text)) return IpAddress{*v6};
  return std::nullopt;
}

inline std::string ipv6_to_string(const Ipv6Address& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  return buf;
}

inline std::string ip_address_to_string(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4>(&address)) return v4->to_string();
  return ipv6_to_string(std::get<Ipv6Address>(address));
}

// "1.2.3.4:51820" or "[2001:db8::1]:51820".
inline std::string endpoint_to_string(const EndpointAddress& endpoint) {
  if (const auto* v4 = std::get_if<Ipv4>(&endpoint.address)) {
    return v4->to_string() + ":" + std::to_string(endpoint.port);
  }
  return "[" + ipv6_to_string(std::get<Ipv6Address>(endpoint.address)) + "]:" + std::to_string(endpoint.port);
}

}  // namespace vuvo
