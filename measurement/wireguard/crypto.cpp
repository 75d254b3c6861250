/*
 * Hashes, authenticates, derives keys and seals data for the handshake and the transport, one
 * self-contained call per operation. Each call builds or borrows a library context and feeds it. A
 * failure of the library itself ends the process through broken(), while a result that depends on
 * the other side's bytes, such as a bad tag or a missing shared secret, comes back as false. kdf
 * is built on hmac, and both ChaCha20-Poly1305 calls share nonce_of and the cipher contexts. Those
 * contexts belong to one thread, and the fetched algorithms are shared.
 */
#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vuvo::wireguard {
namespace {

// A primitive that fails here means the library is unusable; carrying on would hand out unencrypted
// or unauthenticated bytes, so the process ends.
[[noreturn]] void broken() { std::abort(); }

// Fetched on the first call and kept for the life of the process, so hashing does not repeat the
// provider lookup. The function-local static also makes a concurrent first call well defined.
const EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) broken();
  return md;
}

// One deleter for the contexts and keys held in unique_ptr. The overload is picked by pointer
// type, so an early return releases whatever was created so far.
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The caller owns the fetched reference and never frees it. That is why callers keep it in a
// static: a fetch per message would leak a reference each time.
EVP_MAC* mac_algorithm(const char* name) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, name, nullptr);
  if (!mac) broken();
  return mac;
}

const EVP_CIPHER* chacha() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!c) broken();
  return c;
}

// One cipher context per thread and direction, re-keyed for every message: making a context per
// packet was a measurable share of the tunnel's cost. Freeing a context cleanses its key.
EVP_CIPHER_CTX* thread_context(bool seal) {
  struct Contexts {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> seal{EVP_CIPHER_CTX_new()}, open{EVP_CIPHER_CTX_new()};
  };
  // Built on a thread's first call and freed when the thread ends. Two threads on one context
  // would mix the state of their messages.
  static thread_local Contexts contexts;
  EVP_CIPHER_CTX* c = seal ? contexts.seal.get() : contexts.open.get();
  if (!c) broken();
  return c;
}

// Counter 0x0102 gives 02 01 at bytes 4 and 5 and zeros elsewhere, whatever the host's byte order.
// A key must never seal twice with the same counter; that duty lies with the caller.
void nonce_of(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

}  // namespace

Hash blake2s(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s_md(), nullptr) != 1) broken();
  // The parts run together without separators, so {ab, c} and {a, bc} hash alike. Callers must
  // pass parts whose boundaries are fixed by the protocol.
  for (auto p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) broken();
  Hash out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) broken();
  return out;
}

Mac keyed_mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  static EVP_MAC* algorithm = mac_algorithm("BLAKE2SMAC");
  std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(EVP_MAC_CTX_new(algorithm));
  // The size has to reach the init call because BLAKE2 mixes the output length into its starting
  // state: a 16-byte MAC is not a 32-byte one cut short.
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) broken();
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) broken();
  Mac out{};
  std::size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) broken();
  return out;
}

Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  static EVP_MAC* algorithm = mac_algorithm("HMAC");
  std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(EVP_MAC_CTX_new(algorithm));
  // A writable array, since the parameter constructor takes a non-const char*. The length 0 passed
  // with it means "use strlen".
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) broken();
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) broken();
  Hash out{};
  std::size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) broken();
  return out;
}

// n above 3 would write past the array. Outputs beyond n stay zero.
std::array<Hash, 3> kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, int n) {
  std::array<Hash, 3> out{};
  Hash prk = hmac(key, input);
  // Later rounds hash 32 bytes of the previous output followed by the round number. The first
  // round has no previous output and hashes the single byte 1.
  std::array<std::uint8_t, 33> block{};
  block[0] = 1;
  out[0] = hmac(prk, std::span(block.data(), 1));
  // With n = 2, out[0] is hmac(prk, 01) and out[1] is hmac(prk, out[0] then 02).
  for (int i = 1; i < n; ++i) {
    std::memcpy(block.data(), out[i - 1].data(), 32);
    block[32] = static_cast<std::uint8_t>(i + 1);
    out[i] = hmac(prk, block);
  }
  // Whoever holds prk can recompute all the outputs, so it must not stay on the stack.
  wipe(prk);
  wipe(block);
  return out;
}

Key x25519_public(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, CtxFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key out{};
  std::size_t n = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &n) != 1 || n != out.size()) broken();
  return out;
}

// The result must be checked before shared is used: on false it holds no secret.
bool x25519(const Key& private_key, const Key& public_key, Key& shared) {
  std::unique_ptr<EVP_PKEY, CtxFree> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::unique_ptr<EVP_PKEY, CtxFree> theirs(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!mine || !theirs) return false;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::size_t n = shared.size();
  // OpenSSL itself refuses an all-zero result, so a failed derive is the low-order case.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != shared.size()) {
    wipe(shared);
    return false;
  }
  // A second test that does not lean on the library's refusal. It runs in constant time because
  // shared is secret.
  static const Key zero{};
  return CRYPTO_memcmp(shared.data(), zero.data(), zero.size()) != 0;
}

// out needs room for plain.size() + kAeadTag bytes, so 32 bytes of plaintext take 48. It may start
// where plain starts, which send_transport relies on to seal in place.
void aead_seal(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> plain,
               std::span<const std::uint8_t> ad, std::uint8_t* out) {
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  EVP_CIPHER_CTX* c = thread_context(true);
  int len = 0;
  // Cipher, key and nonce are set together, which resets the reused context so that nothing of the
  // previous message carries over.
  if (EVP_EncryptInit_ex2(c, chacha(), key.data(), nonce, nullptr) != 1) broken();
  // A null output marks the bytes as associated data: authenticated but not written. They have to
  // go in before the plaintext.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    broken();
  if (!plain.empty() && EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) != 1)
    broken();
  // The stream cipher has no bytes left to write here, but the tag is complete only after this
  // call.
  if (EVP_EncryptFinal_ex(c, out + plain.size(), &len) != 1) broken();
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTag, out + plain.size()) != 1) broken();
}

bool aead_open(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> sealed,
               std::span<const std::uint8_t> ad, std::uint8_t* out) {
  // Without this test the subtraction below would wrap around for input shorter than a tag.
  if (sealed.size() < kAeadTag) return false;
  const std::size_t n = sealed.size() - kAeadTag;
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  EVP_CIPHER_CTX* c = thread_context(false);
  int len = 0;
  if (EVP_DecryptInit_ex2(c, chacha(), key.data(), nonce, nullptr) != 1) broken();
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    broken();
  if (n && EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(n)) != 1) broken();
  std::uint8_t tag[kAeadTag];
  std::memcpy(tag, sealed.data() + n, kAeadTag);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTag, tag) != 1) broken();
  // The plaintext is already in out when the tag is compared, so a mismatch has to erase it before
  // the caller can read it.
  if (EVP_DecryptFinal_ex(c, out + n, &len) != 1) {
    if (n) OPENSSL_cleanse(out, n);
    return false;
  }
  return true;
}

bool xaead_open(const Key& key, std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> sealed,
                std::span<const std::uint8_t> ad, std::uint8_t* out) {
  // Repeated calls are cheap and return 1, so only a negative value is a failure.
  if (sodium_init() < 0) broken();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

void xaead_seal(const Key& key, std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> plain,
                std::span<const std::uint8_t> ad, std::uint8_t* out) {
  if (sodium_init() < 0) broken();
  unsigned long long n = 0;
  // The null is the secret-nonce argument, which this construction does not use. out receives
  // plain.size() + 16 bytes.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

// Unlike memset, this call is not removed by the compiler when the memory is not read again.
void wipe(std::span<std::uint8_t> bytes) noexcept { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace vuvo::wireguard
