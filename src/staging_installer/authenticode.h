#pragma once
// The installer's signature verifier: proves from the file alone that a Windows installation package
// carries exactly one Authenticode signature over its computed image digest, made by the pinned
// code-signing certificate, time-stamped by the pinned time-stamping authority with an RFC 3161
// token bound to that signature, both certificates issued directly by the pinned private root and
// fit for their one purpose at the token's time. It then reads the product name and version from
// the file's version resource.
//
// Only the pinned root is trusted: no system store, no certificate carried in the signature other
// than the two leaves, no revocation lookup (the private root publishes none).
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/error.h"

namespace vuvo::staging_installer {

// Fixed when the verifier is built (they name the release signing infrastructure, none is a secret).
struct VerifierPins {
  std::vector<std::uint8_t> root_der;  // the private root certificate, DER
  std::string code_signer_sha256;      // SHA-256 of the code-signing certificate's DER, lowercase hex
  std::string tsa_sha256;              // SHA-256 of the time-stamping certificate's DER, lowercase hex
  std::string timestamp_policy;        // dotted object identifier the authority puts into its tokens
};

struct SignedIdentity {
  std::string certificate;  // fingerprints, lowercase hex
  std::string root;
  std::string tsa;
  std::string product;  // ProductName
  std::string version;  // ProductVersion
  std::string release_utc;       // the token's time, 7 fractional digits and "Z"
  std::string timestamp_serial;  // the token's serial number, hex
};

// Error code: the label of the first failed check (see docs/installer-verification.md), for example
// "pe_digest_mismatch", "tsa_pin" or "vuvo_chain"; "pins_unavailable" when a pin is empty.
Result<SignedIdentity> verify_installer_signature(std::span<const std::uint8_t> file, const VerifierPins& pins,
                                                  std::chrono::system_clock::time_point now);

// The thirteen keys in their fixed order, compact, one line.
std::string identity_json(const SignedIdentity& identity);

}  // namespace vuvo::staging_installer
