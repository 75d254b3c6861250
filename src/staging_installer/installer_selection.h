#pragma once
// The choice of the installation package that may run with administrator rights: the stored
// download must be the release target that the signed update metadata selected (name, version,
// length, SHA-256), an NSIS-built PE image, signed by the release signing infrastructure (the
// signature verifier program), and name this product and exactly that version.
//
// The file is read once. Its bytes are judged in memory and kept in a sealed copy, which the
// verifier reads and which is what is later launched: Linux has no share modes that keep other
// openers from replacing or changing the file, so the copy is what makes "the file launched is the
// file verified" hold.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/sealed_file.h"
#include "support/json.h"
#include "update_manager/update_records.h"

namespace vuvo::staging_installer {

using update_manager::UpdateCheckResult;
using update_manager::UpdateError;

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

struct VerifiedInstaller {
  std::string path;           // the download_path text
  platform::SealedFile file;  // the verified bytes; the owner closes it
};

struct InstallerTrust {
  // The signature verifier program; empty when the desktop program cannot find it.
  std::filesystem::path verifier;
  std::optional<Sha256Digest> verifier_sha256;  // when set, a different program never runs
  // The desktop program's own copy of the code-signing pin (64 lowercase hex digits).
  std::string signer_pin;
};

// The verifier's output as the desktop program reads it.
struct Identity {
  std::string signature;
  std::string certificate;
  std::string product;
  std::string version;
  bool timestamp = false;
  bool rfc3161 = false;
  bool integrity = false;
  bool hierarchy = false;
};

// One JSON object: unknown keys ignored; a missing string key, a key of another type or a repeated
// key refuses it; a missing boolean key reads as false.
std::optional<Identity> decode_identity(std::string_view text);

UpdateResult<void> check_nsis_installer(std::span<const std::uint8_t> bytes);
UpdateResult<Identity> verify_authenticode_identity(const std::string& path, const InstallerTrust& trust,
                                                    platform::ProcessLauncher& launcher);
UpdateResult<void> check_installer_identity(const Identity& identity, std::string_view latest_version,
                                            std::string_view signer_pin);

UpdateResult<VerifiedInstaller> select_verified_installer(const UpdateCheckResult& stored,
                                                          std::string_view running_version,
                                                          const InstallerTrust& trust,
                                                          platform::ProcessLauncher& launcher);

// The expected target name: "<channel>/windows/VUVO-VPN-<version>-x86_64.exe".
std::string expected_target_name(update_manager::Channel channel, std::string_view version);

}  // namespace vuvo::staging_installer
