/*
 * Splits "host:port" or "[v6]:port" and answers with an address without touching the network. Port
 * digits are checked first, then literals, and the names map is asked last. The callable from
 * function() runs the same operator, so each lookup made through it adds to calls, which tests
 * read to prove that none took place.
 */
#pragma once
// A stand-in for the service's own name resolution: literals come back as they are (as the real one
// does), a few names map to fixed addresses, anything else is "endpoint_resolution_unavailable".
#include <map>
#include <string>
#include <string_view>

#include "control_api/control_client.h"

namespace vuvo::testing {

struct TestResolver {
  std::map<std::string, IpAddress> names;
  mutable int calls = 0;

  Result<EndpointAddress> operator()(std::string_view host_and_port) const {
    ++calls;
    std::string_view host = host_and_port;
    std::string_view port_text;
    if (host.starts_with('[')) {
      const auto close = host.find(']');
      port_text = host.substr(close + 2);
      host = host.substr(1, close - 1);
    } else {
      const auto colon = host.rfind(':');
      if (colon == std::string_view::npos) return fail("invalid_configuration");
      port_text = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return fail("invalid_configuration");
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Checking inside the loop keeps a long digit string from wrapping round to a valid port.
      if (port > 65535) return fail("invalid_configuration");
    }
    if (port_text.empty()) return fail("invalid_configuration");
    if (auto literal = parse_ip_address(host)) return EndpointAddress{*literal, static_cast<std::uint16_t>(port)};
    if (port == 0) return fail("invalid_configuration");
    const auto it = names.find(std::string(host));
    if (it == names.end()) return fail("endpoint_resolution_unavailable");
    return EndpointAddress{it->second, static_cast<std::uint16_t>(port)};
  }

  control_api::ResolveEndpointHost function() const {
    // The callable holds a pointer to this object, which must outlive it and stay in place.
    return [this](std::string_view text) { return (*this)(text); };
  }
};

}  // namespace vuvo::testing
