// The signature verifier against packages signed by osslsigncode with the test signing
// infrastructure: the good package, one faulty package or pin per check, and the program's contract.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "fixture_pins.h"
#include "fixtures/authenticode/pe_builder.h"
#include "staging_installer/authenticode.h"
#include "staging_installer/pe_image.h"
#include "support/hex.h"
#include "support/json.h"

namespace vuvo::staging_installer {
namespace {

namespace fs = std::filesystem;
using test::PackageImage;
using test::Signing;
using Bytes = std::vector<std::uint8_t>;

const fs::path kPki = VUVO_FIXTURE_PKI_DIR;

// Every call builds a fresh set, so a case can spoil one pin without touching the next case. The
// root travels as whole DER bytes, while the two leaf certificates are known by their fingerprints
// alone.
VerifierPins fixture_pins() {
  return {test::read_bytes(kPki / "root.der"), VUVO_FIXTURE_PIN_CODE, VUVO_FIXTURE_PIN_TSA,
          VUVO_FIXTURE_TIMESTAMP_POLICY};
}

// Reads little-endian without a bounds check: the caller must leave four bytes from `at`. The top
// byte is cast before the shift because a value of 0x80 or more would otherwise move into the sign
// bit of an int.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The 32-bit value at offset 60 locates the PE signature. Adding 24 skips that signature (4) and
// the COFF header (20), which gives the optional header. In PE32+ the data directories start at
// 112, and the security entry is the fifth, so 112 + 4 * 8 = 144. Unlike the other directories,
// this one holds a file offset and not a virtual address.
std::size_t table_of(const Bytes& b) { return get32(b, get32(b, 60) + 24 + 144); }

// A PKCS#7 signature edited through OpenSSL and written back into the image.
Bytes edit_signature(const Bytes& image, const std::function<void(PKCS7*)>& edit) {
  const Bytes der = test::signature_of(image);
  // The decoder advances the pointer it is given, so it gets a copy and `der` keeps its start.
  const unsigned char* p = der.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  // The edit works on the decoded structure in place. Nothing is signed again here, so an edit of
  // signed data leaves a stale signature unless the callback renews it, as resigned_over does.
  edit(p7);
  // A null output pointer makes OpenSSL allocate the buffer itself, which is why it is copied into
  // the vector and then released with OPENSSL_free.
  unsigned char* out = nullptr;
  const int size = i2d_PKCS7(p7, &out);
  Bytes edited(out, out + size);
  OPENSSL_free(out);
  PKCS7_free(p7);
  return test::with_signature(image, edited);
}

// The result still belongs to `p7`; it must not be freed and is gone once `p7` is.
PKCS7_SIGNER_INFO* first_signer(PKCS7* p7) { return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0); }

// A DER element: tag, definite length, content.
Bytes der(std::uint8_t tag, const Bytes& content) {
  // Calls nest from the inside out: der(0x30, der(0x02, {1})) gives 30 03 02 01 01.
  Bytes out;
  out.reserve(content.size() + 4);
  out.push_back(tag);
  if (content.size() >= 0x80) {
    // 0x82 announces two length bytes, high byte first: 300 bytes of content become 82 01 2C. The
    // low byte is pushed by the line shared with the short form. Two bytes hold at most 65535,
    // enough for the small structures built here.
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  }
  out.push_back(static_cast<std::uint8_t>(content.size()));
  for (const std::uint8_t b : content) out.push_back(b);
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The content of a DER element (its tag and length dropped), and its first inner element whole.
Bytes der_body(const Bytes& element) {
  const unsigned char* p = element.data();
  long length = 0;
  int tag = 0, xclass = 0;
  // This moves `p` past the tag and length, so `p` to `p + length` is the content alone. The
  // return value is not looked at, so callers must pass a well-formed element of definite length.
  ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(element.size()));
  return Bytes(p, p + length);
}
Bytes first_element(const Bytes& content) {
  const unsigned char* p = content.data();
  long length = 0;
  int tag = 0, xclass = 0;
  ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(content.size()));
  // The copy starts at the untouched beginning and not at `p`, which keeps the header. For the
  // content 30 02 05 00 04 01 07 the result is 30 02 05 00.
  return Bytes(content.data(), p + length);
}

// The signature of `image` over other SPC indirect data, signed again by the code-signing key so that
// everything up to the indirect data still holds (its timestamp then no longer binds, a later check).
Bytes resigned_over(const Bytes& image, const std::function<Bytes(const Bytes& original)>& indirect_of) {
  return edit_signature(image, [&](PKCS7* p7) {
    // OpenSSL has no type of its own for the SPC content, so it keeps it as a generic value. The
    // string holds the whole SEQUENCE with its tag and length, and `indirect_of` receives and
    // returns it in that form.
    ASN1_STRING* content = p7->d.sign->contents->d.other->value.sequence;
    const Bytes indirect = indirect_of(Bytes(content->data, content->data + content->length));
    ASN1_STRING_set(content, indirect.data(), static_cast<int>(indirect.size()));
    // In PKCS #7 the message digest covers the content octets without their outer tag and length,
    // hence der_body. Hashing the whole element would fail the signature check before the indirect
    // data is looked at.
    const Sha256Digest digest = sha256(der_body(indirect));
    ASN1_OCTET_STRING* message_digest = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(message_digest, digest.data(), static_cast<int>(digest.size()));
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    // This replaces the attribute already present under the same identifier and takes ownership of
    // `message_digest`, so there is no free here. It must come before the signing below, which
    // covers the encoded attributes.
    PKCS7_add_signed_attribute(signer, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, message_digest);
    FILE* key_file = std::fopen((kPki / "code.key").c_str(), "r");
    // The assertions in this lambda leave the lambda and not the test: after a failure
    // edit_signature still encodes what it has, and the test goes on with the failure recorded.
    ASSERT_NE(key_file, nullptr);
    signer->pkey = PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr);  // freed with the signer
    std::fclose(key_file);
    ASSERT_EQ(PKCS7_SIGNER_INFO_sign(signer), 1);
  });
}

// The good package is signed once for the whole suite, because each signing starts an external
// program and writes files. Tests share it as a read-only original and alter copies.
class SignedPackages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vuvo-verifier-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array.
    // The directory must exist before make() runs, which places its input and output there.
    dir_ = mkdtemp(pattern);
    good_ = make({});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static Bytes make(const PackageImage& image, const Signing& signing = {}) {
    // The counter gives each package its own pair of files, so a later signing finds no output of
    // an earlier one. It is raised in the first name and reused in the second, which keeps the
    // pair on one number.
    static int serial = 0;
    const fs::path in = dir_ / ("in-" + std::to_string(++serial) + ".exe");
    const fs::path out = dir_ / ("out-" + std::to_string(serial) + ".exe");
    test::write_bytes(in, test::build_package_image(image));
    // The function returns a value, so a fatal assertion is not possible here. A refused signing
    // is recorded, and the read below still runs.
    EXPECT_TRUE(test::sign_package(kPki, in, out, signing)) << "osslsigncode refused the fixture";
    return test::read_bytes(out);
  }
  static fs::path store(const std::string& name, const Bytes& bytes) {
    test::write_bytes(dir_ / name, bytes);
    return dir_ / name;
  }

  static inline fs::path dir_;
  static inline Bytes good_;
};

auto now() { return std::chrono::system_clock::now(); }

TEST_F(SignedPackages, GoodPackageYieldsItsPinnedIdentityAndVersion) {
  auto identity = verify_installer_signature(good_, fixture_pins(), now());
  ASSERT_TRUE(identity) << identity.error().code;
  EXPECT_EQ(identity->certificate, VUVO_FIXTURE_PIN_CODE);
  EXPECT_EQ(identity->root, VUVO_FIXTURE_PIN_ROOT);
  EXPECT_EQ(identity->tsa, VUVO_FIXTURE_PIN_TSA);
  EXPECT_EQ(identity->product, "ROZI VIR");
  EXPECT_EQ(identity->version, "0.2.7");
  // The fraction has exactly seven digits, so a form such as 2026-01-02T03:04:05.0000000Z is the
  // one that passes. regex_match has to cover the whole string, which also rules out anything
  // before or after.
  EXPECT_TRUE(std::regex_match(identity->release_utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z)")))
      << identity->release_utc;
  EXPECT_TRUE(std::regex_match(identity->timestamp_serial, std::regex("[0-9a-f]+"))) << identity->timestamp_serial;
}

// osslsigncode as an independent reading of the same file: it accepts the fixture, and the image
// digest the verifier computes is the one osslsigncode computes.
TEST_F(SignedPackages, ComputedImageDigestMatchesAnIndependentSigningTool) {
  const fs::path path = store("cross.exe", good_);
  std::string output;
  // The test root stands for both hierarchies, code signing and time-stamping, so it is passed
  // twice.
  ASSERT_EQ(test::run_program({"osslsigncode", "verify", "-CAfile", (kPki / "root.pem").string(), "-TSA-CAfile",
                               (kPki / "root.pem").string(), "-in", path.string()},
                              &output),
            0)
      << output;
  auto layout = read_pe_layout(good_);
  ASSERT_TRUE(layout);
  std::string digest = image_digest(good_, *layout);
  // The tool prints its digest in upper case, so ours is raised before the search. The inner cast
  // is needed because toupper is undefined for a negative char.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(output.find("Calculated message digest : " + digest), std::string::npos) << output;
}

// The file is a function and not ready bytes, so a package is built and signed when its case runs.
// The lambdas need no capture for `good_`, because it is static.
struct Variant {
  const char* name;
  std::function<Bytes()> file;
};

// Still the same signed image: the checksum and the version-resource fallbacks.
TEST_F(SignedPackages, AcceptsWhatTheImageDigestAndResourceRulesLeaveOpen) {
  // A table name is the language followed by the code page, both in hexadecimal: 0409 and 04E4
  // give 040904E4. In the last case the translation names language 0407, for which there is no
  // table, so the version has to come from 04090000.
  const std::vector<Variant> variants{
      {"checksum changed after signing",
       [] {
         Bytes b = good_;
         // The checksum lies 64 bytes into the optional header, and the Authenticode digest leaves
         // those four bytes out. XOR with a non-zero value makes sure that the byte really
         // changes.
         b[get32(b, 60) + 24 + 64] ^= 0x5A;
         return b;
       }},
      {"string table named by the translation",
       [] { return make({.string_table = "040904E4", .translation_codepage = 0x04E4}); }},
      {"translation without a table, 04090000 fallback",
       [] { return make({.string_table = "04090000", .translation_language = 0x0407}); }},
  };
  for (const auto& v : variants) {
    auto identity = verify_installer_signature(v.file(), fixture_pins(), now());
    // The message is evaluated when the check fails, so error() is not read from a successful
    // result.
    EXPECT_TRUE(identity) << v.name << ": " << identity.error().code;
    if (identity) {
      EXPECT_EQ(identity->version, "0.2.7") << v.name;
    }
  }
}

// One case: `file` gives the bytes, `pins` alters a fresh set of pins, and `label` is the code the
// verifier must answer with.
struct Refusal {
  const char* name;
  std::function<Bytes()> file;
  std::function<void(VerifierPins&)> pins;
  const char* label;
  std::chrono::hours later{0};  // how far past the present the check runs
};

// The expected label also fixes which check speaks first when an input breaks several. A package
// from resigned_over, for instance, has lost its timestamp binding as well, yet must be refused
// for its indirect data. Reordering the verifier's checks can therefore fail cases here although
// each input is still refused.
TEST_F(SignedPackages, RefusesEachFaultWithItsCheckLabel) {
  const auto same = [](VerifierPins&) {};
  // Taken once before the table is built, while the verifier gets the time of its own run. The
  // 3600 seconds added for the future token therefore have to outlast the cases that run before
  // it.
  const long long now_s = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  const std::vector<Refusal> cases{
      {"unsigned", [] { return test::build_package_image({}); }, same, "pe_certificate_table"},
      {"truncated", [] { return Bytes(good_.begin(), good_.end() - 100); }, same, "pe_certificate_table"},
      {"appended after the table",
       [] {
         Bytes b = good_;
         // The directory entry still gives the old size, so the table no longer ends where the
         // file does. Eight bytes leave the alignment of the length as it was.
         b.insert(b.end(), 8, 0);
         return b;
       },
       same, "pe_certificate_table"},
      {"shorter than a PE header", [] { return Bytes(good_.begin(), good_.begin() + 127); }, same, "pe_size"},
      {"no MZ",
       [] {
         Bytes b = good_;
         b[0] = 'X';
         return b;
       },
       same, "pe_magic"},
      {"header offset near 4 GiB",
       [] {
         Bytes b = good_;
         // Adding 24 to this offset in 32 bits wraps round: 0xFFFFFFF0 + 24 gives 8, which lies
         // inside the file. A bounds check has to be done in a wider type or by subtraction.
         put32(b, 60, 0xFFFFFFF0u);
         return b;
       },
       same, "pe_header"},
      {"PE32+ header ending inside the security entry",
       [] {
         // The optional header starts at 88 and the file ends at 228. The security entry of a PE32
         // header would end at 88 + 136 = 224 and fit, but that of PE32+ ends at 88 + 152 = 240. A
         // bound taken from the smaller format would read past the end.
         Bytes b(64 + 24 + 140, 0);  // opt + 136 fits, opt + 152 does not
         b[0] = 'M';
         b[1] = 'Z';
         put32(b, 60, 64);
         b[64] = 'P';
         b[65] = 'E';
         // The magic is little-endian, so 0B 02 reads as 0x020B, PE32+.
         b[88] = 0x0B;
         b[89] = 0x02;
         return b;
       },
       same, "pe_header"},
      {"unknown optional header magic",
       [] {
         Bytes b = good_;
         // This turns the magic 0x020B into 0x020C, which is neither PE32 (0x010B) nor PE32+.
         b[get32(b, 60) + 24] = 0x0C;
         return b;
       },
       same, "pe_arch"},
      {"certificate revision 1",
       [] {
         Bytes b = good_;
         // A certificate entry begins with a four-byte length, then a two-byte revision. Byte 5 is
         // the high byte of that revision, so 0x0200 becomes 0x0100.
         b[table_of(b) + 5] = 0x01;
         return b;
       },
       same, "pe_single_signature"},
      {"certificate length leaving more than padding",
       [] {
         Bytes b = good_;
         // Alignment to eight bytes can explain at most seven bytes left over. Taking 8 off the
         // length leaves at least one full unit, room that a further entry could claim.
         put32(b, table_of(b), get32(b, table_of(b)) - 8);
         return b;
       },
       same, "pe_single_signature"},
      {"non-zero byte in the padding",
       [] {
         Bytes b = good_;
         const std::size_t o = table_of(b);
         // Rounded up to eight, the shortened length still fills the table: 4095 in a table of
         // 4096 counts as 4096. The size check is thus satisfied, and the refusal has to come from
         // the byte's value.
         put32(b, o, static_cast<std::uint32_t>(b.size() - o - 1));  // the last byte becomes padding
         b.back() = 1;
         return b;
       },
       same, "pe_certificate_padding"},
      {"marker and cargo after the signature's encoding",
       [] {
         Bytes signature = test::signature_of(good_);
         // The bytes go behind the end that the outer ASN.1 length declares, so a decoder that
         // stops there would not notice them. The verifier has to compare the encoding's length
         // with the space it occupies.
         for (const char c : std::string_view("NullsoftInstVUVOCARGO1")) signature.push_back(static_cast<std::uint8_t>(c));
         return test::with_signature(good_, signature);
       },
       same, "pe_certificate_padding"},
      {"zero bytes past the 8-byte boundary after the encoding",
       [] {
         Bytes signature = test::signature_of(good_);
         // Zeros alone are not enough to count as padding: alignment needs at most seven of them,
         // and sixteen exceed that whatever the length of the signature.
         signature.insert(signature.end(), 16, 0);
         return test::with_signature(good_, signature);
       },
       same, "pe_certificate_padding"},
      {"image changed after signing",
       [] {
         Bytes b = good_;
         // One bit flips in a byte covered by the image digest; the size and the layout stay the
         // same, so the earlier structural checks still pass.
         b[0x200 + 3] ^= 1;
         return b;
       },
       same, "pe_digest_mismatch"},
      {"second signer",
       [] {
         return edit_signature(good_, [](PKCS7* p7) {
           // The stack owns what is pushed, so the second signer is a deep copy. Pushing the same
           // pointer twice would free it twice in PKCS7_free.
           sk_PKCS7_SIGNER_INFO_push(PKCS7_get_signer_info(p7),
                                     static_cast<PKCS7_SIGNER_INFO*>(ASN1_item_dup(
                                         ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), first_signer(p7))));
         });
       },
       same, "authenticode_content"},
      {"signed attribute changed",
       [] {
         return edit_signature(good_, [](PKCS7* p7) {
           // The attributes change but are not signed again, so the signer's signature no longer
           // matches them. The new time value passes to the signer and is freed with it.
           PKCS7_add_signed_attribute(first_signer(p7), NID_pkcs9_signingTime, V_ASN1_UTCTIME,
                                      ASN1_UTCTIME_set(nullptr, 0));
         });
       },
       same, "authenticode_content"},
      {"empty signature blob", [] { return test::with_signature(good_, {}); }, same, "invalid_blob"},
      {"signature blob above 1 MiB", [] { return test::with_signature(good_, Bytes((1u << 20) + 1, 0x30)); }, same,
       "invalid_blob"},
      {"garbled signature blob",
       [] {
         const Bytes der = test::signature_of(good_);
         // The outer element still declares the full length, so decoding runs out of bytes
         // halfway. The local `der` hides the helper of that name within this lambda.
         return test::with_signature(good_, Bytes(der.begin(), der.begin() + static_cast<long>(der.size() / 2)));
       },
       same, "authenticode_content"},
      {"indirect data without its attribute",
       [] { return resigned_over(good_, [](const Bytes&) { return der(0x30, der(0x02, {1})); }); }, same,
       "indirect_decode"},
      {"image digest named SHA-1",
       [] {
         return resigned_over(good_, [](const Bytes& original) {
           // An algorithm identifier is a SEQUENCE of the object identifier and its parameters,
           // here NULL.
           const Bytes sha1 = der(0x30, concat({der(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A}), der(0x05, {})}));
           // The indirect data is a SEQUENCE of an attribute and a digest info. The attribute is
           // kept from the original, so decoding succeeds and the refusal concerns the digest. The
           // twenty bytes have the length of a SHA-1 value; their content is arbitrary.
           return der(0x30, concat({first_element(der_body(original)), der(0x30, concat({sha1, der(0x04, Bytes(20, 7))}))}));
         });
       },
       same, "image_digest"},
      {"SHA-1 signer", [] { return make({}, {.extra_arguments = {"-h", "sha1"}}); }, same, "signer_digest"},
      {"other code-signing certificate", [] { return make({}, {.signer = "other_code"}); }, same,
       "code_signer_pin"},
      {"pinned root past its validity", [] { return good_; }, same, "root_time", std::chrono::hours(24 * 4000)},
      {"pinned root not self-issued", [] { return good_; },
       [](VerifierPins& p) { p.root_der = test::read_bytes(kPki / "code.der"); }, "root_time"},
      {"pinned root not a certificate", [] { return good_; }, [](VerifierPins& p) { p.root_der = {0x30, 0x00}; },
       "root_time"},
      {"root without certificate signing", [] { return good_; },
       [](VerifierPins& p) { p.root_der = test::read_bytes(kPki / "root_no_certsign.der"); }, "root_purpose"},
      {"root allowing intermediates", [] { return good_; },
       [](VerifierPins& p) { p.root_der = test::read_bytes(kPki / "root_pathlen1.der"); }, "root_constraint"},
      {"nested signature",
       [] {
         // Nesting needs a file that is already signed, so this case starts from the good package
         // and calls the signing tool directly instead of make().
         const fs::path in = store("nest-in.exe", good_);
         const fs::path out = dir_ / "nest-out.exe";
         EXPECT_TRUE(test::sign_package(kPki, in, out, {.extra_arguments = {"-nest"}}));
         return test::read_bytes(out);
       },
       same, "unexpected_signature_attribute"},
      {"extra unsigned attribute", [] { return make({}, {.extra_arguments = {"-addUnauthenticatedBlob"}}); }, same,
       "unexpected_signature_attribute"},
      {"no timestamp", [] { return make({}, {.timestamp = false}); }, same, "single_timestamp"},
      {"token of another signature",
       [] {
         // The extra carried bytes change the image and so its signature. Its token is intact in
         // itself but was issued over another signature value.
         const Bytes other = make({.carried = {1, 2, 3}});
         const Bytes other_der = test::signature_of(other);
         return edit_signature(good_, [&](PKCS7* p7) {
           const unsigned char* p = other_der.data();
           PKCS7* donor = d2i_PKCS7(nullptr, &p, static_cast<long>(other_der.size()));
           PKCS7_SIGNER_INFO* target = first_signer(p7);
           // Frees the attributes together with their stack and leaves the field dangling until
           // the next statement fills it. The copy there must be deep, because the donor and its
           // own attributes are freed right after.
           sk_X509_ATTRIBUTE_pop_free(target->unauth_attr, X509_ATTRIBUTE_free);
           target->unauth_attr = sk_X509_ATTRIBUTE_deep_copy(first_signer(donor)->unauth_attr, X509_ATTRIBUTE_dup,
                                                             X509_ATTRIBUTE_free);
           PKCS7_free(donor);
         });
       },
       same, "timestamp_signature_binding"},
      {"token signature broken",
       [] {
         return edit_signature(good_, [](PKCS7* p7) {
           // The timestamp is the first unsigned attribute of the fixture, and its value holds the
           // token's complete encoding, a PKCS #7 structure inside the outer one.
           ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(sk_X509_ATTRIBUTE_value(first_signer(p7)->unauth_attr, 0), 0);
           const unsigned char* p = value->value.sequence->data;
           PKCS7* token = d2i_PKCS7(nullptr, &p, value->value.sequence->length);
           // One bit of the token's own signature value changes. The code signature does not cover
           // unsigned attributes, so it still holds and the fault stays within the token.
           first_signer(token)->enc_digest->data[0] ^= 1;
           unsigned char* der = nullptr;
           const int size = i2d_PKCS7(token, &der);
           // The string takes a copy, so the buffer is released afterwards.
           ASN1_STRING_set(value->value.sequence, der, size);
           OPENSSL_free(der);
           PKCS7_free(token);
         });
       },
       same, "timestamp_content"},
      {"other timestamp policy", [] { return good_; }, [](VerifierPins& p) { p.timestamp_policy = "1.2.3.4.2"; },
       "timestamp_policy"},
      {"token from the future", [now_s] { return make({}, {.tsa_time = now_s + 3600}); }, same,
       "timestamp_future"},
      {"other time-stamping certificate", [] { return good_; },
       [](VerifierPins& p) { p.tsa_sha256 = VUVO_FIXTURE_PIN_OTHER_CODE; }, "tsa_pin"},
      {"one certificate as code signer and time-stamping authority", [] { return make({}, {.signer = "tsa"}); },
       [](VerifierPins& p) { p.code_signer_sha256 = p.tsa_sha256; }, "tsa_pin"},
      {"token older than the certificates", [] { return make({}, {.tsa_time = 946684800}); }, same,
       "certificate_time"},
      {"RSA 2048 code signer", [] { return make({}, {.signer = "code_rsa2048"}); },
       [](VerifierPins& p) { p.code_signer_sha256 = VUVO_FIXTURE_PIN_CODE_RSA2048; }, "certificate_algorithm"},
      {"code-signing purpose not critical", [] { return make({}, {.signer = "code_eku_noncritical"}); },
       [](VerifierPins& p) { p.code_signer_sha256 = VUVO_FIXTURE_PIN_CODE_EKU_NONCRITICAL; }, "certificate_purpose"},
      {"code signer below an intermediate carried in the signature",
       [] { return make({}, {.signer = "code_under_intermediate", .extra_certificates = "intermediate"}); },
       [](VerifierPins& p) { p.code_signer_sha256 = VUVO_FIXTURE_PIN_CODE_UNDER_INTERMEDIATE; }, "vuvo_chain"},
      {"code signer with an unknown critical extension", [] { return make({}, {.signer = "code_critical_unknown"}); },
       [](VerifierPins& p) { p.code_signer_sha256 = VUVO_FIXTURE_PIN_CODE_CRITICAL_UNKNOWN; }, "vuvo_chain_status"},
      {"no version resource", [] { return make({.version_resource = false}); }, same, "version_resource"},
      {"no ProductVersion", [] { return make({.product_version = std::nullopt}); }, same, "version_resource"},
      {"a pin missing", [] { return good_; }, [](VerifierPins& p) { p.tsa_sha256.clear(); }, "pins_unavailable"},
  };
  for (const auto& c : cases) {
    VerifierPins pins = fixture_pins();
    c.pins(pins);
    // The offset moves the verifier's clock and not the signing: 24 * 4000 hours are 4000 days,
    // almost eleven years, which takes the root past its end without an expired fixture.
    auto identity = verify_installer_signature(c.file(), pins, now() + c.later);
    // Fatal because error() below needs a refusal. A wrong label is not fatal, so one run can
    // report several of them.
    ASSERT_FALSE(identity) << c.name << " was accepted";
    EXPECT_EQ(identity.error().code, c.label) << c.name;
  }
}

// The version resource is read from the signed bytes only: one that lies in the certificate table,
// where anyone may put bytes, is out of bounds.
TEST(VersionResource, IsReadFromTheBytesBeforeTheCertificateTableOnly) {
  const Bytes image = test::build_package_image({});
  const std::size_t optional_header = get32(image, 60) + 24;
  // The PE32+ optional header is 240 bytes long with its sixteen directories, and the section
  // headers follow. Adding 40 skips the first of them, and 20 bytes into the second lies the file
  // offset of its raw data.
  const std::size_t rsrc_at = get32(image, optional_header + 240 + 40 + 20);  // the second section's raw data
  // A table (header only, no signature needed to read the layout) from `table` to the end.
  auto with_table_at = [&](std::size_t table) {
    Bytes b = image;
    // A table at the end of the image needs eight more bytes for its header; one that starts
    // inside the image leaves the size alone.
    b.resize(std::max(b.size(), table + 8), 0);
    put32(b, optional_header + 144, static_cast<std::uint32_t>(table));
    put32(b, optional_header + 148, static_cast<std::uint32_t>(b.size() - table));
    // The certificate length equals the size in the directory entry, so a single entry fills the
    // table and the layout is accepted in both files.
    put32(b, table, static_cast<std::uint32_t>(b.size() - table));
    put32(b, table + 4, 0x00020200);  // revision 0x0200, PKCS #7 signed data
    return b;
  };
  const Bytes after = with_table_at(image.size());
  const Bytes over = with_table_at(rsrc_at - 8);  // the header in the data section's padding
  // Both files hold the same resource bytes, and just the table's start differs. As the layout
  // must be readable in both, a refusal can be put down to the bounds used for the resource.
  for (const auto& [file, readable] : {std::pair{&after, true}, std::pair{&over, false}}) {
    auto layout = read_pe_layout(*file);
    ASSERT_TRUE(layout) << layout.error().code;
    auto product = read_product_info(*file, *layout);
    EXPECT_EQ(product.has_value(), readable) << "table at " << layout->table_offset;
    if (product) {
      EXPECT_EQ(product->product_version, "0.2.7");
    }
  }
}

// The program's contract: the input by the environment, the identity on standard output, the
// label on standard error, the exit code.
struct VerifierRun {
  int exit_code;
  std::string output;
};
VerifierRun run_verifier(const std::optional<fs::path>& file) {
  // The child inherits this process's environment. With no file the variable is removed, so a
  // value set outside the test cannot stand in for it. It is removed again after the run so that
  // it does not leak into later tests.
  if (file) setenv("VUVO_STAGING_VERIFY_FILE", file->c_str(), 1);
  else unsetenv("VUVO_STAGING_VERIFY_FILE");
  std::string output;
  const int code = test::run_program({VUVO_FIXTURE_VERIFIER}, &output);
  unsetenv("VUVO_STAGING_VERIFY_FILE");
  return {code, output};
}

TEST_F(SignedPackages, ProgramPrintsThirteenKeysInOrderForAGoodPackage) {
  const VerifierRun run = run_verifier(store("good.exe", good_));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto value = json::parse(run.output);
  ASSERT_TRUE(value) << run.output;
  std::vector<std::string> keys;
  for (auto it = value->begin(); it != value->end(); ++it) keys.emplace_back(it.key());
  // Comparing vectors checks the order as well as the set of keys. Output sorted by name would
  // fail, since it would begin with "certificate".
  EXPECT_EQ(keys, (std::vector<std::string>{"signature", "windows_status", "certificate", "root", "tsa", "product",
                                             "version", "integrity", "hierarchy", "timestamp", "rfc3161",
                                             "release_utc", "timestamp_serial"}));
  EXPECT_EQ((*value)["signature"], "VuvoPinnedValid");
  EXPECT_EQ((*value)["certificate"], VUVO_FIXTURE_PIN_CODE);
  EXPECT_EQ((*value)["version"], "0.2.7");
  EXPECT_EQ((*value)["integrity"], true);
  EXPECT_EQ((*value)["rfc3161"], true);
}

TEST_F(SignedPackages, ProgramFailsWithTheLabelAndNoIdentity) {
  Bytes tampered = good_;
  tampered[0x200 + 3] ^= 1;
  // The two "input" cases differ: in one the variable is not set, in the other it names a file
  // that does not exist.
  const std::vector<std::pair<std::optional<fs::path>, std::string>> cases{
      {store("tampered.exe", tampered), "pe_digest_mismatch\n"},
      {std::nullopt, "input\n"},
      {dir_ / "missing.exe", "input\n"},
  };
  for (const auto& [file, label] : cases) {
    const VerifierRun run = run_verifier(file);
    EXPECT_EQ(run.exit_code, 1) << label;
    EXPECT_EQ(run.output, label);  // standard output and error share the capture: nothing but the label
  }
}

}  // namespace
}  // namespace vuvo::staging_installer
