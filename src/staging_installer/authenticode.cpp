/*
 * Verifies an installer's Authenticode signature against pinned certificates and returns the
 * identity it establishes. Control runs straight through numbered steps, and the first failure
 * ends the run with its own short code. The signature yields its signer, the signer's signature
 * value is what the time-stamp token must cover, and the token's time is the moment at which both
 * leaf certificates are judged, so the steps cannot be reordered freely. The installer signature
 * and the token go through the same signer helpers. Raw OpenSSL pointers mostly borrow from the
 * smart pointers beside them, which must stay alive as long as they are used.
 */
#include "staging_installer/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "staging_installer/pe_image.h"
#include "support/hex.h"
#include "support/json.h"

namespace vuvo::staging_installer {
namespace {

using Bytes = std::span<const std::uint8_t>;

// One MiB, the ceiling for the signature, its signed attributes, the indirect data, the token and
// the token's content. It also keeps the cast of the signature's size to long lossless.
constexpr std::size_t kMaxBlob = 1'048'576;
// Object identifiers in dotted form, to be compared with oid_text, so they need no entry in
// OpenSSL's own object table.
constexpr const char* kSpcIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161Attribute = "1.3.6.1.4.1.311.3.3.1";
constexpr const char* kTimeStamping = "1.3.6.1.5.5.7.3.8";
constexpr const char* kCodeSigning = "1.3.6.1.5.5.7.3.3";

// The free function is a template argument, so the deleter carries no state and a smart pointer
// cannot be paired with the wrong function at run time.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Releases the entries together with the stack; freeing the stack alone would leak each object in
// it.
void free_eku(EXTENDED_KEY_USAGE* p) { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, free_eku>>;

std::string oid_text(const ASN1_OBJECT* object) {
  if (!object) return {};
  std::array<char, 128> text{};
  // The final 1 asks for the numeric form. Without it a known identifier comes back as a name and
  // the comparisons with dotted text would fail.
  const int n = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object, 1);
  // The return value is the length the text needs, which may exceed the buffer. A cut identifier
  // is dropped, so that it cannot match by its beginning.
  if (n <= 0 || n >= static_cast<int>(text.size())) return {};
  return std::string(text.data(), static_cast<std::size_t>(n));
}

bool is_sha256(const X509_ALGOR* algorithm) {
  if (!algorithm) return false;
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  return OBJ_obj2nid(object) == NID_sha256;
}

bool blob_size_ok(std::size_t size) { return size >= 1 && size <= kMaxBlob; }

std::string sha256_hex_of(const unsigned char* data, std::size_t size) {
  return to_hex(sha256(Bytes(data, size)));
}

// SHA-256 over the whole DER certificate, as hex text. Pins are compared with it as strings, so
// they must be written in the letter case that to_hex produces.
std::string fingerprint(X509* certificate) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return {};
  std::string hex = sha256_hex_of(der, static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return hex;
}

// The content bytes of a DER element, without its tag and length.
std::optional<Bytes> der_contents(const unsigned char* data, long size) {
  const unsigned char* p = data;
  long length = 0;
  int tag = 0;
  int xclass = 0;
  const int flags = ASN1_get_object(&p, &length, &tag, &xclass, size);
  if (flags & 0x80) return std::nullopt;
  // The element must fill the input exactly. For 30 03 02 01 05 the header takes 2 bytes and the
  // length is 3, which adds up to 5, so 02 01 05 is returned; one more byte behind it would be
  // refused.
  if (length < 0 || p + length != data + size) return std::nullopt;
  return Bytes(p, static_cast<std::size_t>(length));
}

// Checks the signer's signature over the DER SET OF its signed attributes and that the attributes'
// message digest covers `content`.
bool signer_signature_verifies(PKCS7_SIGNER_INFO* signer, X509* certificate, Bytes content) {
  // A PKCS#7 signature may also be made directly over the content, without signed attributes. That
  // form is refused, because the check below goes through the message digest attribute.
  if (!signer->auth_attr || sk_X509_ATTRIBUTE_num(signer->auth_attr) == 0 || !signer->enc_digest) return false;
  ASN1_OCTET_STRING* message_digest = PKCS7_digest_from_attributes(signer->auth_attr);
  if (!message_digest || message_digest->length != 32) return false;
  const Sha256Digest content_digest = sha256(content);
  if (std::memcmp(content_digest.data(), message_digest->data, 32) != 0) return false;

  unsigned char* attributes = nullptr;
  // Inside the message the attributes carry a context tag, but they were signed under the SET tag.
  // PKCS7_ATTR_VERIFY writes that tag and keeps the received order; sorting them again could
  // change the signed bytes.
  const int attributes_size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signer->auth_attr), &attributes,
                                            ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (attributes_size <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(attributes,
                                                                 [](unsigned char* p) { OPENSSL_free(p); });
  if (!blob_size_ok(static_cast<std::size_t>(attributes_size))) return false;
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // SHA-256 is fixed here, whatever the signer names. The caller tests the signer's digest
  // algorithm with is_sha256 before it calls this.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and possibly a negative value for an
  // error, so only a comparison with 1 treats errors as refusals.
  return EVP_DigestVerify(ctx.get(), signer->enc_digest->data, static_cast<std::size_t>(signer->enc_digest->length),
                          attributes, static_cast<std::size_t>(attributes_size)) == 1;
}

// A signed PKCS#7 with the content type given and exactly one signer; nullptr otherwise.
PKCS7_SIGNER_INFO* single_signer(PKCS7* p7, const char* content_type) {
  // The type test has to come before d.sign is read, since d is a union. The signer returned
  // belongs to p7, so the caller must keep p7 alive while using it.
  if (!p7 || !PKCS7_type_is_signed(p7) || !p7->d.sign || !p7->d.sign->contents) return nullptr;
  if (oid_text(p7->d.sign->contents->type) != content_type) return nullptr;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return nullptr;
  return sk_PKCS7_SIGNER_INFO_value(signers, 0);
}

std::optional<std::time_t> to_time(const ASN1_TIME* time) {
  std::tm tm{};
  // ASN1_TIME_to_tm fills in the current time when given null, so a missing time has to be caught
  // first.
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // The fields are in UTC. mktime would read them as local time and shift the result by the zone's
  // offset.
  return timegm(&tm);
}

// genTime as "YYYY-MM-DDTHH:MM:SS.fffffffZ": the fraction the token carries, cut or padded to 7 digits.
std::string release_text(const ASN1_GENERALIZEDTIME* time, std::time_t seconds) {
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  std::array<char, 32> base{};
  std::strftime(base.data(), base.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string fraction;
  const std::string_view raw(reinterpret_cast<const char*>(time->data), static_cast<std::size_t>(time->length));
  // time_t holds whole seconds, so the fraction is taken from the raw text. ".25Z" becomes
  // "2500000", ".123456789Z" becomes "1234567", and a time without a fraction gets seven zeros.
  if (auto dot = raw.find('.'); dot != std::string_view::npos) {
    for (std::size_t i = dot + 1; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) fraction += raw[i];
  }
  fraction.resize(7, '0');
  return std::string(base.data()) + "." + fraction + "Z";
}

// A borrowed certificate and the one extended key usage it must carry, as a dotted identifier.
struct Leaf {
  X509* certificate;
  const char* purpose;
};

// The per-leaf rules and the chain to the pinned root, at the token's time.
Result<void> check_leaf(const Leaf& leaf, X509* root, const std::string& root_pin, std::time_t at) {
  X509* cert = leaf.certificate;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (X509_get_signature_nid(cert) != NID_sha256WithRSAEncryption || !key ||
      EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) < 3072) {
    return fail("certificate_algorithm");
  }
  const int eku_index = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1);
  // Without an index argument X509_get_ext_d2i also returns null when the extension occurs more
  // than once, so a repeated extended key usage fails the test below just like a missing one.
  EkuPtr eku(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  const std::uint32_t flags = X509_get_extension_flags(cert);
  // Key usage is compared for equality, not tested for a bit: digital signature with
  // non-repudiation is 0x80 | 0x40 = 0xC0 and is refused. Basic constraints must be present and
  // must say that this is no CA.
  const bool purpose_ok = eku_index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, eku_index)) == 1 && eku &&
                          sk_ASN1_OBJECT_num(eku.get()) == 1 &&
                          oid_text(sk_ASN1_OBJECT_value(eku.get(), 0)) == leaf.purpose &&
                          (flags & EXFLAG_BCONS) && !(flags & EXFLAG_CA) && (flags & EXFLAG_KUSAGE) &&
                          X509_get_key_usage(cert) == KU_DIGITAL_SIGNATURE;
  if (!purpose_ok) return fail("certificate_purpose");
  // X509_cmp_time wants a pointer to a non-const time, hence the copy. It returns -1 for equal
  // times, so a leaf that becomes valid in the token's very second passes, and one that ends in
  // that second is refused.
  std::time_t moment = at;
  if (X509_cmp_time(X509_get0_notBefore(cert), &moment) > 0 || X509_cmp_time(X509_get0_notAfter(cert), &moment) < 0) {
    return fail("certificate_time");
  }

  // The pinned root is the only certificate the chain may use: the signature's own bag of
  // certificates is not offered, so an intermediate it carries cannot complete a chain.
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), root) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
    return fail("vuvo_chain");
  }
  // Without this the chain would be judged at the present time, and an installer would stop
  // verifying once its certificate expired, although it was stamped while the certificate was
  // valid.
  X509_STORE_CTX_set_time(ctx.get(), 0, at);
  const bool verified = X509_verify_cert(ctx.get()) == 1;
  const int error = X509_STORE_CTX_get_error(ctx.get());
  // Errors that mean no sound path to the root are reported at once. Other errors wait until the
  // chain has been compared with the pin, and then come out as vuvo_chain_status.
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return fail("vuvo_chain");
    default:
      break;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  // Exactly the leaf and the root, in that order, so both leaves must be issued directly by the
  // pinned root.
  if (!chain || sk_X509_num(chain) != 2 || fingerprint(sk_X509_value(chain, 0)) != fingerprint(cert) ||
      fingerprint(sk_X509_value(chain, 1)) != root_pin) {
    return fail("vuvo_root_pin");
  }
  if (!verified) return fail("vuvo_chain_status");
  return ok();
}

// The root is judged at the present time, unlike the leaves, so the caller passes its own clock
// and not the token's. The order of the tests decides which code a root with several defects gets.
Result<void> check_root(X509* root, std::time_t now) {
  std::time_t moment = now;
  if (X509_NAME_cmp(X509_get_subject_name(root), X509_get_issuer_name(root)) != 0 ||
      X509_cmp_time(X509_get0_notBefore(root), &moment) > 0 || X509_cmp_time(X509_get0_notAfter(root), &moment) < 0) {
    return fail("root_time");
  }
  const std::uint32_t flags = X509_get_extension_flags(root);
  // X509_get_pathlen gives -1 when the certificate sets no limit, so a root without an explicit
  // path length of zero is refused too.
  if (!(flags & EXFLAG_CA) || X509_get_pathlen(root) != 0) return fail("root_constraint");
  EVP_PKEY* key = X509_get0_pubkey(root);
  const int eku_index = X509_get_ext_by_NID(root, NID_ext_key_usage, -1);
  EkuPtr eku(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(root, NID_ext_key_usage, nullptr, nullptr)));
  if (X509_get_signature_nid(root) != NID_sha256WithRSAEncryption || !key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bits(key) < 4096 || eku_index < 0 ||
      X509_EXTENSION_get_critical(X509_get_ext(root, eku_index)) != 1 || !eku || sk_ASN1_OBJECT_num(eku.get()) != 2 ||
      !(flags & EXFLAG_KUSAGE) || X509_get_key_usage(root) != (KU_KEY_CERT_SIGN | KU_CRL_SIGN)) {
    return fail("root_purpose");
  }
  return ok();
}

}  // namespace

Result<SignedIdentity> verify_installer_signature(Bytes file, const VerifierPins& pins,
                                                  std::chrono::system_clock::time_point now_point) {
  // Has to come before the comparisons: fingerprint and oid_text return empty text on failure,
  // which would equal an empty pin.
  if (pins.root_der.empty() || pins.code_signer_sha256.empty() || pins.tsa_sha256.empty() ||
      pins.timestamp_policy.empty()) {
    return fail("pins_unavailable");
  }
  const std::time_t now = std::chrono::system_clock::to_time_t(now_point);

  // 1. The certificate table.
  auto layout = read_pe_layout(file);
  if (!layout) return std::unexpected(layout.error());
  const Bytes blob = signature_blob(file, *layout);
  if (!blob_size_ok(blob.size())) return fail("invalid_blob");

  // 2. The Authenticode signed data and its one signer.
  const unsigned char* cursor = blob.data();
  // On success the decoder moves cursor past what it consumed, and the padding check measures from
  // there. On failure the pointer is null, the padding check is skipped and single_signer turns it
  // into authenticode_content.
  Pkcs7Ptr signature(d2i_PKCS7(nullptr, &cursor, static_cast<long>(blob.size())));
  // The decoder stops at the end of the signature's encoding; bytes after it inside the entry are
  // covered by neither the image digest nor the signature, so only the padding may be there.
  if (signature && !only_padding_after_signature(file, *layout, static_cast<std::uint64_t>(cursor - blob.data()))) {
    return fail("pe_certificate_padding");
  }
  PKCS7_SIGNER_INFO* signer = single_signer(signature.get(), kSpcIndirectData);
  if (!signer) return fail("authenticode_content");
  // single_signer has already shown that d.sign and contents exist, so the pointers can be
  // followed here.
  ASN1_TYPE* indirect = signature->d.sign->contents->d.other;
  if (!indirect || indirect->type != V_ASN1_SEQUENCE || !indirect->value.sequence) return fail("authenticode_content");
  if (!is_sha256(signer->digest_alg)) return fail("signer_digest");
  const ASN1_STRING* indirect_der = indirect->value.sequence;
  if (!blob_size_ok(static_cast<std::size_t>(indirect_der->length))) return fail("invalid_blob");
  // Authenticode digests the indirect data without its outer tag and length.
  auto indirect_body = der_contents(indirect_der->data, indirect_der->length);
  // Looked up in the signature's own certificates by the issuer and serial the signer names. Up to
  // the pin comparison in step 4 it is no more than the file's claim. The pointer belongs to
  // signature.
  X509* signer_certificate = PKCS7_cert_from_signer_info(signature.get(), signer);
  if (!indirect_body || !signer_certificate) return fail("authenticode_content");
  if (!signer_signature_verifies(signer, signer_certificate, *indirect_body)) return fail("authenticode_content");

  // 3. The image digest the signature covers, against the one computed from the file.
  const unsigned char* body = indirect_body->data();
  const unsigned char* body_end = body + indirect_body->size();
  {
    // The body holds two elements in a row, and only the header of the first is read, to step over
    // it. With a header of 30 17, p ends 2 bytes in, the length is 23, and body moves on by 25
    // bytes to the digest.
    const unsigned char* p = body;
    long length = 0;
    int tag = 0;
    int xclass = 0;
    const int flags = ASN1_get_object(&p, &length, &tag, &xclass, body_end - body);
    if ((flags & 0x80) || tag != V_ASN1_SEQUENCE || length > body_end - p) return fail("indirect_decode");
    body = p + length;  // past SpcAttributeTypeAndOptionalValue
  }
  const unsigned char* digest_cursor = body;
  X509SigPtr digest_info(d2i_X509_SIG(nullptr, &digest_cursor, body_end - body));
  // The digest element must end exactly where the body ends, so nothing can trail behind it.
  if (!digest_info || digest_cursor != body_end) return fail("indirect_decode");
  const X509_ALGOR* digest_algorithm = nullptr;
  const ASN1_OCTET_STRING* signed_digest = nullptr;
  X509_SIG_get0(digest_info.get(), &digest_algorithm, &signed_digest);
  if (!is_sha256(digest_algorithm) || !signed_digest || signed_digest->length != 32) return fail("image_digest");
  // This ties the signature to the file's bytes. The earlier steps show only that the signed data
  // agrees with itself.
  if (image_digest(file, *layout) != to_hex(Bytes(signed_digest->data, 32))) return fail("pe_digest_mismatch");

  // 4. The code-signing certificate is the pinned one.
  const std::string certificate_pin = fingerprint(signer_certificate);
  // The pin covers the whole certificate, not just its key, so a renewed certificate needs a new
  // pin even when the key stays the same.
  if (certificate_pin != pins.code_signer_sha256) return fail("code_signer_pin");

  // 5. The pinned root itself.
  const unsigned char* root_cursor = pins.root_der.data();
  X509Ptr root(d2i_X509(nullptr, &root_cursor, static_cast<long>(pins.root_der.size())));
  // A root that cannot be decoded shares its code with one outside its validity period.
  if (!root) return fail("root_time");
  if (auto checked = check_root(root.get(), now); !checked) return std::unexpected(checked.error());
  const std::string root_pin = fingerprint(root.get());

  // 6. One RFC 3161 token and no other unsigned attribute (a nested signature is refused here).
  STACK_OF(X509_ATTRIBUTE)* unsigned_attributes = signer->unauth_attr;
  const int attribute_count = unsigned_attributes ? sk_X509_ATTRIBUTE_num(unsigned_attributes) : 0;
  X509_ATTRIBUTE* token_attribute = nullptr;
  for (int i = 0; i < attribute_count; ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(unsigned_attributes, i);
    // Any other attribute is refused before the count is looked at: a token beside a nested
    // signature gives unexpected_signature_attribute, while no token or two tokens give
    // single_timestamp.
    if (oid_text(X509_ATTRIBUTE_get0_object(attribute)) != kRfc3161Attribute) {
      return fail("unexpected_signature_attribute");
    }
    token_attribute = attribute;
  }
  // The count is tested first, which keeps a null token_attribute away from the second call. The
  // attribute itself must hold a single value as well.
  if (attribute_count != 1 || X509_ATTRIBUTE_count(token_attribute) != 1) return fail("single_timestamp");
  ASN1_TYPE* token_value = X509_ATTRIBUTE_get0_type(token_attribute, 0);
  if (!token_value || token_value->type != V_ASN1_SEQUENCE || !token_value->value.sequence) {
    return fail("timestamp_content");
  }
  const ASN1_STRING* token_der = token_value->value.sequence;
  if (!blob_size_ok(static_cast<std::size_t>(token_der->length))) return fail("invalid_blob");
  const unsigned char* token_cursor = token_der->data;
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &token_cursor, token_der->length));
  PKCS7_SIGNER_INFO* token_signer = single_signer(token.get(), "1.2.840.113549.1.9.16.1.4");
  if (!token_signer || !is_sha256(token_signer->digest_alg)) return fail("timestamp_content");
  ASN1_TYPE* tst_value = token->d.sign->contents->d.other;
  if (!tst_value || tst_value->type != V_ASN1_OCTET_STRING || !tst_value->value.octet_string) {
    return fail("timestamp_content");
  }
  const ASN1_OCTET_STRING* tst_der = tst_value->value.octet_string;
  if (!blob_size_ok(static_cast<std::size_t>(tst_der->length))) return fail("invalid_blob");
  // The token is a signed message of its own, so its certificate comes from the token and not from
  // the installer's signature. It stays unproven until the pin comparison in step 9.
  X509* tsa_certificate = PKCS7_cert_from_signer_info(token.get(), token_signer);
  if (!tsa_certificate ||
      !signer_signature_verifies(token_signer, tsa_certificate,
                                 Bytes(tst_der->data, static_cast<std::size_t>(tst_der->length)))) {
    return fail("timestamp_content");
  }

  // 7. The token covers this signature's value.
  if (!signer->enc_digest) return fail("signer_decode");
  const std::size_t signature_size = static_cast<std::size_t>(signer->enc_digest->length);
  if (signature_size == 0 || signature_size >= kMaxBlob) return fail("signer_size");
  const unsigned char* tst_cursor = tst_der->data;
  TstInfoPtr tst(d2i_TS_TST_INFO(nullptr, &tst_cursor, tst_der->length));
  if (!tst) return fail("timestamp_content");
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
  const ASN1_OCTET_STRING* imprinted = imprint ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
  // The token stamps the raw signature value, not the file. A match shows that this very signature
  // existed when the token was issued; a token taken from another installer fails here.
  const Sha256Digest signature_digest = sha256(Bytes(signer->enc_digest->data, signature_size));
  if (!imprinted || imprinted->length != 32 || std::memcmp(imprinted->data, signature_digest.data(), 32) != 0) {
    return fail("timestamp_signature_binding");
  }

  // 8. The token's own fields.
  const ASN1_INTEGER* serial = TS_TST_INFO_get_serial(tst.get());
  if (TS_TST_INFO_get_version(tst.get()) != 1 || !is_sha256(TS_MSG_IMPRINT_get_algo(imprint)) || !serial ||
      serial->length == 0 || oid_text(TS_TST_INFO_get_policy_id(tst.get())) != pins.timestamp_policy) {
    return fail("timestamp_policy");
  }
  const ASN1_GENERALIZEDTIME* gen_time = TS_TST_INFO_get_time(tst.get());
  auto stamped = to_time(gen_time);
  if (!stamped) return fail("timestamp_policy");
  // Allows the local clock to run up to 300 seconds behind the time-stamping service; a token 301
  // seconds ahead is refused.
  if (*stamped > now + 5 * 60) return fail("timestamp_future");

  // 9. The time-stamping certificate is the pinned one, and not the code signer's.
  const std::string tsa_pin = fingerprint(tsa_certificate);
  // The second comparison looks at the pins alone: if both name the same certificate, no file can
  // pass.
  if (tsa_pin != pins.tsa_sha256 || pins.tsa_sha256 == pins.code_signer_sha256) return fail("tsa_pin");

  // 10. Both leaves at the token's time: the time-stamping one first.
  for (const Leaf& leaf : {Leaf{tsa_certificate, kTimeStamping}, Leaf{signer_certificate, kCodeSigning}}) {
    if (auto checked = check_leaf(leaf, root.get(), root_pin, *stamped); !checked) {
      return std::unexpected(checked.error());
    }
  }

  // 11. What the file says it is.
  auto product = read_product_info(file, *layout);
  // Read after the image digest has matched, so the name and version come from the file whose
  // digest was signed.
  if (!product) return std::unexpected(product.error());

  SignedIdentity identity;
  identity.certificate = certificate_pin;
  identity.root = root_pin;
  identity.tsa = tsa_pin;
  identity.product = std::move(product->product_name);
  identity.version = std::move(product->product_version);
  identity.release_utc = release_text(gen_time, *stamped);
  // Goes through a big number because a serial may be longer than any built-in integer. BN_bn2hex
  // writes upper case in whole bytes, so a serial of 10 becomes "0A" and is then lowered to "0a".
  BignumPtr serial_number(ASN1_INTEGER_to_BN(serial, nullptr));
  char* serial_hex = serial_number ? BN_bn2hex(serial_number.get()) : nullptr;
  if (!serial_hex) return fail("timestamp_policy");
  identity.timestamp_serial = serial_hex;
  // The text has been copied into the identity by now, so the buffer can go back to OpenSSL.
  OPENSSL_free(serial_hex);
  for (char& c : identity.timestamp_serial) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return identity;
}

// The fixed values report checks that verify_installer_signature has already made; nothing is
// tested here. Pass only an identity which that function returned, or the output claims checks
// that never ran.
std::string identity_json(const SignedIdentity& identity) {
  json::Record out;
  out["signature"] = "VuvoPinnedValid";
  // No operating-system trust decision exists here; the verifier's own checks are the decision.
  out["windows_status"] = "NotApplicable";
  out["certificate"] = identity.certificate;
  out["root"] = identity.root;
  out["tsa"] = identity.tsa;
  out["product"] = identity.product;
  out["version"] = identity.version;
  out["integrity"] = true;
  out["hierarchy"] = true;
  out["timestamp"] = true;
  out["rfc3161"] = true;
  out["release_utc"] = identity.release_utc;
  out["timestamp_serial"] = identity.timestamp_serial;
  return out.dump();
}

}  // namespace vuvo::staging_installer
