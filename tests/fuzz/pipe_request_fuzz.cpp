// The service's pipe as a local user reaches it: a frame (the 4-byte count, then the body) through
// the count check, the strict decoder, validation and the idle core's reply. A body that decodes
// must come back unchanged from the encoder the clients use, and its validation must not change.
#include <algorithm>

#include "bin/vuvo_service/host/request_processing.h"
#include "fixtures/fake_clock.h"
#include "fuzz/fuzz_target.h"
#include "service_protocol/pipe_frame.h"
#include "service_protocol/request.h"
#include "service_protocol/validation.h"

using namespace vuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t count = service_protocol::frame_count(std::span<const std::uint8_t, 4>(data, 4));
  // The server drops any other count before reading a byte, and waits (until its deadline) for a
  // body that is shorter than its count; bytes after the body are never read.
  if (!service_protocol::is_valid_frame_count(count) || size - 4 < count) return 0;
  const std::span<const std::uint8_t> body(data + 4, count);

  static const testing::FakeClock clock;
  static service_host::IdleServiceCore core;
  service_host::ProtocolProcessor processor(core, clock);
  const json::Reply reply = processor.process(SecretBytes(body));
  VUVO_FUZZ_REQUIRE(reply.is_object() && reply.contains("ok"));

  const auto decoded = service_protocol::decode_request_frame(fuzz::as_text(body.data(), body.size()));
  if (!decoded) {
    VUVO_FUZZ_REQUIRE(reply["error"] == "invalid_request");
    return 0;
  }
  const SecretText encoded = service_protocol::encode_request_frame(*decoded);
  const auto again = service_protocol::decode_request_frame(encoded.view());
  VUVO_FUZZ_REQUIRE(again.has_value());
  VUVO_FUZZ_REQUIRE(*again == *decoded);
  VUVO_FUZZ_REQUIRE(service_protocol::validate_request(*again, clock) ==
                    service_protocol::validate_request(*decoded, clock));
  return 0;
}
