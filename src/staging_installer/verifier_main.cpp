// The installer signature verifier program. Input: the environment variable VUVO_STAGING_VERIFY_FILE
// names the file. Output: on success one compact JSON object on standard output and exit code 0; on
// any failure the failed check's label on standard error, nothing on standard output, exit code 1.
// The pins are fixed when the program is built.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "staging_installer/authenticode.h"
#include "staging_installer/pe_image.h"
#include "support/files.h"
#include "support/hex.h"

#ifndef VUVO_PIN_ROOT_HEX
#error "the verifier is built with its pins"
#endif

namespace {

int refuse(const std::string& label) {
  std::fprintf(stderr, "%s\n", label.c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace vuvo;
  const char* path = std::getenv("VUVO_STAGING_VERIFY_FILE");
  if (!path || !*path) return refuse("input");

  staging_installer::VerifierPins pins;
  auto root = from_hex(VUVO_PIN_ROOT_HEX);
  if (!root) return refuse("pins_unavailable");
  pins.root_der = std::move(*root);
  pins.code_signer_sha256 = VUVO_PIN_CODE;
  pins.tsa_sha256 = VUVO_PIN_TSA;
  pins.timestamp_policy = VUVO_PIN_POLICY;

  // One byte over the limit is enough to tell that a file is too large.
  auto bytes = files::read_file(path, {.max_bytes = staging_installer::kMaxPeBytes + 1, .follow_links = true});
  if (!bytes) return refuse(bytes.error().code == "too_large" ? "pe_size" : "input");
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());

  auto identity = staging_installer::verify_installer_signature(file, pins, std::chrono::system_clock::now());
  if (!identity) return refuse(identity.error().code);
  const std::string out = staging_installer::identity_json(*identity) + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return refuse("output");
  return 0;
}
