#pragma once
// Server and control-host names turned into one IPv4 address by the service's own DNS query, sent
// over UDP to the first usable system resolver, so that the lookup can pass the kill switch through
// two narrow exceptions for that one resolver instead of trusting the system's name resolution.
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <variant>

#include "platform/random.h"
#include "support/endpoint_address.h"
#include "support/error.h"
#include "support/ipv4.h"

namespace vuvo::endpoint_dns {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

struct SocketAddress {
  std::variant<Ipv4, Ipv6Bytes> address;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// The resolver's answer in the form the rest of the service carries.
inline EndpointAddress to_endpoint_address(const SocketAddress& address) {
  EndpointAddress out;
  out.port = address.port;
  if (const auto* v4 = std::get_if<Ipv4>(&address.address)) {
    out.address = *v4;
  } else {
    out.address = std::get<Ipv6Bytes>(address.address);
  }
  return out;
}

// What resolution needs of the firewall: its choice of resolver and the exceptions that let a query
// to exactly that resolver through while the kill switch is in force. Error codes are the
// firewall's own, passed on as text.
class BootstrapFirewall {
 public:
  virtual ~BootstrapFirewall() = default;
  virtual Result<Ipv4> first_system_resolver() = 0;
  virtual Result<void> add_endpoint_dns_bootstrap_filters(const std::filesystem::path& service_program) = 0;
  virtual Result<void> remove_endpoint_dns_bootstrap_filters() = 0;
};

// A host and port accepted for lookup (the host's letter case kept).
struct EndpointName {
  std::string_view host;
  std::uint16_t port = 0;
};

// Either a socket-address literal (returned without lookup) or a name to look up. Error
// "invalid_configuration".
Result<std::variant<SocketAddress, EndpointName>> parse_endpoint_text(std::string_view text);

struct ResolverOptions {
  std::chrono::milliseconds receive_timeout{3000};
};

class EndpointResolver {
 public:
  EndpointResolver(BootstrapFirewall& firewall, platform::Random& random, ResolverOptions options = {});

  // "host:port" to a socket address. Blocking (at most two rounds of the receive time-out); adds and
  // removes no filters. Errors "invalid_configuration", "endpoint_resolution_unavailable".
  Result<SocketAddress> resolve_endpoint_host(std::string_view host_and_port);

 private:
  BootstrapFirewall& firewall_;
  platform::Random& random_;
  ResolverOptions options_;
};

// What opens and closes the bootstrap exceptions: the firewall above, or the narrower views of it
// that the tunnel routines are handed.
template <class F>
concept BootstrapExceptions = requires(F& f, const std::filesystem::path& service_program) {
  { f.add_endpoint_dns_bootstrap_filters(service_program) } -> std::same_as<Result<void>>;
  { f.remove_endpoint_dns_bootstrap_filters() } -> std::same_as<Result<void>>;
};

// Runs `lookup` with the bootstrap exceptions in place and removes them whatever it gave. Errors:
// "endpoint_resolution_unavailable" when the exceptions cannot be added (no lookup then);
// "guard_unavailable" when they cannot be removed (tried twice, the second outcome ignored), which
// outranks the lookup's own result. Every caller that resolves while the kill switch is in force goes
// through here, so the exceptions never outlive the lookup.
template <class T, BootstrapExceptions Firewall>
Result<T> with_bootstrap_filters(Firewall& firewall, const std::filesystem::path& service_program,
                                 const std::function<Result<T>()>& lookup) {
  if (!firewall.add_endpoint_dns_bootstrap_filters(service_program))
    return fail("endpoint_resolution_unavailable", "bootstrap filters not added");
  Result<T> result = lookup();
  if (!firewall.remove_endpoint_dns_bootstrap_filters()) {
    (void)firewall.remove_endpoint_dns_bootstrap_filters();
    return fail("guard_unavailable", "bootstrap filters not removed");
  }
  return result;
}

}  // namespace vuvo::endpoint_dns
