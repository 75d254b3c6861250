#pragma once
// The primitives of the WireGuard protocol: X25519, ChaCha20-Poly1305 and BLAKE2s from OpenSSL 3,
// XChaCha20-Poly1305 (cookie replies only) from libsodium. Fixed-size arrays everywhere so a length
// mistake is a compile error rather than a silent truncation.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vuvo::wireguard {

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kAeadTag = 16;

// BLAKE2s-256 over the concatenation of the parts.
Hash blake2s(std::initializer_list<std::span<const std::uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output (WireGuard's MAC).
Mac keyed_mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HMAC-BLAKE2s-256.
Hash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// WireGuard's KDF_n: n (1..3) outputs chained from HMAC(key, input).
std::array<Hash, 3> kdf(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input, int n);

// X25519. derive_public from a private key; dh returns false for an all-zero shared secret (a
// low-order point), which the protocol must refuse.
Key x25519_public(const Key& private_key);
bool x25519(const Key& private_key, const Key& public_key, Key& shared);

// ChaCha20-Poly1305 with WireGuard's nonce: 32 zero bits, then the 64-bit counter little-endian.
// seal appends ciphertext and tag to out; open writes the plaintext and returns false on a bad tag.
void aead_seal(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> plain,
               std::span<const std::uint8_t> ad, std::uint8_t* out);
bool aead_open(const Key& key, std::uint64_t counter, std::span<const std::uint8_t> sealed,
               std::span<const std::uint8_t> ad, std::uint8_t* out);

// XChaCha20-Poly1305 (24-byte nonce).
bool xaead_open(const Key& key, std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> sealed,
                std::span<const std::uint8_t> ad, std::uint8_t* out);
void xaead_seal(const Key& key, std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> plain,
                std::span<const std::uint8_t> ad, std::uint8_t* out);

// Wipes a key or hash in place.
void wipe(std::span<std::uint8_t> bytes) noexcept;

}  // namespace vuvo::wireguard
