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
