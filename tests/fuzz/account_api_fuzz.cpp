// The account API's answers the desktop program reads: the session, the error envelope, the
// account, the location catalogue and the speed-test grant (then the check that makes it usable).
// The first byte picks the reader.
#include "fuzz/fuzz_target.h"
#include "gateway/api_records.h"
#include "gateway/speed_grant.h"

using namespace vuvo;
using namespace vuvo::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 5, in)) return 0;
  const std::string_view text = in.text();
  switch (in.choice) {
    case 0:
      (void)read_session_response(text);
      break;
    case 1:
      (void)read_api_error_envelope(text);
      break;
    case 2:
      (void)read_account_response(text);
      break;
    case 3:
      (void)read_locations_response(text);
      break;
    default:
      if (auto reply = read_speed_grant_reply(text)) (void)usable_grant(std::move(*reply), 1'700'000'000);
      break;
  }
  return 0;
}
