#pragma once
// The endpoint resolution the configuration parsers call, without the network: the service's own
// endpoint text parser decides what is a literal and what a name, and a name stands for one fixed
// documentation address, so the parser's later checks see names as well as literals.
#include <variant>

#include "bin/vuvo_service/endpoint_dns/endpoint_dns.h"
#include "control_api/control_client.h"

namespace vuvo::fuzz {

inline control_api::ResolveEndpointHost endpoint_resolver() {
  return [](std::string_view text) -> Result<EndpointAddress> {
    auto parsed = endpoint_dns::parse_endpoint_text(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (const auto* literal = std::get_if<endpoint_dns::SocketAddress>(&*parsed))
      return endpoint_dns::to_endpoint_address(*literal);
    const auto& name = std::get<endpoint_dns::EndpointName>(*parsed);
    return endpoint_dns::to_endpoint_address({Ipv4{{203, 0, 113, 7}}, name.port});
  };
}

}  // namespace vuvo::fuzz
