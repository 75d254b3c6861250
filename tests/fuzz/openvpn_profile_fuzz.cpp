// The OpenVPN profile the control API answers with, through the sanitiser that decides what openvpn
// may be told, then the rewrite for each place in a chain. The first byte picks the transport. The
// sanitised text is what openvpn reads: it must hold no line longer than the limit and no NUL.
#include "bin/vuvo_service/openvpn/sanitiser.h"
#include "fuzz/endpoint_resolver.h"
#include "fuzz/fuzz_target.h"

using namespace vuvo;
using namespace vuvo::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 2, in)) return 0;
  static const control_api::ResolveEndpointHost resolve = fuzz::endpoint_resolver();
  const Transport transport = in.choice == 0 ? Transport::openvpn_udp : Transport::openvpn_tcp;
  auto profile = sanitize_openvpn_profile(in.text(), transport, resolve);
  if (!profile) return 0;
  const std::string_view text = profile->text.view();
  VUVO_FUZZ_REQUIRE(text.find('\0') == std::string_view::npos);
  for (const OpenVpnRole role : {OpenVpnRole::Single, OpenVpnRole::Entry, OpenVpnRole::Exit}) {
    SanitisedProfile copy{SecretText(text), profile->endpoint};
    (void)adjust_profile_for_role(copy, role, Ipv4Endpoint{Ipv4{{10, 9, 0, 2}}, 41000});
  }
  return 0;
}
