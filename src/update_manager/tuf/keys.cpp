/*
 * Turns the key type, scheme and text of a metadata key into an OpenSSL key and checks signatures
 * with it. Parsing settles the scheme once; verification then takes its digest and padding from
 * the parsed object, so neither the signature nor its caller can choose another algorithm. Parse
 * failures are classed invalid, while a check that cannot start is classed signature.
 */
#include "update_manager/tuf/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <utility>

#include "support/hex.h"

namespace vuvo::update_manager::tuf {

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so parse can return early before a key has
// been read.
struct PublicKey::Handle {
  EVP_PKEY* pkey = nullptr;
  ~Handle() { EVP_PKEY_free(pkey); }
};

namespace {

TufError unusable(std::string message) { return TufError{FailureClass::invalid, std::move(message)}; }

EVP_PKEY* read_pem(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

PublicKey::PublicKey(Scheme scheme, std::unique_ptr<Handle> key) : scheme_(scheme), key_(std::move(key)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Handle to
// delete it. A moved-from key holds null and must not reach verify or same_key, which dereference
// it.
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;
PublicKey::~PublicKey() = default;

TufResult<PublicKey> PublicKey::parse(std::string_view keytype, std::string_view scheme, std::string_view text) {
  // The cap also keeps the size within int for the cast in read_pem.
  if (text.size() > 16 * 1024) return std::unexpected(unusable("public key text too long"));
  auto handle = std::make_unique<Handle>();
  if (keytype == "ed25519" && scheme == "ed25519") {
    if (!is_lower_hex(text, 64)) return std::unexpected(unusable("ed25519 key is not 64 hex digits"));
    auto raw = from_hex(text);
    if (!raw) return std::unexpected(unusable("ed25519 key is not hex"));
    handle->pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size());
    if (handle->pkey == nullptr) return std::unexpected(unusable("ed25519 key not usable"));
    return PublicKey(Scheme::ed25519, std::move(handle));
  }
  if ((keytype == "ecdsa" || keytype == "ecdsa-sha2-nistp256") && scheme == "ecdsa-sha2-nistp256") {
    handle->pkey = read_pem(text);
    // The PEM reader accepts other key types too, so the type found must agree with the one
    // claimed.
    if (handle->pkey == nullptr || !EVP_PKEY_is_a(handle->pkey, "EC"))
      return std::unexpected(unusable("ecdsa key is not a PEM EC public key"));
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(handle->pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1 ||
        std::strcmp(group, "prime256v1") != 0)
      return std::unexpected(unusable("ecdsa key is not on P-256"));
    return PublicKey(Scheme::ecdsa_p256, std::move(handle));
  }
  if (keytype == "rsa" && scheme == "rsassa-pss-sha256") {
    handle->pkey = read_pem(text);
    if (handle->pkey == nullptr || !EVP_PKEY_is_a(handle->pkey, "RSA"))
      return std::unexpected(unusable("rsa key is not a PEM RSA public key"));
    if (EVP_PKEY_get_bits(handle->pkey) < 2048) return std::unexpected(unusable("rsa key below 2048 bits"));
    return PublicKey(Scheme::rsa_pss_sha256, std::move(handle));
  }
  return std::unexpected(unusable("unsupported key type or scheme"));
}

TufResult<bool> PublicKey::verify(std::string_view data, std::string_view signature) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::unexpected(TufError{FailureClass::signature, "no digest context"});
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing: OpenSSL wants a null digest here and the one-shot
  // EVP_DigestVerify below.
  const EVP_MD* md = scheme_ == Scheme::ed25519 ? nullptr : EVP_sha256();
  bool ready = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key_->pkey) == 1;
  if (ready && scheme_ == Scheme::rsa_pss_sha256) {
    // OpenSSL defaults to PKCS#1 v1.5 padding for RSA, so PSS has to be set explicitly. The
    // automatic setting takes the salt length from the signature.
    ready = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  if (!ready) {
    EVP_MD_CTX_free(ctx);
    return std::unexpected(TufError{FailureClass::signature, "signature check could not start"});
  }
  const int outcome = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                       data.size());
  EVP_MD_CTX_free(ctx);
  // 0 is a wrong signature; a negative value is a malformed one (bad DER, wrong size): neither counts.
  return outcome == 1;
}

bool PublicKey::same_key(const PublicKey& other) const {
  // EVP_PKEY_eq gives 0 for different keys and a negative value for different types or an
  // unsupported comparison; comparing with 1 treats all of these as unequal.
  return EVP_PKEY_eq(key_->pkey, other.key_->pkey) == 1;
}

std::optional<std::string> digest_hex(std::string_view algorithm, std::string_view bytes) {
  const EVP_MD* md = algorithm == "sha256" ? EVP_sha256() : algorithm == "sha512" ? EVP_sha512() : nullptr;
  if (md == nullptr) return std::nullopt;
  // The buffer fits the largest digest OpenSSL has; size then holds the real length, so SHA-256
  // gives 32 bytes and 64 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr) != 1) return std::nullopt;
  return to_hex(std::span<const std::uint8_t>(out, size));
}

}  // namespace vuvo::update_manager::tuf
