#pragma once
// The OpenVPN profile from the control API is never handed to openvpn as it came: the sanitiser keeps
// only directives of a fixed allow-list, drops the ones the service sets itself, refuses the rest,
// resolves the one server endpoint and appends the service's own client block.
#include <cstdint>
#include <optional>
#include <string_view>

#include "control_api/control_client.h"
#include "support/error.h"
#include "support/ipv4.h"
#include "support/secret.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::openvpn {

// The role of an OpenVPN tunnel: alone, or the entry or exit leg of a multi-hop chain.
enum class OpenVpnRole { Single, Entry, Exit };

struct Ipv4Endpoint {
  Ipv4 address;
  std::uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

struct SanitisedProfile {
  SecretText text;  // holds the inline keys
  Ipv4Endpoint endpoint;
};

inline constexpr std::size_t kMaxProfileText = 98'304;
inline constexpr std::size_t kMaxProfileLine = 1'024;

// transport: Transport::openvpn_udp or Transport::openvpn_tcp. Codes: "invalid_configuration",
// "unsafe_profile_directive", the "profile_*" codes of refused directives, "invalid_remote", and the
// resolver's codes.
Result<SanitisedProfile> sanitize_openvpn_profile(std::string_view text, Transport transport,
                                                  const control_api::ResolveEndpointHost& resolve);

// Rewrites the sanitised text for its place in a chain. `Exit` needs the local bind address
// ("invalid_multihop_bind" without a usable one).
Result<void> adjust_profile_for_role(SanitisedProfile& profile, OpenVpnRole role,
                                     const std::optional<Ipv4Endpoint>& local_bind);

}  // namespace vuvo::openvpn
