#pragma once
// The responding side of the WireGuard handshake for the core's unit tests, written from the protocol
// paper's equations with the same primitives: it checks what the initiator sends and answers with a
// response, a cookie reply or transport messages, so lost, tampered and replayed messages can be
// staged without a network.
#include <cstring>
#include <optional>
#include <string_view>

#include "wireguard/crypto.h"
#include "wireguard/peer.h"

namespace vuvo::wgtest {

using namespace vuvo::wireguard;

inline std::span<const std::uint8_t> sv(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Responder {
  Key private_key{}, public_key{}, initiator_public{}, psk{};
  // From the last accepted initiation.
  Hash c{}, h{};
  Key initiator_ephemeral{};
  std::uint32_t initiator_index = 0;
  std::array<std::uint8_t, 12> last_timestamp{};
  // Session keys after respond().
  Key send{}, receive{};
  std::uint32_t own_index = 0x11223344;
  std::uint64_t send_counter = 0;

  // Checks mac1 (and mac2 when a cookie is given) and decrypts the initiation; false when anything fails.
  bool accept_initiation(std::span<const std::uint8_t> m, const Mac* cookie = nullptr) {
    if (m.size() != 148 || m[0] != 1) return false;
    const Mac mac1 = keyed_mac(blake2s({sv("mac1----"), public_key}), m.first(116));
    if (std::memcmp(mac1.data(), &m[116], 16) != 0) return false;
    if (cookie) {
      const Mac mac2 = keyed_mac(*cookie, m.first(132));
      if (std::memcmp(mac2.data(), &m[132], 16) != 0) return false;
    }
    initiator_index = le32(&m[4]);
    c = initial_chaining_key();
    h = initial_hash(public_key);
    std::memcpy(initiator_ephemeral.data(), &m[8], 32);
    c = kdf(c, initiator_ephemeral, 1)[0];
    h = blake2s({h, initiator_ephemeral});
    Key shared{};
    if (!x25519(private_key, initiator_ephemeral, shared)) return false;
    auto k = kdf(c, shared, 2);
    c = k[0];
    Key stat{};
    if (!aead_open(k[1], 0, m.subspan(40, 48), h, stat.data()) || stat != initiator_public) return false;
    h = blake2s({h, m.subspan(40, 48)});
    if (!x25519(private_key, initiator_public, shared)) return false;
    k = kdf(c, shared, 2);
    c = k[0];
    if (!aead_open(k[1], 0, m.subspan(88, 28), h, last_timestamp.data())) return false;
    h = blake2s({h, m.subspan(88, 28)});
    return true;
  }

  Bytes respond(const Key& ephemeral_private) {
    Bytes m(92, 0);
    m[0] = 2;
    put_le32(&m[4], own_index);
    put_le32(&m[8], initiator_index);
    const Key e = x25519_public(ephemeral_private);
    std::memcpy(&m[12], e.data(), 32);
    c = kdf(c, e, 1)[0];
    h = blake2s({h, e});
    Key shared{};
    x25519(ephemeral_private, initiator_ephemeral, shared);
    c = kdf(c, shared, 1)[0];
    x25519(ephemeral_private, initiator_public, shared);
    c = kdf(c, shared, 1)[0];
    auto k = kdf(c, psk, 3);
    c = k[0];
    h = blake2s({h, k[1]});
    aead_seal(k[2], 0, {}, h, &m[44]);
    const Mac mac1 = keyed_mac(blake2s({sv("mac1----"), initiator_public}), std::span(m.data(), 60));
    std::memcpy(&m[60], mac1.data(), 16);
    auto t = kdf(c, {}, 2);
    receive = t[0];
    send = t[1];
    return m;
  }

  Bytes cookie_reply(std::span<const std::uint8_t> initiation, const Mac& cookie,
                     const std::array<std::uint8_t, 24>& nonce) {
    Bytes m(64, 0);
    m[0] = 3;
    put_le32(&m[4], le32(&initiation[4]));
    std::memcpy(&m[8], nonce.data(), 24);
    const Key key = blake2s({sv("cookie--"), public_key});
    xaead_seal(key, nonce, cookie, initiation.subspan(116, 16), &m[32]);
    return m;
  }

  Bytes transport(std::span<const std::uint8_t> packet, std::optional<std::uint64_t> counter = {}) {
    const std::uint64_t n = counter ? *counter : send_counter++;
    const std::size_t padded = (packet.size() + 15) / 16 * 16;
    Bytes m(16 + padded + 16, 0);
    m[0] = 4;
    put_le32(&m[4], initiator_index);
    for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    if (!packet.empty()) std::memcpy(&m[16], packet.data(), packet.size());
    aead_seal(send, n, std::span(&m[16], padded), {}, &m[16]);
    return m;
  }

  // The plaintext of a transport message from the initiator; nullopt when it does not decrypt.
  std::optional<Bytes> open_transport(std::span<const std::uint8_t> m) {
    if (m.size() < 32 || m[0] != 4 || le32(&m[4]) != own_index) return std::nullopt;
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= std::uint64_t{m[8 + i]} << (8 * i);
    Bytes plain(m.size() - 32);
    if (!aead_open(receive, n, m.subspan(16), {}, plain.data())) return std::nullopt;
    return plain;
  }
};

}  // namespace vuvo::wgtest
