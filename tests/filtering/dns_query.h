#pragma once
// Queries for the tests: the service's one-question A query with its type replaced.
#include <string_view>

#include "endpoint_dns/dns_message.h"
#include "filtering/dns_message.h"

namespace vuvo::testing {

inline filtering::DnsBytes make_query(std::string_view name, std::uint16_t id, std::uint16_t qtype = 1) {
  filtering::DnsBytes q = endpoint_dns::build_a_query(id, name);
  q[q.size() - 4] = static_cast<std::uint8_t>(qtype >> 8);
  q[q.size() - 3] = static_cast<std::uint8_t>(qtype);
  return q;
}

}  // namespace vuvo::testing
