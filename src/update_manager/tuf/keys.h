#pragma once
// The signature keys TUF metadata names, checked through OpenSSL 3.
#include <memory>
#include <string>
#include <string_view>

#include "update_manager/tuf/tuf.h"

namespace vuvo::update_manager::tuf {

class PublicKey {
 public:
  // keytype / scheme / keyval.public as the root lists them. Accepted: "ed25519"/"ed25519" with 64
  // hex digits; "ecdsa" or "ecdsa-sha2-nistp256"/"ecdsa-sha2-nistp256" with a PEM P-256 key;
  // "rsa"/"rsassa-pss-sha256" with a PEM key of at least 2048 bits. Anything else: invalid.
  static TufResult<PublicKey> parse(std::string_view keytype, std::string_view scheme, std::string_view public_text);

  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;
  ~PublicKey();

  // True when `signature` (raw bytes) is this key's signature of `data`. A library failure while
  // checking is a signature failure, never a pass.
  TufResult<bool> verify(std::string_view data, std::string_view signature) const;

  // True when both hold the same public key, however its text was written (a threshold counts keys,
  // and one key may be listed under several key ids).
  bool same_key(const PublicKey& other) const;

 private:
  enum class Scheme { ed25519, ecdsa_p256, rsa_pss_sha256 };
  struct Handle;
  PublicKey(Scheme scheme, std::unique_ptr<Handle> key);
  Scheme scheme_;
  std::unique_ptr<Handle> key_;
};

// Lower-case hex digests, for the hash names TUF uses ("sha256", "sha512"); nullopt for another name.
std::optional<std::string> digest_hex(std::string_view algorithm, std::string_view bytes);

}  // namespace vuvo::update_manager::tuf
