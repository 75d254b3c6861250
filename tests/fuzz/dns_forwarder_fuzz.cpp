// The loopback DNS forwarder's rules over what a local program sends and what the filter resolver
// answers. Input: a 2-byte big-endian query length, the query, then the resolver's answer. Every
// answer the forwarder makes or passes on must fit the limit it promises and keep the query's ID.
#include <algorithm>

#include "bin/vuvo_service/filtering/dns_message.h"
#include "fuzz/fuzz_target.h"

using namespace vuvo;
using namespace vuvo::filtering;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t query_size = std::min<std::size_t>(static_cast<std::size_t>(data[0] << 8 | data[1]), size - 2);
  const std::span<const std::uint8_t> query(data + 2, query_size);
  const std::span<const std::uint8_t> answer(data + 2 + query_size, size - 2 - query_size);

  const auto question_end = is_valid_dns_query(query);
  for (const std::uint8_t rcode : {kRcodeFormErr, kRcodeServFail, kRcodeRefused}) {
    const DnsBytes error = dns_error_response(query, rcode, rcode == kRcodeServFail);
    if (query.size() < 2) {
      VUVO_FUZZ_REQUIRE(error.empty());
      continue;
    }
    VUVO_FUZZ_REQUIRE(error.size() >= kDnsHeaderBytes && dns_id(error) == dns_id(query));
    VUVO_FUZZ_REQUIRE(dns_rcode(error) == rcode);
  }
  if (!question_end) return 0;
  VUVO_FUZZ_REQUIRE(*question_end <= query.size() && *question_end >= kMinQueryBytes);
  (void)is_refused_query_type(query_type(query, *question_end));
  const DnsBytes fitted = fit_udp_response(query, DnsBytes(answer.begin(), answer.end()));
  const bool unchanged = std::ranges::equal(fitted, answer);
  if (answer.size() <= kUdpDefaultLimit) VUVO_FUZZ_REQUIRE(unchanged);
  if (!unchanged) {
    VUVO_FUZZ_REQUIRE(fitted.size() <= kUdpDefaultLimit && (fitted[2] & 0x02) != 0);
    VUVO_FUZZ_REQUIRE(dns_id(fitted) == dns_id(query));
  }
  VUVO_FUZZ_REQUIRE(fitted.size() <= kMaxQueryBytes);
  return 0;
}
