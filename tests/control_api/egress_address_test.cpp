// The egress-address rule both tunnel backends verify against: the edges of every refused range.
#include "control_api/egress_address.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vuvo::control_api {
namespace {

// Runs a table of dotted addresses through parse_ipv4 and then is_public_egress_address, comparing
// each answer with the flag beside it.
TEST(EgressAddress, RefusesSpecialRangesUpToTheirEdgesOnly) {
  struct Case {
    std::string_view address;
    bool is_public;
  };
  const Case cases[] = {
      {"0.0.0.0", false},         {"0.0.0.1", true},          {"9.255.255.255", true},
      {"10.0.0.0", false},        {"10.255.255.255", false},  {"11.0.0.0", true},
      {"100.64.0.1", true},       {"126.255.255.255", true},  {"127.0.0.1", false},
      {"128.0.0.0", true},        {"169.253.255.255", true},  {"169.254.3.4", false},
      {"169.255.0.0", true},      {"172.15.255.255", true},   {"172.16.0.0", false},
      {"172.31.255.255", false},  {"172.32.0.0", true},       {"192.0.1.255", true},
      {"192.0.2.77", false},      {"192.0.3.0", true},        {"192.167.255.255", true},
      {"192.168.1.10", false},    {"192.169.0.0", true},      {"198.51.99.255", true},
      {"198.51.100.7", false},    {"198.51.101.0", true},     {"203.0.112.255", true},
      {"203.0.113.9", false},     {"203.0.114.0", true},      {"223.255.255.255", true},
      {"224.0.0.1", false},       {"239.255.255.255", false}, {"240.0.0.1", true},
      {"255.255.255.254", true},  {"255.255.255.255", false},
  };
  for (const Case& c : cases) {
    const auto address = parse_ipv4(c.address);
    // The result is dereferenced next, so a row that does not parse has to end the test here.
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_public_egress_address(*address), c.is_public) << c.address;
  }
}

}  // namespace
}  // namespace vuvo::control_api
