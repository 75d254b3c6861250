// The control and filter API answers the service reads from the network: the configuration and its
// envelope, the egress address answer, the filter profile reply and the OpenVPN configuration body.
// The first byte picks the reader.
#include "bin/vuvo_service/openvpn/config_request.h"
#include "fuzz/fuzz_target.h"
#include "service_protocol/api_records.h"

using namespace vuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 6, in)) return 0;
  switch (in.choice) {
    case 0:
      (void)service_protocol::read_config(in.text());
      break;
    case 1:
      (void)service_protocol::read_config_response(in.text());
      break;
    case 2:
      (void)service_protocol::read_public_ip_response(in.text());
      break;
    case 3:
      (void)service_protocol::read_filter_profile_reply(in.text());
      break;
    default:
      (void)openvpn::read_openvpn_config(SecretBytes(in.rest),
                                         in.choice == 4 ? Transport::openvpn_udp : Transport::openvpn_tcp);
      break;
  }
  return 0;
}
