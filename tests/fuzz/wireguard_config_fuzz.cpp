// The WireGuard configuration text the control API answers with, through the service's grammar and
// final checks; endpoints go through the service's endpoint text parser.
#include "bin/vuvo_service/wireguard/config_fetch.h"
#include "fuzz/endpoint_resolver.h"
#include "fuzz/fuzz_target.h"

using namespace vuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const control_api::ResolveEndpointHost resolve = fuzz::endpoint_resolver();
  if (auto config = wireguard::parse_wireguard_config(fuzz::as_text(data, size), resolve)) {
    VUVO_FUZZ_REQUIRE(!config->listen_port.has_value());
    VUVO_FUZZ_REQUIRE(!config->addresses.empty());
  }
  return 0;
}
