#pragma once
// A signed release as the download leaves it: the package file in a temporary folder and the stored
// check result that selects it.
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_pins.h"
#include "fixtures/authenticode/pe_builder.h"
#include "staging_installer/installer_selection.h"
#include "support/hex.h"

namespace vuvo::test {

inline std::vector<std::uint8_t> signed_package(const std::filesystem::path& dir, const PackageImage& image,
                                                const Signing& signing = {}) {
  static int serial = 0;
  const auto in = dir / ("unsigned-" + std::to_string(++serial));
  const auto out = dir / ("signed-" + std::to_string(serial));
  write_bytes(in, build_package_image(image));
  if (!sign_package(VUVO_FIXTURE_PKI_DIR, in, out, signing)) return {};
  return read_bytes(out);
}

// Where a package carries its marker and cargo outside its signed bytes. Anyone can put them there,
// into a correctly signed package of the release that has no marker, without breaking the signature.
enum class UnsignedCargo {
  after_the_signature,  // inside the certificate entry, after the signature's own encoding
  in_a_bag_certificate,  // in an extension of a further certificate in the signature's bag
};

inline std::vector<std::uint8_t> package_with_unsigned_cargo(const std::filesystem::path& dir,
                                                             const std::vector<std::uint8_t>& cargo,
                                                             UnsignedCargo where) {
  std::vector<std::uint8_t> marked{'N', 'u', 'l', 'l', 's', 'o', 'f', 't', 'I', 'n', 's', 't'};
  marked.insert(marked.end(), cargo.begin(), cargo.end());
  if (where == UnsignedCargo::after_the_signature) {
    const std::vector<std::uint8_t> image = signed_package(dir, {.marker = false});
    if (image.empty()) return {};
    std::vector<std::uint8_t> signature = signature_of(image);
    signature.insert(signature.end(), marked.begin(), marked.end());
    return with_signature(image, signature);
  }
  // The signature's bag of certificates is not signed: a self-made certificate whose extension holds
  // the marked cargo joins it.
  const auto key = dir / "carrier.key";
  const auto certificate = dir / "carrier.pem";
  if (run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                   certificate.string(), "-subj", "/CN=carrier", "-days", "2", "-addext",
                   "1.3.6.1.4.1.55555.1=DER:" + to_hex(marked)}) != 0) {
    return {};
  }
  return signed_package(dir, {.marker = false}, {.extra_arguments = {"-ac", certificate.string()}});
}

// Stores `bytes` at `download` and returns the result selecting release 0.2.7 of the stable channel.
inline update_manager::UpdateCheckResult stored_release(const std::filesystem::path& download,
                                                        const std::vector<std::uint8_t>& bytes) {
  write_bytes(download, bytes);
  update_manager::UpdateCheckResult r;
  r.update_available = true;
  r.current_version = "0.2.6";
  r.latest_version = "0.2.7";
  r.channel = update_manager::Channel::stable;
  r.target = "stable/windows/VUVO-VPN-0.2.7-x86_64.exe";
  r.verified_target = update_manager::VerifiedTarget{*r.target, bytes.size(), {{"sha256", to_hex(sha256(bytes))}}};
  r.download_path = download.string();
  return r;
}

inline staging_installer::InstallerTrust fixture_trust() {
  return {VUVO_FIXTURE_VERIFIER, std::nullopt, VUVO_FIXTURE_PIN_CODE};
}

}  // namespace vuvo::test
