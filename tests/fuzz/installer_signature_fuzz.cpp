// The installer signature verifier over a file's bytes: the PE certificate table and image digest
// ranges, the version resource, and the whole Authenticode and time-stamp decode and check against
// the pins of signing_pins.h (the signed seeds carry its certificates).
//
// Properties: the certificate table and the signature inside it lie within the file, and an accepted
// file is one whose layout the PE reader accepts and whose identity names the pinned certificates.
#include <chrono>
#include <span>

#include "fuzz/fuzz_target.h"
#include "fuzz/signing_pins.h"
#include "staging_installer/authenticode.h"
#include "staging_installer/pe_image.h"

using namespace vuvo;
using namespace vuvo::staging_installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const auto layout = read_pe_layout(file);
  if (layout) {
    VUVO_FUZZ_REQUIRE(layout->table_offset <= size);
    const auto blob = signature_blob(file, *layout);
    VUVO_FUZZ_REQUIRE(blob.empty() || (blob.data() >= data && blob.data() + blob.size() <= data + size));
    VUVO_FUZZ_REQUIRE(image_digest(file, *layout).size() == 64);
    (void)read_product_info(file, *layout);
  }
  static const VerifierPins pins{{std::begin(fuzz::kFixtureRootDer), std::end(fuzz::kFixtureRootDer)},
                                 fuzz::kFixtureCodePin, fuzz::kFixtureTsaPin, fuzz::kFixtureTimestampPolicy};
  // Within the test certificates' validity, fixed so a replay does not change with the date.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1798372800));
  if (const auto identity = verify_installer_signature(file, pins, now)) {
    VUVO_FUZZ_REQUIRE(layout.has_value());
    VUVO_FUZZ_REQUIRE(identity->certificate == fuzz::kFixtureCodePin);
    VUVO_FUZZ_REQUIRE(identity->tsa == fuzz::kFixtureTsaPin);
    (void)identity_json(*identity);
  }
  return 0;
}
