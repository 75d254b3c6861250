// The answers of DNS servers the service asks: the endpoint resolver's reply to its A query (the
// system resolver, before the tunnel exists) and the tunnel DNS probe's reply. The first byte picks
// the check; the rest is the reply to a fixed query. An address the resolver accepts is never one it
// promises to refuse.
#include "bin/vuvo_service/dns/probe_message.h"
#include "bin/vuvo_service/endpoint_dns/dns_message.h"
#include "fuzz/fuzz_target.h"

using namespace vuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 3, in)) return 0;
  static const endpoint_dns::DnsBytes query = endpoint_dns::build_a_query(0x1234, "vpn.Example.net");
  switch (in.choice) {
    case 0:
      if (const auto address = endpoint_dns::check_resolver_reply(in.rest, query))
        VUVO_FUZZ_REQUIRE(endpoint_dns::is_usable_answer_address(*address));
      break;
    case 1:
      (void)dns::check_probe_reply(in.rest, query);
      break;
    default:
      // Names walked from any offset the bytes name, as the answer walk does.
      if (!in.rest.empty()) {
        const std::size_t offset = in.rest[0] % (in.rest.size());
        if (const auto end = endpoint_dns::skip_dns_name(in.rest, offset))
          VUVO_FUZZ_REQUIRE(*end > offset && *end <= in.rest.size());
      }
      break;
  }
  return 0;
}
