// The service's reply as the desktop program reads it, and what it then does with one: the verdict
// on protection and the window's JSON form, which must itself be a value the strict reader takes.
#include "fuzz/fuzz_target.h"
#include "pipe_client/pipe_response.h"
#include "support/json.h"

using namespace vuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto response = pipe_client::parse_pipe_response(fuzz::as_text(data, size));
  const bool verified = pipe_client::has_verified_protection(response);
  if (!response) {
    VUVO_FUZZ_REQUIRE(response.error().code == "invalid_response" && !verified);
    return 0;
  }
  if (verified) VUVO_FUZZ_REQUIRE(response->ok && response->state == "protected");
  const std::string window = pipe_client::pipe_response_to_json(*response);
  VUVO_FUZZ_REQUIRE(json::parse(window).has_value());
  return 0;
}
