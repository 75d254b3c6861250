#pragma once
// Which address the control API may report as the one it saw our traffic come from. Both tunnel
// backends refuse the same ranges: an answer in one of them means the request did not really leave
// through the provider's network (or the answer is not to be trusted), so the tunnel is not verified.
#include "support/ipv4.h"

namespace vuvo::control_api {

// False for 0.0.0.0, 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16,
// 224.0.0.0/4, 255.255.255.255 and the documentation ranges 192.0.2.0/24, 198.51.100.0/24 and
// 203.0.113.0/24; true for every other address (100.64.0.0/10 and 240.0.0.0/4 included).
bool is_public_egress_address(Ipv4 address);

}  // namespace vuvo::control_api
