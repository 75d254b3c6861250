#pragma once
// The DNS message rules of the loopback forwarder, as pure functions over bytes: which queries are
// forwarded, the error answers it makes itself, and how an answer is fitted to a UDP datagram.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vuvo::filtering {

using DnsBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kDnsHeaderBytes = 12;
inline constexpr std::size_t kMinQueryBytes = 17;
inline constexpr std::size_t kMaxQueryBytes = 4096;
inline constexpr std::size_t kUdpDefaultLimit = 512;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

// For an acceptable query, the offset just past its question (after the class); nullopt otherwise.
// Acceptable: 17..4,096 bytes, QR clear, QDCOUNT 1, ANCOUNT and NSCOUNT 0, an uncompressed name of
// labels up to 63 bytes ending with its zero byte at offset 267 or earlier, class IN.
std::optional<std::size_t> is_valid_dns_query(std::span<const std::uint8_t> message);

// QTYPE of an acceptable query whose question ends at question_end.
std::uint16_t query_type(std::span<const std::uint8_t> query, std::size_t question_end);

// Types the forwarder refuses to pass on (AXFR, MAILB, ANY).
bool is_refused_query_type(std::uint16_t qtype);

// An answer the forwarder makes itself: the query's ID, QR and the query's RD, RA and the RCODE; for
// an acceptable query the question is echoed. Empty for a query of fewer than 2 bytes.
DnsBytes dns_error_response(std::span<const std::uint8_t> query, std::uint8_t rcode, bool truncated = false);

// The answer as it may go into one UDP datagram: unchanged up to the limit (512, or the payload size
// of an OPT record right after the question, clamped to 512..4,096), else a truncated header and
// question with TC set.
DnsBytes fit_udp_response(std::span<const std::uint8_t> query, DnsBytes answer);

inline std::uint16_t dns_id(std::span<const std::uint8_t> m) {
  return m.size() < 2 ? 0 : static_cast<std::uint16_t>(m[0] << 8 | m[1]);
}
inline std::uint8_t dns_rcode(std::span<const std::uint8_t> m) {
  return m.size() < 4 ? 0 : static_cast<std::uint8_t>(m[3] & 0x0f);
}

}  // namespace vuvo::filtering
