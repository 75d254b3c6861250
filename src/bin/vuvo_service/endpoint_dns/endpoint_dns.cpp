/*
 * Turns "host:port" text into a socket address, asking a DNS server only when the text is not
 * already an address. parse_endpoint_text sorts literals from names and applies the host rules
 * that build_a_query relies on. For a name, resolve_endpoint_host takes the resolver chosen by the
 * firewall, sends one query over a connected UDP socket and lets check_resolver_reply judge what
 * comes back. Failures after parsing share one error code and differ only in their text.
 */
#include "endpoint_dns/endpoint_dns.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>

#include "endpoint_dns/dns_message.h"
#include "endpoint_dns/dns_socket.h"

namespace vuvo::endpoint_dns {

namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kReceiveBytes = 1500;
constexpr int kRounds = 2;
constexpr std::uint16_t kDnsPort = 53;

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decimal digits with an optional leading "+", 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text, bool plus_allowed) {
  if (plus_allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value below 655360, so a long run of digits cannot overflow
    // it.
    if (value > 65535) return std::nullopt;
  }
  // Zero is returned like any other value; parse_endpoint_text tests for it separately.
  return static_cast<std::uint16_t>(value);
}

bool is_valid_host(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (;;) {
    const auto dot = host.find('.');
    const auto label = host.substr(0, dot);
    // An empty label covers a leading dot, a doubled dot and a trailing one: "a." leaves an empty
    // rest after its dot and is refused.
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (!is_letter_or_digit(label.front()) || !is_letter_or_digit(label.back())) return false;
    for (char c : label) {
      if (!is_letter_or_digit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    host = host.substr(dot + 1);
  }
}

// A whole-text socket address: dotted quad with a port, or a bracketed IPv6 address with a port.
std::optional<SocketAddress> parse_literal(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // inet_pton needs a terminated string, which a view into the text is not.
    const std::string inner(text.substr(1, close - 1));
    Ipv6Bytes bytes{};
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    const auto digits = text.substr(close + 2);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    const auto port = parse_port(digits, false);
    if (!port) return std::nullopt;
    return SocketAddress{bytes, *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = parse_ipv4(text.substr(0, colon));
  if (!address) return std::nullopt;
  const auto digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  const auto port = parse_port(digits, false);
  if (!port) return std::nullopt;
  return SocketAddress{*address, *port};
}

}  // namespace

Result<std::variant<SocketAddress, EndpointName>> parse_endpoint_text(std::string_view text) {
  // Failing as a literal is not yet an error, since the text may still be a name. A malformed
  // bracketed address cannot slip through that way, because "[" is neither a letter nor a digit.
  if (auto literal = parse_literal(text)) return *literal;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid_configuration", "no port");
  const auto port = parse_port(text.substr(colon + 1), true);
  if (!port || *port == 0) return fail("invalid_configuration", "port");
  const auto host = text.substr(0, colon);
  if (!is_valid_host(host)) return fail("invalid_configuration", "host");
  // The host is a view into the caller's text, which must outlive the returned value.
  return EndpointName{host, *port};
}

EndpointResolver::EndpointResolver(BootstrapFirewall& firewall, platform::Random& random, ResolverOptions options)
    : firewall_(firewall), random_(random), options_(options) {}

Result<SocketAddress> EndpointResolver::resolve_endpoint_host(std::string_view host_and_port) {
  auto parsed = parse_endpoint_text(host_and_port);
  if (!parsed) return std::unexpected(parsed.error());
  // A literal returns before the firewall is asked for a resolver or a socket is opened.
  if (auto* literal = std::get_if<SocketAddress>(&*parsed)) return *literal;
  const auto name = std::get<EndpointName>(*parsed);

  auto unavailable = [](std::string why) { return fail("endpoint_resolution_unavailable", std::move(why)); };
  const auto resolver = firewall_.first_system_resolver();
  if (!resolver) return unavailable("no usable system resolver");

  std::uint8_t id_bytes[2];
  // The random id is what ties a reply to this query. Both rounds send the same bytes, so a late
  // answer to the first is still accepted in the second.
  random_.fill(id_bytes);
  const DnsBytes query = build_a_query(static_cast<std::uint16_t>(id_bytes[0] << 8 | id_bytes[1]), name.host);

  SocketFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return unavailable("socket");
  // Port 0 lets the system pick the local port.
  const sockaddr_in any = socket_address(Ipv4{}, 0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return unavailable("bind");
  if (!set_receive_timeout(socket.get(), options_.receive_timeout)) return unavailable("time-out");
  const sockaddr_in to = socket_address(*resolver, kDnsPort);
  // Connecting a UDP socket sends no packet. It fixes the peer, so recv delivers only datagrams
  // from that resolver's port 53.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return unavailable("connect");

  std::uint8_t reply[kReceiveBytes];
  for (int round = 0; round < kRounds; ++round) {
    if (::send(socket.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
      return unavailable("send");
    ssize_t n;
    do {
      n = ::recv(socket.get(), reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    // A time-out or other receive error uses up the round, and so does a reply that fails the
    // check below: the query is sent again instead of reading on. With the default 3000 ms, two
    // silent rounds take about 6 seconds.
    if (n < 0) continue;
    if (auto address = check_resolver_reply(std::span<const std::uint8_t>(reply, static_cast<std::size_t>(n)), query))
      return SocketAddress{*address, name.port};
  }
  return unavailable("no answer");
}

}  // namespace vuvo::endpoint_dns
