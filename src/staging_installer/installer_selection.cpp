/*
 * Decides whether a stored download may be launched as the update installer. The path runs from
 * the stored update record, through version and target name checks, to one read of the file, whose
 * length, hash and type are checked in memory. The same bytes then go into a sealed copy, the
 * verifier program is run on that copy, and its JSON answer is compared with the signer pin and
 * the selected version. No state is kept between calls. The first failed step ends the selection
 * with an error category, and only a full pass hands out the sealed copy.
 */
#include "staging_installer/installer_selection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "staging_installer/pe_image.h"
#include "support/hex.h"
#include "support/unique_fd.h"
#include "support/semver.h"

namespace vuvo::staging_installer {
namespace {

UpdateError installer_error(std::string category, std::string message) {
  return UpdateError{std::move(category), "installer", false, std::move(message)};
}
// Wrapped as std::unexpected so that functions returning an UpdateResult of different value types
// can all return it directly.
std::unexpected<UpdateError> refuse(std::string category, std::string message) {
  return std::unexpected(installer_error(std::move(category), std::move(message)));
}

// Shared by the open, stat, read and sealing failures, so the message does not tell them apart.
constexpr std::string_view kUnavailable = "Verified installer is unavailable.";
constexpr std::string_view kVerificationFailed = "Windows signature verification failed.";


// Fills `out` with the first `size` bytes, continuing after short reads at the offset reached.
// Reaching the end of the file early gives false, and `out` then holds only part of the data.
bool read_exactly(int fd, std::vector<std::uint8_t>& out, std::uint64_t size) {
  out.resize(size);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::string expected_target_name(update_manager::Channel channel, std::string_view version) {
  return std::string(update_manager::channel_name(channel)) + "/windows/VUVO-VPN-" + std::string(version) +
         "-x86_64.exe";
}

std::optional<Identity> decode_identity(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  Identity identity;
  // All four strings are required, because check_installer_identity compares each of them with an
  // expected value.
  for (auto [key, target] : {std::pair{"signature", &identity.signature}, std::pair{"certificate", &identity.certificate},
                             std::pair{"product", &identity.product}, std::pair{"version", &identity.version}}) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    *target = std::string(it->get_ref<const json::SecureString&>());
  }
  // A missing boolean keeps its false default, which check_installer_identity refuses, so leaving
  // a key out can never count as a passed check.
  for (auto [key, target] : {std::pair{"timestamp", &identity.timestamp}, std::pair{"rfc3161", &identity.rfc3161},
                             std::pair{"integrity", &identity.integrity}, std::pair{"hierarchy", &identity.hierarchy}}) {
    auto it = value->find(key);
    if (it == value->end()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *target = it->get<bool>();
  }
  return identity;
}

// Confirms the DOS and PE signatures first, then looks for the package marker. This says what kind
// of file it is, not who made it; the signer is judged later from the verifier's answer.
UpdateResult<void> check_nsis_installer(std::span<const std::uint8_t> bytes) {
  auto not_nsis = [] { return refuse("installer_type_failure", "The verified file is not a Windows NSIS installer."); };
  // The 128-byte minimum also covers the header offset read from bytes 60 to 63 below.
  if (bytes.size() < 128 || bytes[0] != 'M' || bytes[1] != 'Z') return not_nsis();
  // Little-endian offset of the PE header: bytes 80 00 00 00 (hex) give p = 128. It is held in 64
  // bits so that p + 6 cannot wrap around in the range check.
  const std::uint64_t p = static_cast<std::uint64_t>(bytes[60]) | (static_cast<std::uint64_t>(bytes[61]) << 8) |
                          (static_cast<std::uint64_t>(bytes[62]) << 16) | (static_cast<std::uint64_t>(bytes[63]) << 24);
  if (p + 6 > bytes.size() || bytes[p] != 'P' || bytes[p + 1] != 'E' || bytes[p + 2] != 0 || bytes[p + 3] != 0) {
    return not_nsis();
  }
  // The marker must be in the signed bytes: anyone can add it to the certificate table of a signed
  // file without breaking the signature. A file without a readable table is searched whole; the
  // signature verifier refuses it in any case.
  auto layout = read_pe_layout(bytes);
  const std::span<const std::uint8_t> searched = layout ? signed_contents(bytes, *layout) : bytes;
  if (!find_package_marker(searched)) return not_nsis();
  return {};
}

UpdateResult<Identity> verify_authenticode_identity(const std::string& path, const InstallerTrust& trust,
                                                    platform::ProcessLauncher& launcher) {
  // Without a verifier program the installer is refused; the signature step is never skipped.
  if (trust.verifier.empty()) return refuse("installer_verification_failure", "Windows verification is unavailable.");
  platform::ProcessSpec spec;
  spec.program = trust.verifier;
  spec.expected_sha256 = trust.verifier_sha256;
  spec.environment = {{"VUVO_STAGING_VERIFY_FILE", path}};
  // Its standard error (the failed check's label) is not read: every failure reads the same.
  auto run = platform::run_tool(launcher, spec, platform::kNoDeadline, 1 << 16);
  if (!run || run->exit_code != 0) return refuse("installer_verification_failure", std::string(kVerificationFailed));
  // A zero exit code is not enough: the output must decode too. What the values say is judged
  // separately by check_installer_identity.
  auto identity = decode_identity(run->standard_output);
  if (!identity) return refuse("installer_verification_failure", std::string(kVerificationFailed));
  return *identity;
}

// Plain comparisons on the decoded answer. Their order decides which category is reported when
// several things are wrong: signature, signer, timestamp, product, then version.
UpdateResult<void> check_installer_identity(const Identity& identity, std::string_view latest_version,
                                            std::string_view signer_pin) {
  if (identity.signature != "VuvoPinnedValid" || !identity.integrity || !identity.hierarchy) {
    return refuse("installer_signature_failure",
                  "The installer requires verified PE signature integrity and the expected signing hierarchy.");
  }
  // The length test keeps an empty pin from matching an empty certificate field.
  if (signer_pin.size() != 64 || identity.certificate != signer_pin) {
    return refuse("installer_signer_failure", "The installer was signed by an unexpected publisher.");
  }
  if (!identity.timestamp || !identity.rfc3161) {
    return refuse("installer_timestamp_failure", "The installer requires a valid RFC3161 timestamp.");
  }
  if (identity.product != "ROZI VIR") {
    return refuse("installer_identity_failure", "The installer belongs to a different application.");
  }
  if (identity.version != latest_version) {
    return refuse("installer_version_failure", "Installer version does not match signed TUF metadata.");
  }
  return {};
}

UpdateResult<VerifiedInstaller> select_verified_installer(const UpdateCheckResult& stored,
                                                          std::string_view running_version,
                                                          const InstallerTrust& trust,
                                                          platform::ProcessLauncher& launcher) {
  if (!stored.update_available) {
    return refuse("installer_not_authorized", "No newer TUF-verified installer is selected.");
  }
  // Must come before the uses of *stored.latest_version below.
  if (!stored.latest_version) return refuse("installer_not_authorized", "No verified installer version is selected.");
  auto running = parse_semver(running_version);
  if (!running) return refuse("installer_version_failure", "Installed version is invalid.");
  auto latest = parse_semver(*stored.latest_version);
  if (!latest) return refuse("installer_version_failure", "Installer version is invalid.");
  // Strictly newer: with 1.4.9 installed, 1.4.10 passes, while 1.4.9 again or 1.4.8 is refused.
  if (compare_precedence(*latest, *running) != std::strong_ordering::greater) {
    return refuse("installer_version_failure", "Installer must be newer than the installed application.");
  }
  const std::string expected = expected_target_name(stored.channel, *stored.latest_version);
  if (!stored.verified_target) return refuse("installer_not_authorized", "Download and verify the installer first.");
  // Both the selected target and the one that was downloaded and verified must carry the expected
  // name, so a download verified for another version or channel does not pass.
  if (!stored.target || *stored.target != expected || stored.verified_target->path != expected) {
    return refuse("installer_not_authorized", "Installer does not match the selected TUF target.");
  }
  if (!stored.download_path) return refuse("installer_not_authorized", "Download and verify the installer first.");

  // One open, one read: length, hash, type and signature are judged on the same bytes.
  UniqueFd file(::open(stored.download_path->c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return refuse("installer_storage_failure", std::string(kUnavailable));
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer is about the file that is read below.
  // Folders, pipes and devices are refused.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return refuse("installer_storage_failure", std::string(kUnavailable));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // Checked before read_exactly allocates, so the buffer is never larger than the length in the
  // verified target.
  if (size != stored.verified_target->length) {
    return refuse("target_verification_failure", "Installer length changed after download.");
  }
  std::vector<std::uint8_t> bytes;
  if (!read_exactly(file.get(), bytes, size)) return refuse("installer_storage_failure", std::string(kUnavailable));
  // A target without a listed SHA-256 is refused like a mismatch.
  const auto listed = stored.verified_target->hashes.find("sha256");
  if (listed == stored.verified_target->hashes.end() || to_hex(sha256(bytes)) != listed->second) {
    return refuse("target_verification_failure", "Installer hash changed after download.");
  }
  if (auto checked = check_nsis_installer(bytes); !checked) return std::unexpected(checked.error());

  // Built from the bytes just hashed, not by reading the path again. `sealed` has to stay alive
  // while the verifier runs on its path.
  auto sealed = platform::SealedFile::create("vuvo-verified-installer", bytes);
  if (!sealed) return refuse("installer_storage_failure", std::string(kUnavailable));
  auto identity = verify_authenticode_identity(sealed->path(), trust, launcher);
  if (!identity) return std::unexpected(identity.error());
  if (auto checked = check_installer_identity(*identity, *stored.latest_version, trust.signer_pin); !checked) {
    return std::unexpected(checked.error());
  }
  // Ownership of the sealed copy moves to the caller; on the refusals above it is destroyed with
  // the local variable.
  return VerifiedInstaller{*stored.download_path, std::move(*sealed)};
}

}  // namespace vuvo::staging_installer
