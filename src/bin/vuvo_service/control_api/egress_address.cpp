/*
 * Tells whether an IPv4 address counts as public by scanning a fixed table of excluded prefixes.
 */
#include "control_api/egress_address.h"

namespace vuvo::control_api {

bool is_public_egress_address(Ipv4 a) {
  struct Range {
    Ipv4 base;
    unsigned length;
  };
  static constexpr Range kNonPublic[] = {
      {Ipv4{{0, 0, 0, 0}}, 32},     {Ipv4{{10, 0, 0, 0}}, 8},      {Ipv4{{127, 0, 0, 0}}, 8},
      {Ipv4{{169, 254, 0, 0}}, 16}, {Ipv4{{172, 16, 0, 0}}, 12},   {Ipv4{{192, 168, 0, 0}}, 16},
      {Ipv4{{224, 0, 0, 0}}, 4},    {Ipv4{{255, 255, 255, 255}}, 32}, {Ipv4{{192, 0, 2, 0}}, 24},
      {Ipv4{{198, 51, 100, 0}}, 24}, {Ipv4{{203, 0, 113, 0}}, 24},
  };
  for (const Range& r : kNonPublic) {
    if (in_prefix(a, r.base, r.length)) return false;
  }
  return true;
}

}  // namespace vuvo::control_api
